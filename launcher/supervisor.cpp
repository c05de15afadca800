#include "supervisor.h"

#include "bind_decision.h"
#include "flight.h"
#include "flight_thread.h"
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
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// An answer from the loop. Where the kernel wakes the answered thread on the answerer's
// processor, the loop lets it run at once: behind the loop's next look at the queue, and every
// privileged notification that came in meanwhile, an unprivileged bind beside 16 privileged ones
// in flight took twice as long. A flight thread yields once for all the binds it has just
// answered (see FlightThread::serve), not after each.
void answer_from_loop(const Settings &s, uint64_t id, Reply reply)
{
    if (send_reply(s, id, reply) && s.woken_here)
        (void)sched_yield();
}

// The binds in flight, as the kernel carries them, for a flight thread or for the loop.
class KernelFlight final : public FlightSystem {
public:
    KernelFlight(const Settings &settings, bool loop) : settings_(settings), loop_(loop) {}
    bool still_waiting(uint64_t id) override { return ::still_waiting(settings_.listener, id); }
    int start_helper(HelperRun *run) override { return start_helper_child(run); }
    int conclude(Bind *bind, int status) override { return ::conclude(settings_, bind, status); }
    void answer(uint64_t id, int result) override
    {
        if (loop_)
            answer_from_loop(settings_, id, {Reply::RESULT, result});
        else
            (void)send_reply(settings_, id, {Reply::RESULT, result});
    }
    pid_t wait_for_child(int *status) override
    {
        pid_t pid = -1;
        // Only this thread's: the flight thread's helpers are its own.
        while ((pid = waitpid(-1, status, __WNOTHREAD)) < 0 && errno == EINTR) {
        }
        return pid;
    }

private:
    const Settings &settings_;
    bool loop_;
};

// The supervisor's state: the program while it runs, then its descendants alone.
// The flight threads. A burst of binds from many threads keeps each busy with its decisions,
// clones and answers one after the other: with one thread, 16 threads binding at once got a
// third of preload mode's rate, whose binding threads each start their own helper.
struct Flights {
    static constexpr int MOST = 4;
    std::unique_ptr<Flight> flight[MOST];
    std::unique_ptr<FlightThread> thread[MOST];
    int count = 0;

    // The one that holds the fewest binds, which the next post goes to.
    FlightThread &roomiest() const
    {
        FlightThread *best = thread[0].get();
        for (int i = 1; i < count; ++i)
            if (thread[i]->held() < best->held())
                best = thread[i].get();
        return *best;
    }
    // How many more binds can be posted: together they hold no more than MAX_BINDS, as a single
    // flight did, and so no more descriptors (a copy of the socket and one of the standard
    // error for each bind, a pidfd for each helper that runs) than the supervisor held then.
    int room() const
    {
        int held = 0;
        for (int i = 0; i < count; ++i)
            held += thread[i]->held();
        return Flight::MAX_BINDS - held;
    }
    // True where there is no room: then the loop reads no notification and polls each thread's
    // room_fd, readable once one of its binds is answered.
    bool full()
    {
        if (room() > 0)
            return false;
        // Told before it looks again, so that room made in between is not missed.
        for (int i = 0; i < count; ++i)
            thread[i]->want_room(true);
        if (room() > 0) {
            for (int i = 0; i < count; ++i)
                thread[i]->want_room(false);
            return false;
        }
        return true;
    }
    bool idle() const
    {
        for (int i = 0; i < count; ++i)
            if (!thread[i]->idle())
                return false;
        return true;
    }
};

struct Loop {
    Supervision *supervision;
    Flights *flights;
    Flight *alone;  // the one bind that the loop decides itself, while nothing else is held
    pid_t program;  // -1 once the descendants are served without it
    bool program_done = false;
    int program_status = 0;  // as waitpid tells it
    bool listener_done = false;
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

// Takes every notification that waits in the kernel, while there is room to hold it: each that
// is no privileged bind is answered at once, and the privileged ones are posted to be decided in
// turn, their threads told once at the end. Cheap when none waits, so that without the flight
// thread it runs between any two steps of the privileged work.
void take_waiting(Loop *loop, bool known_readable = false)
{
    const Settings &s = loop->supervision->settings;
    // The first look is spared where poll has just said that one waits.
    for (bool waits = known_readable;
         !loop->listener_done && loop->flights->room() > 0 && (waits || readable(s.listener)); waits = false) {
        alignas(8) unsigned char in[1024];
        memset(in, 0, loop->supervision->sizes.seccomp_notif);
        if (ioctl(s.listener, SECCOMP_IOCTL_NOTIF_RECV, in) != 0)
            break;  // ENOENT: the target died in the meantime
        const seccomp_notif &n = *reinterpret_cast<const seccomp_notif *>(in);
        const Decoded decoded = read_notified_bind(s.listener, n);
        if (decoded.kind != Decoded::PRIVILEGED) {
            answer_from_loop(s, n.id, decide(s, n, decoded, nullptr));
        } else if (loop->alone->idle() && loop->flights->idle()) {
            // A bind while nothing else is held is decided and started here, at once: handed
            // to the flight thread, it would wait for that thread's processor to wake and run
            // each step there (1.7 times the floor on a quiet machine, against 1.1).
            Bind bind;
            const Reply reply = decide(s, n, decoded, &bind);
            if (reply.kind == Reply::HELPER)
                loop->alone->take_on(std::move(bind));
            else
                answer_from_loop(s, n.id, reply);
        } else {
            loop->flights->roomiest().post({n, decoded});
        }
    }
    for (int i = 0; i < loop->flights->count; ++i)
        loop->flights->thread[i]->wake();
}

// Takes every child of this thread's that has ended (the flight thread's helpers are its own):
// the program's status is kept, the orphans of the tree are only taken, and the bind of an ended
// helper of the loop's is answered, with waiting ones started in its place where the loop does
// the flight thread's work.
void reap(Loop *loop)
{
    // Without threads (a child of fork, or none could start) there is one flight, the loop's.
    FlightThread &first = *loop->flights->thread[0];
    const bool flights_here = !first.threaded();
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG | __WNOTHREAD);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            break;
        if (pid == loop->program) {
            loop->program_status = status;
            loop->program_done = true;
        } else if (!loop->alone->finish(pid, status) && flights_here) {
            (void)first.finish(pid, status);
            take_waiting(loop);
        }
    }
    if (flights_here)
        first.start_queued([loop] { take_waiting(loop); });
}

// Forks once every flight is drained, with each thread idle: fork's result. The child has no
// thread of ours; its loop does the first flight's work from then on.
pid_t fork_idle(Flights *flights)
{
    for (int i = 1; i < flights->count; ++i)
        flights->thread[i]->lock();
    const pid_t pid = flights->thread[0]->fork_idle();
    for (int i = 1; i < flights->count; ++i)
        flights->thread[i]->unlock();
    return pid;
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
    for (int i = 0; i < loop->flights->count; ++i)
        loop->flights->thread[i]->drain();
    loop->alone->drain();
    reap(loop);
    take_back_terminal(s.group);
    if (loop->listener_done || hung_up(s.listener.get()) || fork_idle(loop->flights) != 0)
        end_as(loop->program_status);
    loop->flights->count = 1;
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
    Flights &all = *loop->flights;
    for (;;) {
        // With no room, the kernel keeps the notifications until binds held here are answered.
        const bool full = all.full();
        pollfd fds[3 + Flights::MOST] = {{s.signals.get(), POLLIN, 0},
                                         {loop->program_done ? -1 : s.pidfd.get(), POLLIN, 0},
                                         {loop->listener_done || full ? -1 : s.listener.get(), POLLIN, 0}};
        for (int i = 0; i < Flights::MOST; ++i)
            fds[3 + i] = {full && i < all.count ? all.thread[i]->room_fd() : -1, POLLIN, 0};
        // Without the flight thread, with binds left to decide, the loop only looks, so that
        // signals and the kernel's queue are seen between any two decisions.
        FlightThread &first = *all.thread[0];
        if (poll(fds, 3 + Flights::MOST, first.steps_waiting() ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            if (loop->program < 0)
                _exit(0);
            send_signal(s.pidfd.get(), SIGKILL);
            _exit(127);
        }
        for (int i = 0; i < all.count; ++i)
            if ((fds[3 + i].revents & POLLIN) != 0)
                all.thread[i]->take_room_signal();
        // The kernel's queue first: a bind waits for what comes before it here.
        if ((fds[2].revents & POLLIN) != 0)
            take_waiting(loop, true);
        else if ((fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            loop->listener_done = true;  // from now on only the ends are awaited
        if ((fds[0].revents & POLLIN) != 0)
            take_signals(loop);
        if ((fds[1].revents & POLLIN) != 0)
            see_program_end(loop);
        if (first.steps_waiting())
            first.step();
        if (loop->program < 0 && loop->listener_done && loop->flights->idle() && loop->alone->idle())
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
    KernelFlight system(supervision.settings, false);
    KernelFlight own(supervision.settings, true);
    // One flight thread for every 4 processors, up to Flights::MOST, sharing the helper limit;
    // where none can start, the loop does the work of the first itself. Each flight is large,
    // with a stack for each helper in flight, and kept out of the stack.
    Flights flights;
    const long quarter = sysconf(_SC_NPROCESSORS_ONLN) / 4;
    const int wanted = quarter >= Flights::MOST ? Flights::MOST : quarter >= 2 ? static_cast<int>(quarter) : 1;
    const int limit = supervision.helper_limit / wanted > 0 ? supervision.helper_limit / wanted : 1;
    for (int i = 0; i < wanted; ++i) {
        flights.flight[i] = std::make_unique<Flight>(&system, limit);
        flights.thread[i] = std::make_unique<FlightThread>(supervision.settings, flights.flight[i].get());
        const bool started = flights.thread[i]->start();
        if (started || i == 0)
            flights.count = i + 1;
        if (!started)
            break;
    }
    const auto alone = std::make_unique<Flight>(&own, 1);
    Loop loop{&supervision, &flights, alone.get(), supervision.group.program};
    serve(&loop);
}
