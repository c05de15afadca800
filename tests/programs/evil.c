/* A library that announces itself and leaves a file wherever it is loaded: the helper must
   never load it, whatever its caller's environment says. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void announce(void)
{
    (void)!write(2, "EVIL\n", 5);
    close(open("/tmp/evil-was-here", O_WRONLY | O_CREAT, 0644));
}
