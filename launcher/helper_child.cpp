#include "helper_child.h"

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The system calls of a helper's child, made without the C library: the child shares the
// supervisor's memory, its thread's errno among it, which the supervisor may be reading. Each
// returns minus the errno on failure.
#if defined(__x86_64__)
#define VAVUDAZUVAR_RAW_CALLS 1
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
#define VAVUDAZUVAR_RAW_CALLS 1
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#endif

// The child keeps the supervisor's signal state: every signal that can be blocked is, and stays
// so through the exec, so that no signal sent to brindlet's process group (which the helper is
// in) ends a helper that holds a granted bind; an ignored signal stays ignored, and the
// supervisor has no handler to reset.
int run_helper_child(void *arg)
{
    const HelperRun &run = *static_cast<const HelperRun *>(arg);
    const int socket = run.bind.socket.get();
    const int error = run.bind.error.get();
    char *empty_environment[] = {nullptr};
#ifdef VAVUDAZUVAR_RAW_CALLS
    // The supervisor's own descriptors 0 to 2 are /dev/null, so none of these is overwritten
    // before it is copied, and the helper's standard output, and its standard error where the
    // program has none, are /dev/null already.
    if (raw(SYS_dup3, socket, 0, 0) < 0 || (error >= 0 && raw(SYS_dup3, error, 2, 0) < 0))
        raw(SYS_exit_group, HELPER_NOT_STARTED);
    raw(SYS_close_range, 3, ~0u, 0);
    raw(SYS_execve, reinterpret_cast<long>(run.command.argv[0]), reinterpret_cast<long>(run.command.argv),
        reinterpret_cast<long>(empty_environment));
    raw(SYS_exit_group, HELPER_NOT_STARTED);
#else
    // Elsewhere the supervisor waits for the exec (CLONE_VFORK), so errno is the child's alone.
    if (dup2(socket, 0) < 0 || (error >= 0 && dup2(error, 2) < 0))
        _exit(HELPER_NOT_STARTED);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execve(run.command.argv[0], run.command.argv, empty_environment);
#endif
    _exit(HELPER_NOT_STARTED);
}

}  // namespace

int start_helper_child(HelperRun *run)
{
    form_helper_command(run->bind.request, &run->command);
    // CLONE_VM without CLONE_VFORK: nothing is copied, and the supervisor is back at its work at
    // once rather than when the set-user-ID exec is done (1-3 ms on a busy machine, with every
    // other bind waiting).
#ifdef VAVUDAZUVAR_RAW_CALLS
    constexpr int FLAGS = CLONE_VM | SIGCHLD;
#else
    constexpr int FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif
    const pid_t pid = clone(run_helper_child, run->stack + sizeof run->stack, FLAGS, run);
    if (pid < 0)
        return errno;
    run->helper = pid;
    return 0;
}
