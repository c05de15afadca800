/* The floor of a launcher that hands a program sockets bound by the helper: a static program
 * that, for each ADDRESS PORT pair, makes a TCP socket, starts the helper on it with posix_spawn
 * and waits for its grant, listens on it, and then execs the program.
 * Usage: listen_floor HELPER ADDRESS PORT [ADDRESS PORT]... -- PROGRAM [ARG]... */
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    int i = 2;
    for (; i + 1 < argc && strcmp(argv[i], "--") != 0; i += 2) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        char *helper[] = {argv[1], argv[i], argv[i + 1], NULL};
        char *empty[] = {NULL};
        posix_spawn_file_actions_t actions;
        pid_t pid = -1;
        int status = 0;
        if (s < 0 || posix_spawn_file_actions_init(&actions) != 0 ||
            posix_spawn_file_actions_adddup2(&actions, s, 0) != 0 ||
            posix_spawn(&pid, argv[1], &actions, NULL, helper, empty) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0 || listen(s, SOMAXCONN) != 0)
            return 1;
        posix_spawn_file_actions_destroy(&actions);
    }
    if (i + 1 >= argc)
        return 64;
    execv(argv[i + 1], argv + i + 1);
    return 127;
}
