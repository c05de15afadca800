#include "flight.h"

#include <sys/wait.h>
#include <utility>

// The helpers' stacks are left as they are: only the children write them, and untouched they
// cost no memory.
// cppcheck-suppress uninitMemberVar
Flight::Flight(FlightSystem *system, int limit)
    : system_(system), limit_(limit < 1             ? 1
                              : limit > MAX_HELPERS ? MAX_HELPERS
                                                    : limit)
{
}

void Flight::take_on(Bind bind)
{
    if (running_ < limit_ && queued_ == 0) {
        launch(std::move(bind));
        return;
    }
    queue_[(head_ + queued_) % MAX_BINDS] = std::move(bind);
    ++queued_;
}

// Starts the helper of a bind in a free place; one that cannot start is answered at once.
void Flight::launch(Bind bind)
{
    HelperRun *run = runs_;
    while (run < runs_ + MAX_HELPERS && run->helper >= 0)
        ++run;
    if (run == runs_ + MAX_HELPERS) {  // cannot be: fewer than limit_ <= MAX_HELPERS run
        system_->answer(bind.id, system_->conclude(&bind, -1));
        return;
    }
    run->bind = std::move(bind);
    if (system_->start_helper(run) == 0 && run->helper >= 0) {
        ++running_;
        return;
    }
    run->helper = -1;
    run->pidfd.reset();
    system_->answer(run->bind.id, system_->conclude(&run->bind, -1));
    run->bind = Bind();
}

bool Flight::finish(pid_t pid, int status)
{
    if (pid < 0)
        return false;
    for (HelperRun &run : runs_) {
        if (run.helper != pid)
            continue;
        // Killed, or ended without a status of its own: the socket tells what was done.
        const int helper_status = helper_exit_status_of(status);
        const int result = system_->conclude(&run.bind, helper_status);
        system_->answer(run.bind.id, result);
        run.bind = Bind();
        run.pidfd.reset();
        run.helper = -1;  // its child has ended: it runs on that stack no more
        --running_;
        return true;
    }
    return false;
}

bool Flight::start_next()
{
    if (queued_ == 0 || running_ >= limit_)
        return false;
    Bind next = std::move(queue_[head_]);
    head_ = (head_ + 1) % MAX_BINDS;
    --queued_;
    if (system_->still_waiting(next.id))
        launch(std::move(next));
    return true;
}

void Flight::drain()
{
    start_queued();
    while (!idle()) {
        int status = 0;
        const pid_t pid = system_->wait_for_child(&status);
        if (pid < 0)
            return;  // cannot be: a bind is held only while its helper runs or could start
        (void)finish(pid, status);
        start_queued();
    }
}
