/* Runs PROGRAM by execle with the environment written before it and nothing else:
 * `exec_environment [NAME=VALUE...] -- PROGRAM [ARG...]`, up to three arguments, as a program
 * that gives what it starts an environment of its own does. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int at = 1;
    while (at < argc && strcmp(argv[at], "--") != 0)
        ++at;
    const int given = argc - at - 2;
    if (at == argc || given < 0 || given > 3) {
        (void)fprintf(stderr, "usage: exec_environment [NAME=VALUE...] -- PROGRAM [ARG...] (up to three)\n");
        return 2;
    }
    char *envp[64] = {0};
    for (int i = 1; i < at && i < 64; ++i)
        envp[i - 1] = argv[i];
    const char *program = argv[at + 1];
    char *const *args = argv + at + 2;
    switch (given) {
    case 0:
        execle(program, program, (char *)NULL, envp);
        break;
    case 1:
        execle(program, program, args[0], (char *)NULL, envp);
        break;
    case 2:
        execle(program, program, args[0], args[1], (char *)NULL, envp);
        break;
    default:
        execle(program, program, args[0], args[1], args[2], (char *)NULL, envp);
        break;
    }
    perror(program);
    return 127;
}
