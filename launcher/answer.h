// The decision on a privileged bind and the answer to its notification. A bind that needs the
// helper becomes a Job: the helper is started, the supervisor goes on with other notifications,
// and the answer is sent when the helper has ended.
#pragma once

#include "descriptor.h"
#include "request.h"
#include "supervisor.h"

#include <csignal>
#include <cstdint>
#include <sys/types.h>

// The most helpers in flight at once.
constexpr int MAX_HELPERS = 64;

// What every decision needs to know of the supervisor.
struct Settings {
    int listener = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    BindReport report = BindReport::NONE;
    sigset_t ignored{};  // the signals that brindlet was started with ignored
};

// A privileged bind that waits for its helper. Its descriptors go with it.
struct Job {
    uint64_t id = 0;
    BindAddress request{};
    Descriptor socket;  // the copy of the target's socket: closed before the answer
    Descriptor error;   // the target's standard error, for the helper and the report
    pid_t helper = -1;  // the running helper
    int place = -1;     // where its child's stack and command are
};

// What a notification gets.
struct Outcome {
    enum Kind {
        CONTINUE,  // the kernel carries the call out as the target made it
        RESULT,    // answered with `result`: 0 or minus the errno
        DROP,      // the target no longer waits: no answer
        HELPER,    // the job is ready for its helper
    } kind;
    int result;
};

// Decides a decoded notification. Acts only for a target whose real and effective IDs are the
// supervisor's: any other gets the kernel's own answer. `job` is needed only for PRIVILEGED.
Outcome decide(const Settings &s, const seccomp_notif &n, const Decoded &d, Job *job);

// Starts the job's helper without waiting for it; false when no process could be made. Its end
// comes as any child's, by SIGCHLD; one that could not run the helper ends with
// HELPER_NOT_STARTED.
bool start_helper(const Settings &s, Job *job);

// The answer for a job whose helper ended with `status` (-1 or HELPER_NOT_STARTED: could not
// run). Reports the request
// as the settings ask, and closes the job's descriptors.
int finish(const Settings &s, Job *job, int status);

// Answers notification `id`; a target killed while it waited makes this fail, which is fine.
void answer(const Settings &s, uint64_t id, Outcome outcome);
