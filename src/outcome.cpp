#include "outcome.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#define DIAGNOSTIC_PREFIX "vavudazuvar's helper: "

void finish_with(unsigned code)
{
    _exit(static_cast<int>(exit_status_for(code)));
}

void report_bad_usage()
{
    // Failing to write the diagnostic must not change the status, so the result is ignored.
    (void)fprintf(stderr, DIAGNOSTIC_PREFIX "bad usage\n (%s)\n", REVISION_ID);
    finish_with(FALLBACK_STATUS);
}

void report_failure(const char *what)
{
    // Saved first: the output calls below may change errno, and the printed text and the
    // status must name the same error.
    const int saved = errno;
    (void)fprintf(stderr, DIAGNOSTIC_PREFIX "%s: %s\n", what, strerror(saved));
    finish_with(static_cast<unsigned>(saved));
}
