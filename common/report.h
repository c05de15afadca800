// What is said of the privileged binds that go to a helper: the setting, as the environment
// carries it from brindlet to the library, to the supervisor and to a brindlet started inside,
// and the one line for each bind. Fit for the library: no heap, no C++ runtime.
#pragma once

#include "helper_call.h"
#include "protocol.h"

// Which privileged binds get a line.
enum class BindReport {
    NONE,        // nothing: the library alone, or brindlet --quiet
    REFUSALS,    // each bind that the helper did not grant: brindlet's default
    EVERY_BIND,  // each one, granted or not: --verbose
};

// What the environment asks for: EVERY_BIND under VAVUDAZUVAR_VERBOSE=1, REFUSALS under
// VAVUDAZUVAR_REPORT=refusals, NONE otherwise.
BindReport bind_report_from_environment();

// Puts `report` into the environment for what brindlet starts, and returns what that
// environment then asks for. NONE removes both variables, an inherited one included; REFUSALS
// sets VAVUDAZUVAR_REPORT=refusals unless the caller set it already, so that a caller can
// silence a brindlet it does not start itself; EVERY_BIND sets VAVUDAZUVAR_VERBOSE=1 as well.
BindReport pass_bind_report_down(BindReport report);

// True when a bind whose helper ended with `status` (-1: it could not run) gets its line.
constexpr bool is_reported(BindReport report, int status)
{
    return report == BindReport::EVERY_BIND || (report == BindReport::REFUSALS && status != STATUS_GRANTED);
}

// The line for one bind of `address`, written into `line` with its newline:
// "vavudazuvar: ADDRESS:PORT granted", or refused or failed with the reason, or the helper at
// `path` named where it cannot have its privilege. `status` is the helper's exit status, or -1
// when it could not run. Cut short, it is still one line. Returns the length written.
unsigned long format_bind_line(char *line, unsigned long size, const BindAddress &address, const char *path,
                               int status);
