/* Says which users it runs as and whether no_new_privs holds: "real R effective E no_new_privs N".
 * Linked statically it is a program that only a supervisor covers (whose no_new_privs it then
 * shows), and set-user-ID it shows whether exec gave it its privilege. */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(void)
{
    printf("real %u effective %u no_new_privs %d\n", (unsigned)getuid(), (unsigned)geteuid(),
           prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    return 0;
}
