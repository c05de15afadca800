/* The floor of any launcher that replaces itself by the program: a static program that only
 * execs its arguments. */
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    execv(argv[1], argv + 1);
    return 127;
}
