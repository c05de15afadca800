// Seccomp mode: brindlet stays the parent of the program's process tree and answers, through a
// seccomp user-notification filter, every bind that any thread or descendant makes. Binds of
// privileged IPv4 and IPv6 ports go through the helpers, as the preload library sends them;
// everything else the kernel carries out with the program's own credentials.
#pragma once

#include "report.h"

// Why seccomp mode cannot be set up; SETUP_OK only inside the supervisor, which never returns.
enum class SupervisorSetup {
    SETUP_OK,
    PRIVILEGED,        // running as root or with CAP_NET_BIND_SERVICE: it would lend that to the tree
    NOT_THIS_MACHINE,  // no filter for this processor architecture
    OLD_KERNEL,        // no user notification that waits killably (Linux 5.19)
    BUSY,              // another supervisor already listens on this process (EBUSY)
    SYSTEM_FAILURE,    // another error of the system calls that set it up
};

// What the caller tells the user, and the errno behind SYSTEM_FAILURE.
struct SupervisorFailure {
    SupervisorSetup setup;
    int error;
};

// Runs `path` with `argv` under the supervisor and ends the process with its status (128 + N
// when it died of signal N; 126 or 127 when it could not be executed, which is said of
// `program`, the name that the user gave). Returns only when the
// supervisor could not be set up; then nothing has been started and nothing has changed.
SupervisorFailure run_supervised(const char *program, const char *path, char *const argv[], BindReport report);

// Waits for the child `pid`, through interruptions: its exit status, or -1 when it did not exit
// or could not be waited for.
int wait_for_exit(int pid);

// The failure in words, and what to do about it.
struct SupervisorWords {
    const char *why;
    const char *advice;
};
SupervisorWords supervisor_failure_words(SupervisorSetup setup);
