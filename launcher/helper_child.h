// The start of a bind's helper from the supervisor: a child that shares the supervisor's memory,
// runs on the bind's own stack and execs the helper with the bind's socket on descriptor 0, as
// common/helper_start.h starts every helper.
#pragma once

#include "flight.h"

// Starts run->bind's helper without waiting for it, and sets run->helper: 0, or the errno of the
// clone. The child ends with HELPER_NOT_STARTED where the exec, or what comes before it, fails.
int start_helper_child(HelperRun *run);
