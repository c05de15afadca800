/*
 * Each way out of this code ends in _exit, which runs no exit handlers and flushes no stdio
 * buffers, so the diagnostics rely on stderr being unbuffered.
 */
#include "outcome.h"

#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#define DIAGNOSTIC_PREFIX "vavudazuvar's helper: "

void finish_with(unsigned code) { _exit(static_cast<int>(exit_status_for(code))); }

void report_bad_usage(const char *revision)
{
    // Failing to write the diagnostic must not change the status, so the result is ignored.
    (void)fprintf(stderr, DIAGNOSTIC_PREFIX "bad usage\n (%s)\n", revision);
    finish_with(STATUS_BAD_USAGE);
}

void report_failure(const char *what, int error)
{
    (void)fprintf(stderr, DIAGNOSTIC_PREFIX "%s: %s\n", what, strerror(error));
    finish_with(static_cast<unsigned>(error));
}

void bind_and_finish(const Verdict &verdict, const sockaddr *address, socklen_t length)
{
    switch (verdict.stage) {
    case Stage::directory:
        // No break is needed: report_failure does not return, so control cannot fall into the next
        // case.
        report_failure("chdir " PERMISSION_DIRECTORY, verdict.status);
    case Stage::rule_read:
        report_failure("read per-uid file", verdict.status);
    default:
        break;
    }
    if (verdict.status != STATUS_GRANTED)
        finish_with(static_cast<unsigned>(verdict.status));
    // Reached only with STATUS_GRANTED; a failed bind, say with EADDRINUSE, passes its errno to
    // finish_with before another call can change it.
    if (bind(0, address, length) == 0)
        _exit(STATUS_GRANTED);
    finish_with(static_cast<unsigned>(errno));
}
