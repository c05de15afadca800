// Seccomp mode's set-up, and its undoing where it cannot be completed: the checks that the
// supervisor may run here, the signals it takes, the program's start under the filter, and what
// the supervisor then works with.
#pragma once

#include "bind_decision.h"
#include "descriptor.h"
#include "program_group.h"
#include "supervisor.h"

#include <csignal>
#include <linux/seccomp.h>

// What the supervisor works with once the program runs.
struct Supervision {
    Settings settings;        // settings.listener is listener's
    Descriptor listener;      // the filter's notification descriptor
    Descriptor pidfd;         // the program's
    Descriptor signals;       // every signal that can be caught, blocked and read here
    ProgramGroup group;       // group.program is the program's process ID
    sigset_t program_mask{};  // the signal mask that brindlet was started with, as the program was
    seccomp_notif_sizes sizes{};
    int helper_limit = 1;  // how many helpers may run at once
};

// Sets seccomp mode up and starts the program under it. SETUP_OK: `out` holds what the
// supervisor works with, and brindlet is the supervisor from now on. Anything else: nothing has
// changed and nothing has been started. When the program cannot be executed, says so and ends
// brindlet with a shell's status for it (126 or 127), said of `program`.
SupervisorFailure set_up_supervision(const char *program, const char *path, char *const argv[], BindReport report,
                                     Supervision *out);
