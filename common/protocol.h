// What passes between the helpers and everything that starts them: the exit statuses a helper
// can end with, and the ports it judges. Every other file names these; none writes the numbers.
#pragma once

#include <cerrno>
#include <cstdint>

// Ports above this need no privilege; a helper turns them away before consulting anything.
constexpr unsigned LAST_PRIVILEGED_PORT = 1023;

// A helper's exit status: 0 when it bound the socket, otherwise an errno value of the platform
// that stands for the reason. The policy's own answers:
enum HelperStatus : int {
    STATUS_GRANTED = 0,
    STATUS_NO_PRIVILEGE_NEEDED = 1,      // EPERM: the port is above LAST_PRIVILEGED_PORT
    STATUS_NO_RULE_FILE = 1,             // EPERM: no entry applies and the user has no rule file
    STATUS_NOT_COVERED = 2,              // ENOENT: no line of the rule file covers the request
    STATUS_NO_DIRECTORY = 2,             // ENOENT from entering a permission directory that is missing
    STATUS_NOT_EXECUTABLE = 13,          // EACCES: an entry exists but is not executable for the user
    STATUS_RULE_FILE_IS_DIRECTORY = 21,  // EISDIR: the read failure of a rule file that is a directory
    STATUS_RULE_FILE_NOT_REGULAR = 22,   // EINVAL: the read failure of a FIFO, socket or device
    STATUS_BAD_USAGE = 38,               // ENOSYS: a wrong command line; stands in for any errno outside 1..127
};
static_assert(STATUS_NO_RULE_FILE == EPERM && STATUS_NOT_COVERED == ENOENT && STATUS_NOT_EXECUTABLE == EACCES &&
              STATUS_RULE_FILE_IS_DIRECTORY == EISDIR && STATUS_RULE_FILE_NOT_REGULAR == EINVAL &&
              STATUS_BAD_USAGE == ENOSYS);

// Any other status is the errno of what failed: entering the permission directory, testing an
// entry, opening or reading the rule file, or the bind itself.

// The status that a helper ends with for `code`: code itself when it is 1..127, otherwise
// STATUS_BAD_USAGE. Zero never passes: only a bind that succeeded may end with 0.
constexpr unsigned exit_status_for(unsigned code)
{
    return static_cast<uint32_t>(code - 1) < 127 ? code : static_cast<unsigned>(STATUS_BAD_USAGE);
}
