/* Says the name it was started by and whether no_new_privs holds: "NAME no_new_privs N".
 * Linked statically it is a program that only a supervisor covers, whose no_new_privs shows
 * that it was handed to one. */
#include <stdio.h>
#include <sys/prctl.h>

int main(int argc, char **argv)
{
    printf("%s no_new_privs %d\n", argc > 0 ? argv[0] : "(none)", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    return 0;
}
