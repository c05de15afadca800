// The privileged binds between their notification and their answer. Each has one owner here from
// the moment it is taken on: its copies of the target's descriptors, and, while its helper runs,
// the stack that the helper's child runs on and the command it reads. At most `limit` helpers run
// at once; the others wait in order of arrival, and when MAX_BINDS are held the supervisor reads
// no more notifications until one ends (the kernel keeps them meanwhile).
//
// What it asks of the system goes through a FlightSystem, so that the bookkeeping is tested
// without a kernel.
#pragma once

#include "descriptor.h"
#include "helper_call.h"
#include "helper_start.h"

#include <cstdint>
#include <sys/types.h>

// A privileged bind that goes to a helper.
struct Bind {
    uint64_t id = 0;  // its notification
    BindAddress request{};
    Descriptor socket;  // the copy of the target's socket: closed before the answer
    Descriptor error;   // the target's standard error, for the helper and the report; empty for none
};

// A bind whose helper runs. The helper's child shares the supervisor's memory and runs on
// `stack`, reading `command` and `start`, while the supervisor goes on.
struct HelperRun {
    Bind bind;
    pid_t helper = -1;  // -1 while the place is free
    Descriptor pidfd;   // the helper's, where the kernel gave one
    HelperCommand command;
    HelperStart start;
    alignas(16) char stack[16384];
};

// What the binds in flight need done outside them.
class FlightSystem {
public:
    // True while notification `id` still waits for its answer.
    virtual bool still_waiting(uint64_t id) = 0;
    // Starts run->bind's helper without waiting for it and sets run->helper: 0, or the errno.
    virtual int start_helper(HelperRun *run) = 0;
    // The answer (0 or minus the errno) of a bind whose helper ended with exit status `status`,
    // -1 for one that left none (killed, or never started); writes its report line and closes
    // its descriptors.
    virtual int conclude(Bind *bind, int status) = 0;
    // Answers notification `id` with `result`.
    virtual void answer(uint64_t id, int result) = 0;
    // Waits for any child to end: its process ID, with its status as waitpid tells it, or -1
    // when there is no child.
    virtual pid_t wait_for_child(int *status) = 0;

protected:
    FlightSystem() = default;
    ~FlightSystem() = default;
    FlightSystem(const FlightSystem &) = default;
    FlightSystem &operator=(const FlightSystem &) = default;
};

class Flight {
public:
    static constexpr int MAX_HELPERS = 64;  // the most helpers in flight at once
    static constexpr int MAX_BINDS = 512;   // the most binds held, running or waiting

    // `limit` helpers at once, taken into 1..MAX_HELPERS.
    Flight(FlightSystem *system, int limit);
    Flight(const Flight &) = delete;
    Flight &operator=(const Flight &) = delete;

    bool full() const { return running_ + queued_ == MAX_BINDS; }
    bool idle() const { return running_ + queued_ == 0; }
    // How many more binds can be taken on now.
    int room() const { return MAX_BINDS - running_ - queued_; }
    int running() const { return running_; }
    // Place `i` of MAX_HELPERS, whose helper runs where `helper` is set.
    const HelperRun &place(int i) const { return runs_[i]; }
    int queued() const { return queued_; }

    // Starts the bind's helper, or queues it behind those that wait already or when `limit` run.
    // Only when the flight is not full.
    void take_on(Bind bind);
    // Answers the bind whose helper `pid` ended with `status` (as waitpid tells it); false when
    // `pid` is no helper of a bind. Queued binds are not started: start_queued does it.
    bool finish(pid_t pid, int status);
    // Starts the oldest waiting bind's helper where fewer than `limit` helpers run; true when a
    // bind left the queue. One whose target no longer waits is let go without a helper: nobody
    // would read its answer.
    bool start_next();
    // The same for every waiting bind that can start now.
    void start_queued()
    {
        while (start_next()) {
        }
    }
    // Waits for every bind held and answers it.
    void drain();

private:
    void launch(Bind bind);

    FlightSystem *system_;
    int limit_;
    HelperRun runs_[MAX_HELPERS];
    Bind queue_[MAX_BINDS];  // a ring, from queue_[head_]
    int head_ = 0;
    int queued_ = 0;
    int running_ = 0;
};
