// The decision on a notified bind: what the supervisor does with it, and the answer of one that
// went to a helper.
#pragma once

#include "flight.h"
#include "report.h"
#include "request.h"

#include <cstdint>
#include <linux/seccomp.h>
#include <sys/types.h>

// What every decision needs to know of the supervisor.
struct Settings {
    int listener = -1;  // the notification descriptor, owned by the supervisor
    uid_t uid = 0;
    gid_t gid = 0;
    BindReport report = BindReport::NONE;
    // The kernel wakes an answered call on the processor of the thread that answers it
    // (SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, Linux 6.6).
    bool woken_here = false;
};

// What a notification gets.
struct Reply {
    enum Kind {
        CONTINUE,  // the kernel carries the call out as the target made it
        RESULT,    // answered with `result`: 0 or minus the errno
        DROP,      // the target no longer waits: no answer
        HELPER,    // the bind is ready for its helper
    } kind;
    int result;
};

// Decides a decoded notification. Acts only for a target whose real and effective IDs are the
// supervisor's: any other gets the kernel's own answer. For HELPER, `held` is filled in; it is
// needed only for PRIVILEGED.
Reply decide(const Settings &s, const seccomp_notif &n, const Decoded &d, Bind *held);

// The answer of a bind whose helper ended with `status` (-1: it left none, or could not run):
// 0 or minus the errno. Where the helper left no status, the socket tells, as in the library:
// bound to what was asked is a grant. Reports the request as the settings ask, and closes the
// bind's descriptors, the socket before the answer, since the target may close or reuse its
// descriptor then.
int conclude(const Settings &s, Bind *bind, int status);

// Sends the reply as the answer to notification `id` (nothing for DROP and HELPER): true when
// the answer went out. A target killed while it waited makes it fail, which is fine.
bool send_reply(const Settings &s, uint64_t id, Reply reply);
