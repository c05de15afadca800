#include "helper_status.h"

#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

int errno_for_helper_status(int status)
{
    if (status == STATUS_NO_RULE_FILE || status == STATUS_NOT_COVERED)
        return EACCES;
    return status;
}

const char *helper_refusal_reason(int status)
{
    switch (status) {
    case STATUS_NO_RULE_FILE:
        return "no rule file for you";
    case STATUS_NOT_COVERED:
        return "no rule in your rule file covers it";
    case STATUS_NOT_EXECUTABLE:
        return "a port or address entry exists but is not executable for you";
    default:
        return strerror(status);
    }
}

bool is_policy_refusal(int status)
{
    return status == STATUS_NO_RULE_FILE || status == STATUS_NOT_COVERED || status == STATUS_NOT_EXECUTABLE;
}

namespace {
unsigned long written(int n, unsigned long size)
{
    if (n < 0 || size == 0)
        return 0;
    return static_cast<unsigned long>(n) < size ? static_cast<unsigned long>(n) : size - 1;
}
}  // namespace

bool describe_helper_problem(const char *path, char *text, unsigned long size)
{
    struct stat st {};
    int n;
    if (stat(path, &st) != 0)
        n = snprintf(text, size, "the helper %s is missing (%s): install vavudazuvar as root", path, strerror(errno));
    else if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0 || !S_ISREG(st.st_mode))
        n = snprintf(text, size, "the helper %s is not set-user-ID root: as root, run chown root:root %s && chmod 4755 %s",
                     path, path, path);
    else if (access(path, X_OK) != 0)
        n = snprintf(text, size, "the helper %s is not executable for you (%s): as root, run chmod 4755 %s", path,
                     strerror(errno), path);
    else
        return false;
    (void)written(n, size);
    return true;
}

unsigned long format_verbose_line(char *line, unsigned long size, const char *address, unsigned port,
                                  const char *path, int status)
{
    char problem[600];  // the library may run on a thread's smallest stack
    int n;
    if (status == STATUS_GRANTED)
        n = snprintf(line, size, "vavudazuvar: %s:%u granted\n", address, port);
    else if (describe_helper_problem(path, problem, sizeof problem))
        n = snprintf(line, size, "vavudazuvar: %s:%u refused: %s\n", address, port, problem);
    else if (status < 0)
        n = snprintf(line, size, "vavudazuvar: %s:%u refused: the helper %s could not run\n", address, port, path);
    else
        n = snprintf(line, size, "vavudazuvar: %s:%u %s: %s (helper status %d)\n", address, port,
                     is_policy_refusal(status) ? "refused" : "failed", helper_refusal_reason(status), status);
    const unsigned long length = written(n, size);
    if (length > 0 && length == size - 1)
        line[length - 1] = '\n';  // cut short, still one line
    return length;
}
