#include "flight_thread.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void signal_event(int fd)
{
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void take_event(int fd)
{
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
}

}  // namespace

// The ring is left as it is: only posts fill it.
// cppcheck-suppress uninitMemberVar
FlightThread::FlightThread(const Settings &settings, Flight *flight)
    : settings_(settings), flight_(flight), wake_(eventfd(0, EFD_CLOEXEC)),
      room_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

bool FlightThread::start()
{
    threaded_ = false;
    if (!wake_ || !room_)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, this) != 0)
        return false;
    (void)pthread_detach(thread);
    threaded_ = true;
    return true;
}

void *FlightThread::run(void *self)
{
    static_cast<FlightThread *>(self)->serve();
    return nullptr;  // never reached: for the checkers that do not read [[noreturn]]
}

bool FlightThread::finish(pid_t pid, int status)
{
    const bool ours = flight_->finish(pid, status);
    publish_answered();
    return ours;
}

pid_t FlightThread::fork_idle()
{
    pthread_mutex_lock(&lock_);
    const pid_t pid = fork();
    pthread_mutex_unlock(&lock_);
    if (pid == 0)
        threaded_ = false;
    return pid;
}

void FlightThread::take_room_signal()
{
    take_event(room_.get());
    waiting_for_room_.store(false);
}

void FlightThread::post(const Undecided &bind)
{
    // The loop alone posts, and never over a bind not yet taken (it posts only while there is
    // room): the count, raised once the place is written, hands the place over. No lock: the
    // loop would wait for a thread that was put off its processor while it held one.
    posted_binds_[posted_.load() % Flight::MAX_BINDS] = bind;
    posted_.fetch_add(1);
    unwoken_ = threaded_;
}

void FlightThread::wake()
{
    if (unwoken_ && asleep_.load())
        signal_event(wake_.get());
    unwoken_ = false;
}

bool FlightThread::take(Undecided *next)
{
    pthread_mutex_lock(&lock_);
    const uint64_t taken = taken_.load();
    const bool any = taken != posted_.load();
    if (any) {
        *next = posted_binds_[taken % Flight::MAX_BINDS];
        taken_.store(taken + 1);
    }
    pthread_mutex_unlock(&lock_);
    return any;
}

// Answers the bind of `run` once its helper has ended.
void FlightThread::finish_if_ended(const HelperRun &run)
{
    int status = 0;
    if (run.pidfd) {
        siginfo_t info{};
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(run.pidfd.get()), &info, WEXITED | WNOHANG) != 0 ||
            info.si_pid == 0)
            return;
        status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status & 0x7f;
    } else if (waitpid(run.helper, &status, WNOHANG | __WNOTHREAD) != run.helper) {
        return;  // without a pidfd (no descriptor to spare): by its ID, a child of this thread's
    }
    (void)flight_->finish(run.helper, status);
}

void FlightThread::decide_one(const Undecided &next)
{
    Bind bind;
    const Reply reply = decide(settings_, next.n, next.decoded, &bind);
    if (reply.kind == Reply::HELPER)
        flight_->take_on(std::move(bind));
    else
        (void)send_reply(settings_, next.n.id, reply);
}

// Every bind taken and no longer held by the flight has its answer (or was let go, its target
// gone). The loop is told when it waits for room.
void FlightThread::publish_answered()
{
    answered_.store(taken_.load() - static_cast<uint64_t>(flight_->running() + flight_->queued()));
    if (waiting_for_room_.load())
        signal_event(room_.get());
}

void FlightThread::step()
{
    Undecided next;
    if (take(&next))
        decide_one(next);
    publish_answered();
}

void FlightThread::drain()
{
    if (!threaded_) {
        while (steps_waiting())
            step();
        flight_->drain();
        publish_answered();
        return;
    }
    waiting_for_room_.store(true);
    while (posted_.load() != answered_.load()) {
        pollfd p{room_.get(), POLLIN, 0};
        (void)poll(&p, 1, -1);
        take_event(room_.get());
        waiting_for_room_.store(true);
    }
    waiting_for_room_.store(false);
}

// The thread: decides what was posted, starts helpers, and answers each bind whose helper ended,
// woken by a post or by a helper's pidfd. Its signals stay blocked as the loop's are; its
// helpers are its own children, which the loop, waiting with __WNOTHREAD, never takes.
void FlightThread::serve()
{
    for (;;) {
        pollfd fds[1 + Flight::MAX_HELPERS];
        int places[1 + Flight::MAX_HELPERS];
        fds[0] = {wake_.get(), POLLIN, 0};
        int count = 1;
        bool without_pidfd = false;
        for (int i = 0; i < Flight::MAX_HELPERS; ++i) {
            const HelperRun &run = flight_->place(i);
            if (run.helper < 0)
                continue;
            if (run.pidfd) {
                places[count] = i;
                fds[count++] = {run.pidfd.get(), POLLIN, 0};
            } else {
                without_pidfd = true;
            }
        }
        // Told before it looks at the ring, so that a post made in between is seen here or wakes
        // the thread. A helper without a pidfd is looked for now and then: only a wait tells
        // its end.
        asleep_.store(true);
        const int timeout = posted_.load() != taken_.load() ? 0 : without_pidfd ? 1 : -1;
        const int polled = poll(fds, static_cast<nfds_t>(count), timeout);
        asleep_.store(false);
        if (polled < 0)
            continue;  // EINTR cannot be, with every signal blocked; EAGAIN: again
        if ((fds[0].revents & POLLIN) != 0)
            take_event(wake_.get());
        // Ended helpers first, so that their binds are answered before the posts are decided.
        bool answered = false;
        for (int f = 1; f < count; ++f)
            if ((fds[f].revents & POLLIN) != 0) {
                finish_if_ended(flight_->place(places[f]));
                answered = true;
            }
        if (without_pidfd)
            for (int i = 0; i < Flight::MAX_HELPERS; ++i)
                if (flight_->place(i).helper >= 0 && !flight_->place(i).pidfd)
                    finish_if_ended(flight_->place(i));
        // The threads answered were woken on this processor: they run before this thread's next
        // decisions and clones, though not between one answer and the next (which held up the
        // next clone each time, and slowed 16 threads binding at once).
        if (answered && settings_.woken_here)
            (void)sched_yield();
        Undecided next;
        while (take(&next))
            decide_one(next);
        flight_->start_queued();
        publish_answered();
    }
}
