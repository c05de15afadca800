// How every run of a helper ends: the exit status is the whole answer, and only misuse and the
// failures of what the helper cannot do without leave a diagnostic.
#pragma once

#include "judge.h"

#include <sys/socket.h>

[[noreturn]] void finish_with(unsigned code);
// `revision` names the program's build in the diagnostic.
[[noreturn]] void report_bad_usage(const char *revision);
[[noreturn]] void report_failure(const char *what, int error);

// Ends the run as the verdict says: binds descriptor 0 to `address` on a grant (0, or the bind's
// errno), the diagnostic for a permission directory that cannot be entered or a rule file that
// cannot be read, silence for every refusal.
[[noreturn]] void bind_and_finish(const Verdict &verdict, const sockaddr *address, socklen_t length);
