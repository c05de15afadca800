// How every run of the helper ends: the exit status is the whole answer.
#pragma once

#include <cstdint>

// The status of misuse; it also stands in for any errno outside 1..127.
constexpr unsigned FALLBACK_STATUS = 38;  // ENOSYS on Linux

// Identifies the build in the bad-usage diagnostic; each helper program defines its own.
extern const char REVISION_ID[];

// The status that finish_with(code) ends with: code itself when it is 1..127, otherwise 38.
// Zero never passes: only a bind that succeeded may end with 0.
constexpr unsigned exit_status_for(unsigned code)
{
    return static_cast<uint32_t>(code - 1) < 127 ? code : FALLBACK_STATUS;
}

[[noreturn]] void finish_with(unsigned code);
[[noreturn]] void report_bad_usage();
[[noreturn]] void report_failure(const char *what);
