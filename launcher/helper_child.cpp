#include "helper_child.h"

#include "helper_start.h"

#include <csignal>

int start_helper_child(HelperRun *run)
{
    form_helper_command(run->bind.request, &run->command);
    HelperStart &start = run->start;
    start.path = run->command.argv[0];
    start.argv = run->command.argv;
    start.socket_fd = run->bind.socket.get();
    start.output_fd = -1;
    start.error_fd = run->bind.error.get();
    // The supervisor blocks every signal it can, and the child keeps them blocked through its
    // exec. Without CLONE_VFORK the supervisor is back at its work at once rather than when the
    // set-user-ID exec is done (1-3 ms on a busy machine, with every other bind waiting).
    // With a pidfd, the supervisor's flight thread waits for exactly this child.
    HelperProcess process;
    const int started = start_helper_process(&start, run->stack + sizeof run->stack, SIGCHLD, true, &process);
    if (started != 0)
        return started;
    run->helper = process.pid;
    run->pidfd.reset(process.pidfd);
    return 0;
}
