// The privileged binds' work, on a thread of its own. A privileged bind costs the supervisor 70
// to 90 us of its own time: its decision (a pidfd, copies of two descriptors, a trial bind), its
// helper's start (a clone alone is 25 to 50 us) and its answer when the helper ends. Done by the
// thread that takes notifications from the kernel, that work kept every bind that needs no
// helper waiting, for a fraction of a millisecond where 8 or 16 threads bind privileged ports
// without a pause. So the loop only takes notifications, answers at once those that need no
// helper, and posts here the privileged ones that come while another is held; this thread owns
// its Flight, starts the helpers as its own children, waits for them through their pidfds and
// answers their binds. A privileged bind while nothing else is held the loop decides itself: a
// hand-off would cost it a wake-up of this thread's processor (1.7 times the floor on a quiet
// machine, against 1.1).
//
// Where no thread can be started, and in the process that goes on serving the program's
// descendants once it has ended (a child of fork, which has no thread of ours), the loop does the
// same work itself, one step at a time (`step`), looking at the kernel's queue between any two
// steps.
#pragma once

#include "bind_decision.h"
#include "flight.h"
#include "request.h"

#include <atomic>
#include <cstdint>
#include <linux/seccomp.h>
#include <pthread.h>

// A privileged bind taken from the kernel and not yet decided.
struct Undecided {
    seccomp_notif n;
    Decoded decoded;
};

class FlightThread {
public:
    FlightThread(const Settings &settings, Flight *flight);
    FlightThread(const FlightThread &) = delete;
    FlightThread &operator=(const FlightThread &) = delete;

    // Starts the thread: false where it cannot be, and the caller then does the work itself.
    bool start();
    // True while the thread does the work; false where the caller does it.
    bool threaded() const { return threaded_; }

    // How many binds posted wait for their answer.
    int held() const { return static_cast<int>(posted_.load() - answered_.load()); }
    // While the caller waits for room (`waiting`), `room_fd` becomes readable as binds are
    // answered.
    void want_room(bool waiting) { waiting_for_room_.store(waiting); }
    int room_fd() const { return room_.get(); }
    // Takes whatever made `room_fd` readable.
    void take_room_signal();
    // True when every bind posted has its answer.
    bool idle() const { return posted_.load() == answered_.load(); }

    // Posts a privileged bind, only while there is room. Binds are decided in the order posted,
    // once `wake` has told the thread.
    void post(const Undecided &bind);
    // Tells the thread of the binds posted since it was last told. Waking a thread that sleeps
    // on another processor can take the caller a millisecond where the machine is a busy VM:
    // the loop does it once for a whole batch, after every notification that waits has been
    // taken, so that none waits behind it.
    void wake();

    // Without the thread: true while posted binds wait for their decision, which `step` makes.
    bool steps_waiting() const { return !threaded_ && posted_.load() != taken_.load(); }
    // Without the thread: decides the oldest posted bind, and starts its helper or queues it.
    void step();
    // Without the thread: a helper of the caller's has ended with `status` (as waitpid tells
    // it); false when `pid` is no helper of a bind.
    bool finish(pid_t pid, int status);
    // Without the thread: starts the waiting binds that can start now, with `between` run after
    // each start.
    template <class Between> void start_queued(Between between)
    {
        while (flight_->start_next()) {
            publish_answered();
            between();
        }
        publish_answered();
    }

    // Waits until every bind posted has its answer.
    void drain();
    // Forks once drained, with the thread idle and its lock free in the child, where the caller
    // does the work from then on: fork's result.
    pid_t fork_idle();
    // The lock, held by another thread's fork so that it is free in the child.
    void lock() { pthread_mutex_lock(&lock_); }
    void unlock() { pthread_mutex_unlock(&lock_); }

private:
    static void *run(void *self);
    [[noreturn]] void serve();
    bool take(Undecided *next);
    void decide_one(const Undecided &next);
    void finish_if_ended(const HelperRun &run);
    void publish_answered();

    const Settings &settings_;
    Flight *flight_;
    bool threaded_ = false;
    bool unwoken_ = false;  // binds were posted that the thread has not been told of
    Descriptor wake_;       // eventfd: posts for the thread
    Descriptor room_;       // eventfd: room again, for the loop
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    Undecided posted_binds_[Flight::MAX_BINDS];  // a ring: posted_ - taken_ of them, from taken_
    std::atomic<uint64_t> posted_{0};            // written by the loop alone
    std::atomic<uint64_t> taken_{0};             // by whoever decides
    std::atomic<uint64_t> answered_{0};          // binds posted that have their answer
    std::atomic<bool> waiting_for_room_{false};  // the loop waits on room_fd
    std::atomic<bool> asleep_{false};            // the thread waits, or is about to, in poll
};
