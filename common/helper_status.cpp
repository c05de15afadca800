/*
 * Translates a helper's exit status into names, messages and the errno for bind by looking it up
 * in STATUS_MEANINGS. A status without a row there is taken as a plain errno: the wording
 * functions hand it to strerror, and the errno function returns it unchanged. Apart from the
 * table, a check with stat and access explains why the helper at a given path cannot be used.
 */
#include "helper_status.h"

#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

const StatusMeaning *status_meaning(int status)
{
    for (const StatusMeaning &meaning : STATUS_MEANINGS)
        if (meaning.status == status)
            return &meaning;
    return nullptr;
}

// Should a status have several rows, this finds the first whose stage mask includes the given
// stage, while the one-argument form stops at the first row of that status.
const StatusMeaning *status_meaning(int status, Stage stage)
{
    for (const StatusMeaning &meaning : STATUS_MEANINGS)
        if (meaning.status == status && (meaning.stages & stage_bit(stage)) != 0)
            return &meaning;
    return nullptr;
}

// Gives nullptr for a plain errno, so callers must test the result before printing it.
const char *status_name(int status)
{
    const StatusMeaning *meaning = status_meaning(status);
    return meaning != nullptr ? meaning->name : nullptr;
}

const char *stage_name(Stage stage)
{
    switch (stage) {
    case Stage::unprivileged_port:
        return "unprivileged_port";
    case Stage::directory:
        return "directory";
    case Stage::port_entry:
        return "port_entry";
    case Stage::address_entry:
        return "address_entry";
    case Stage::rule_file:
        return "rule_file";
    case Stage::rule_read:
        return "rule_read";
    case Stage::rule_line:
        return "rule_line";
    case Stage::rule_end:
        return "rule_end";
    case Stage::mapped:
        return "mapped";
    case Stage::ipv4_half:
        return "ipv4_half";
    }
    return "?";
}

int errno_for_helper_status(int status)
{
    const StatusMeaning *meaning = status_meaning(status);
    return meaning != nullptr ? meaning->bind_errno : status;
}

const char *status_words_for_user(int status)
{
    const StatusMeaning *meaning = status_meaning(status);
    return meaning != nullptr ? meaning->for_user : strerror(status);
}

const char *status_words_for_root(int status)
{
    const StatusMeaning *meaning = status_meaning(status);
    return meaning != nullptr ? meaning->for_root : strerror(status);
}

bool is_policy_refusal(int status)
{
    // A status without a row is a plain errno, so it counts as a failure and not as a refusal.
    return status != STATUS_GRANTED && status != STATUS_BAD_USAGE && status_meaning(status) != nullptr;
}

unsigned long written_length(int n, unsigned long size)
{
    if (n < 0 || size == 0)
        return 0;
    // snprintf returns the length it wanted: 120 with a size of 100 means that 99 characters were
    // stored.
    return static_cast<unsigned long>(n) < size ? static_cast<unsigned long>(n) : size - 1;
}

unsigned long format_bind_refusal(char *text, unsigned long size, int status)
{
    const StatusMeaning *meaning = status_meaning(status);
    int n;
    // The same number can also be an errno from bind, so the message gives both readings.
    if (meaning != nullptr && meaning->also_from_bind)
        n = snprintf(text, size, "%s, or the bind itself failed: %s", meaning->for_user, strerror(status));
    else
        n = snprintf(text, size, "%s", status_words_for_user(status));
    return written_length(n, size);
}

// Returns false, with text left unwritten, when no check finds a problem.
bool describe_helper_problem(const char *path, char *text, unsigned long size)
{
    struct stat st {};
    int n;
    if (stat(path, &st) != 0)
        n = snprintf(text, size, "the helper %s is missing (%s): install vavudazuvar as root", path, strerror(errno));
    else if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0 || !S_ISREG(st.st_mode))
        n = snprintf(text, size,
                     "the helper %s is not set-user-ID root: as root, run chown root:root %s && chmod 4755 %s", path,
                     path, path);
    else if (access(path, X_OK) != 0)
        n = snprintf(text, size, "the helper %s is not executable for you (%s): as root, run chmod 4755 %s", path,
                     strerror(errno), path);
    else
        return false;
    (void)written_length(n, size);
    return true;
}
