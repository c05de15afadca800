#include "supervisor.h"

#include "bind_decision.h"
#include "flight.h"
#include "helper_child.h"
#include "program_group.h"
#include "request.h"
#include "supervisor_setup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <linux/seccomp.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// The binds in flight, as the kernel carries them.
class KernelFlight final : public FlightSystem {
public:
    explicit KernelFlight(const Settings &settings) : settings_(settings) {}
    bool still_waiting(uint64_t id) override { return ::still_waiting(settings_.listener, id); }
    int start_helper(HelperRun *run) override { return start_helper_child(run); }
    int conclude(Bind *bind, int status) override { return ::conclude(settings_, bind, status); }
    void answer(uint64_t id, int result) override { send_reply(settings_.listener, id, {Reply::RESULT, result}); }
    pid_t wait_for_child(int *status) override
    {
        pid_t pid = -1;
        while ((pid = waitpid(-1, status, 0)) < 0 && errno == EINTR) {
        }
        return pid;
    }

private:
    const Settings &settings_;
};

// A privileged bind taken from the kernel and not yet decided.
struct Undecided {
    seccomp_notif n;
    Decoded decoded;
};

// The supervisor's state: the program while it runs, then its descendants alone.
struct Loop {
    Supervision *supervision;
    Flight *flight;
    pid_t program;  // -1 once the descendants are served without it
    bool program_done = false;
    int program_status = 0;  // as waitpid tells it
    bool listener_done = false;
    // Privileged binds are decided one at a time, in order of arrival, with the kernel's queue
    // looked at between any two steps of their work (a decision, a helper's start, an answer),
    // so that a bind that needs no helper waits for one step at most, never for a whole batch.
    static constexpr int UNDECIDED = 32;
    Undecided undecided[UNDECIDED]{};  // a ring, from undecided[first]
    int first = 0;
    int undecided_count = 0;
};

bool readable(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// True once no process uses the filter any more.
bool hung_up(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

// Takes every notification that waits in the kernel, while there is room to hold it beside the
// `held` binds decided and not yet taken on: each that is no privileged bind is answered at once,
// and the privileged ones are kept to be decided in turn. Cheap when none waits, so it runs
// between any two steps of the privileged work.
void take_waiting(Loop *loop, int held = 0)
{
    const Settings &s = loop->supervision->settings;
    while (!loop->listener_done && loop->undecided_count < Loop::UNDECIDED &&
           loop->undecided_count + held < loop->flight->room() && readable(s.listener)) {
        alignas(8) unsigned char in[1024];
        memset(in, 0, loop->supervision->sizes.seccomp_notif);
        if (ioctl(s.listener, SECCOMP_IOCTL_NOTIF_RECV, in) != 0)
            break;  // ENOENT: the target died in the meantime
        const seccomp_notif &n = *reinterpret_cast<const seccomp_notif *>(in);
        const Decoded decoded = read_notified_bind(s.listener, n);
        if (decoded.kind == Decoded::PRIVILEGED) {
            loop->undecided[(loop->first + loop->undecided_count) % Loop::UNDECIDED] = {n, decoded};
            ++loop->undecided_count;
        } else {
            send_reply(s.listener, n.id, decide(s, n, decoded, nullptr));
        }
    }
}

// Decides the oldest privileged bind that waits for its decision, and starts its helper or
// queues it.
void decide_next(Loop *loop)
{
    const Undecided next = loop->undecided[loop->first];
    loop->first = (loop->first + 1) % Loop::UNDECIDED;
    --loop->undecided_count;
    const Settings &s = loop->supervision->settings;
    Bind bind;
    const Reply reply = decide(s, next.n, next.decoded, &bind);
    if (reply.kind != Reply::HELPER) {
        send_reply(s.listener, next.n.id, reply);
        return;
    }
    take_waiting(loop, 1);
    loop->flight->take_on(std::move(bind));
}

// Takes every child that has ended: answers the binds whose helpers they were, and starts
// waiting ones in their place. The orphans of the tree are only taken; the program's status is
// kept.
void reap(Loop *loop)
{
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            break;
        if (pid == loop->program) {
            loop->program_status = status;
            loop->program_done = true;
        } else {
            (void)loop->flight->finish(pid, status);
        }
        take_waiting(loop);
    }
    while (loop->flight->start_next())
        take_waiting(loop);
}

void take_signals(Loop *loop)
{
    Supervision &s = *loop->supervision;
    signalfd_siginfo info[16];
    const ssize_t n = read(s.signals.get(), info, sizeof info);
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
        const int sig = static_cast<int>(info[i].ssi_signo);
        if (sig == SIGCHLD) {
            if (!loop->program_done)
                follow_stop(&s.group, s.pidfd.get());
            reap(loop);
        } else if (!loop->program_done) {
            pass_on(&s.group, s.pidfd.get(), info[i]);
        }
    }
}

void see_program_end(Loop *loop)
{
    siginfo_t info{};
    const int waited = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(loop->supervision->pidfd.get()), &info,
                              WEXITED | WNOHANG);
    if (waited == 0 && info.si_pid == loop->program) {
        loop->program_done = true;
        loop->program_status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    } else if (waited != 0 && errno == ECHILD) {
        loop->program_done = true;  // reaped already, with its status recorded then
    }
}

// The program has ended: brindlet ends as it did. Descendants that outlive it keep their binds
// covered by a process of their own, which goes on in the same loop without the program, and
// the caller gets the program's status now, as without brindlet.
void leave(Loop *loop)
{
    Supervision &s = *loop->supervision;
    // The helpers are this process's children: it answers their binds before it goes.
    loop->flight->drain();
    reap(loop);
    take_back_terminal(s.group);
    if (loop->listener_done || hung_up(s.listener.get()) || fork() != 0)
        end_as(loop->program_status);
    s.pidfd.reset();
    sigset_t mask = s.program_mask;
    sigaddset(&mask, SIGPIPE);
    sigaddset(&mask, SIGCHLD);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    s.signals.reset(signalfd(-1, &children, SFD_CLOEXEC));
    s.group.program = -1;
    loop->program = -1;
}

[[noreturn]] void serve(Loop *loop)
{
    Supervision &s = *loop->supervision;
    for (;;) {
        pollfd fds[3] = {{s.signals.get(), POLLIN, 0},
                         {loop->program_done ? -1 : s.pidfd.get(), POLLIN, 0},
                         {loop->listener_done || loop->flight->full() ? -1 : s.listener.get(), POLLIN, 0}};
        // With binds left to decide the loop only looks, so that signals and the kernel's
        // queue are seen between any two decisions.
        if (poll(fds, 3, loop->undecided_count > 0 ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            if (loop->program < 0)
                _exit(0);
            send_signal(s.pidfd.get(), SIGKILL);
            _exit(127);
        }
        if ((fds[0].revents & POLLIN) != 0)
            take_signals(loop);
        if ((fds[1].revents & POLLIN) != 0)
            see_program_end(loop);
        if ((fds[2].revents & POLLIN) != 0)
            take_waiting(loop);
        else if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            loop->listener_done = true;  // from now on only the ends are awaited
        if (loop->undecided_count > 0)
            decide_next(loop);
        if (loop->program < 0 && loop->listener_done && loop->flight->idle() && loop->undecided_count == 0)
            _exit(0);
        if (loop->program >= 0 && loop->program_done)
            leave(loop);
    }
}

}  // namespace

SupervisorFailure run_supervised(const char *program, const char *path, char *const argv[], BindReport report)
{
    Supervision supervision;
    const SupervisorFailure failure = set_up_supervision(program, path, argv, report, &supervision);
    if (failure.setup != SupervisorSetup::SETUP_OK)
        return failure;
    KernelFlight system(supervision.settings);
    // Large, with a stack for each helper in flight: kept out of the stack.
    const auto flight = std::make_unique<Flight>(&system, supervision.helper_limit);
    Loop loop{&supervision, flight.get(), supervision.group.program};
    serve(&loop);
}
