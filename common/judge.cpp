/*
 * Opens rule files without opening a device or FIFO found under their name, and looks in them for
 * a rule that covers a query. open_rule_file narrows open_for_reading to what the judgement in
 * judge.h needs; scan_rules then draws pieces from a reader and asks piece_covers about each until
 * one matches, the input ends or a read fails.
 */
#include "judge.h"

#include "descriptor.h"

#include "entry_names.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

int open_for_reading(int dirfd, const char *name, int flags, int *fd, struct stat *st)
{
    *fd = -1;
    *st = {};
    // path_fd has to stay open until the reopening below, since the /proc path leads through it.
    const Descriptor path_fd(openat(dirfd, name, O_PATH | O_CLOEXEC | flags));
    if (!path_fd)
        return errno;
    int error = 0;
    if (fstat(path_fd.get(), st) != 0) {
        error = errno;
        // A mode of 0 tells open_rule_file that nothing is known of the file, so the failure is
        // not taken for a refused kind.
        st->st_mode = 0;
    } else if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        error = EINVAL;
    } else {
        // The descriptor's own entry in /proc reopens exactly the file that was looked at.
        char self[32];
        (void)snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd.get());
        *fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        error = *fd < 0 ? errno : 0;
        // Without /proc (ENOENT: the file itself is there, held by path_fd) the name is opened
        // again; a file put in its place meanwhile is opened then, but never read.
        if (error == ENOENT) {
            *fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
            struct stat now {};
            // The errno of the open comes first, then that of fstat; the device and inode are
            // compared only when both succeeded.
            error = *fd < 0 ? errno : fstat(*fd, &now) != 0 ? errno : 0;
            if (*fd >= 0 && error == 0 && (now.st_dev != st->st_dev || now.st_ino != st->st_ino))
                error = EINVAL;
            // Callers get either 0 with an open descriptor or an errno with `*fd` at -1, so they
            // have nothing to close after a failure.
            if (error != 0 && *fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    return error;
}

int open_rule_file(int dirfd, const char *name, int *fd, bool *refused)
{
    struct stat st {};
    // Flags of 0 let a symbolic link be followed. A missing file leaves st_mode 0 and `*refused`
    // false; a FIFO gives EINVAL and true, which Run::rules reports as Stage::rule_read instead of
    // Stage::rule_file.
    const int error = open_for_reading(dirfd, name, 0, fd, &st);
    *refused = error != 0 && st.st_mode != 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    return error;
}

bool piece_covers(const char *piece, const RuleQuery &query)
{
    // A piece that the parser for the query's family does not accept covers nothing, and the scan
    // goes on to the next.
    if (query.family == AF_INET) {
        AddressRule rule{};
        return parse_rule_line(piece, &rule) && rule_matches(rule, query.four);
    }
    AddressRule6 rule{};
    return parse_rule6_line(piece, &rule) && rule6_matches(rule, query.address6, query.host_port);
}

int scan_rules(PieceReader *reader, const RuleQuery &query, char piece[WORKING_BUFFER_SIZE], unsigned *line)
{
    *line = 0;
    for (;;) {
        bool got = false;
        // A read error ends the scan at once, with `*line` still 0, so Run::rules refuses with
        // that errno.
        if (const int error = next_piece(reader, piece, &got); error != 0)
            return error;
        if (!got)
            return 0;
        if (piece_covers(piece, query)) {
            *line = reader->line;
            return 0;
        }
    }
}
