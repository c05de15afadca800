#include "program_group.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool is_pipe(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Raises `sig` at brindlet with its default action: blocked, it waits until it is let through.
void raise_default(int sig)
{
    struct sigaction preset {};
    preset.sa_handler = SIG_DFL;
    sigaction(sig, &preset, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    kill(getpid(), sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    sigprocmask(SIG_BLOCK, &one, nullptr);
}

}  // namespace

void send_signal(int pidfd, int sig) { (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

void plan_group(ProgramGroup *group)
{
    group->own = !is_pipe(0) && !is_pipe(1);
    group->terminal.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    group->foreground = group->own && group->terminal && tcgetpgrp(group->terminal.get()) == getpgrp();
}

void enter_group(const ProgramGroup &group)
{
    if (!group.own)
        return;
    (void)setpgid(0, 0);
    if (group.foreground)
        (void)tcsetpgrp(group.terminal.get(), getpid());
}

void pass_on(ProgramGroup *group, int pidfd, const signalfd_siginfo &info)
{
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGPIPE && info.ssi_code == SI_USER && static_cast<pid_t>(info.ssi_pid) == getpid())
        return;  // brindlet's own, from a write to a program's standard error that went away
    if (info.ssi_code == SI_KERNEL) {
        const bool shares = !group->own && getpgid(group->program) == getpgrp();
        const bool has_terminal = group->terminal && tcgetpgrp(group->terminal.get()) == group->program;
        if (shares || has_terminal)
            return;
    }
    if (!group->own) {
        send_signal(pidfd, sig);
        return;
    }
    // To the program's group, as a shell's job gets it: the program's children in its group go
    // with it, whether the sender meant brindlet's PID or its group (which no receiver can tell).
    if (sig == SIGCONT) {
        // Brindlet was continued: the program's group too, which stopped as a whole, with the
        // terminal again if brindlet has it now.
        if (group->terminal && tcgetpgrp(group->terminal.get()) == getpgrp())
            (void)tcsetpgrp(group->terminal.get(), group->program);
    }
    (void)kill(-group->program, sig);
}

void follow_stop(ProgramGroup *group, int pidfd)
{
    // Only where there is job control to see it: elsewhere nobody would continue brindlet, and
    // a stopped supervisor would hold every bind of the tree.
    if (!group->terminal)
        return;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WSTOPPED | WNOHANG) != 0 ||
        info.si_pid != group->program || info.si_code != CLD_STOPPED)
        return;
    take_back_terminal(*group);
    const int sig = info.si_status;
    if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU)
        raise_default(sig);
    else
        kill(getpid(), SIGSTOP);
}

void take_back_terminal(const ProgramGroup &group)
{
    if (group.own && group.terminal && tcgetpgrp(group.terminal.get()) == group.program)
        (void)tcsetpgrp(group.terminal.get(), getpgrp());
}

void end_as(int status)
{
    if (!WIFSIGNALED(status))
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    const int sig = WTERMSIG(status);
    // The program's core, if any, is the one that counts: brindlet leaves none of its own.
    const rlimit none{0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    raise_default(sig);
    _exit(128 + sig);  // a signal that does not end a process by default
}
