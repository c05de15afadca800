/* Preloaded into a tool, it ends the process the moment the tool renames a file: a crash at
   the worst time for an atomic write. */
#include <stdio.h>
#include <unistd.h>

int rename(const char *from, const char *to)
{
    (void)from;
    (void)to;
    _exit(9);
}
