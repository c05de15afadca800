#include "judge.h"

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

int open_for_reading(int dirfd, const char *name, int flags, struct stat *st)
{
    *st = {};
    const int path_fd = openat(dirfd, name, O_PATH | O_CLOEXEC | flags);
    if (path_fd < 0)
        return -errno;
    int error = 0;
    int fd = -1;
    if (fstat(path_fd, st) != 0) {
        error = errno;
        st->st_mode = 0;
    } else if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        error = EINVAL;
    } else {
        // The descriptor's own entry in /proc reopens exactly the file that was looked at.
        char self[32];
        (void)snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
        fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            error = errno;
        // Without /proc (ENOENT: the file itself is there, held by path_fd) the name is opened
        // again; a file put in its place meanwhile is opened then, but never read.
        if (fd < 0 && error == ENOENT) {
            fd = openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
            struct stat now {};
            error = fd < 0 ? errno : fstat(fd, &now) != 0 ? errno : 0;
            if (fd >= 0 && error == 0 && (now.st_dev != st->st_dev || now.st_ino != st->st_ino))
                error = EINVAL;
            if (error != 0 && fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    close(path_fd);
    return fd >= 0 ? fd : -error;
}

int open_rule_file(int dirfd, const char *name, int *unreadable)
{
    *unreadable = 0;
    struct stat st {};
    const int fd = open_for_reading(dirfd, name, 0, &st);
    if (fd < 0 && st.st_mode != 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        *unreadable = EINVAL;
    return fd;
}

bool piece_covers(const char *piece, const RuleQuery &query)
{
    if (query.family == AF_INET) {
        AddressRule rule{};
        return parse_rule_line(piece, &rule) && rule_matches(rule, query.four);
    }
    AddressRule6 rule{};
    return parse_rule6_line(piece, &rule) && rule6_matches(rule, query.address6, query.host_port);
}

RuleScan scan_rules(PieceReader *reader, const RuleQuery &query, char piece[WORKING_BUFFER_SIZE])
{
    for (;;) {
        const int got = next_piece(reader, piece);
        if (got < 0)
            return {-got, 0};
        if (got == 0)
            return {STATUS_NOT_COVERED, 0};
        if (piece_covers(piece, query))
            return {STATUS_GRANTED, reader->line};
    }
}

namespace {

// One run of the judgement: the request's family and the access to the system.
struct Run {
    const PolicyAccess &access;
    int family;

    void note(Stage stage, int step_family, const char *name, int error, const char *piece = nullptr,
              unsigned line = 0) const
    {
        if (access.note != nullptr)
            access.note(access.context, StepNote{stage, step_family, name, error, piece, line});
    }

    // Entering the directory: true when it is entered, otherwise the verdict in `*out`.
    bool enter(Verdict *out) const
    {
        const int error = access.enter_directory(access.context);
        note(Stage::directory, family, nullptr, error);
        if (error == 0)
            return true;
        *out = {error, Stage::directory, family, 0};
        return false;
    }

    // An entry: true when it decided (granted, or refused with its errno), false when absent.
    bool entry(Stage stage, int step_family, const char *name, Verdict *out) const
    {
        const int error = access.test_entry(access.context, name);
        note(stage, step_family, name, error);
        if (error == ENOENT)
            return false;
        *out = {error, stage, step_family, 0};
        return true;
    }

    // The user's rule file, judged for the query's lines; always decides.
    Verdict rules(const RuleQuery &query) const
    {
        char name[WORKING_BUFFER_SIZE];
        format_rule_file(name, WORKING_BUFFER_FILL, access.user_id(access.context));
        int unreadable = 0;
        const int fd = access.open_rules(access.context, name, &unreadable);
        if (fd < 0 && unreadable == 0) {
            note(Stage::rule_file, query.family, name, -fd);
            return {-fd == ENOENT ? STATUS_NO_RULE_FILE : -fd, Stage::rule_file, query.family, 0};
        }
        Verdict out{};
        if (unreadable != 0) {
            note(Stage::rule_read, query.family, name, unreadable);
            out = {unreadable, Stage::rule_read, query.family, 0};
        } else {
            PieceReader reader;
            start_pieces(&reader, access.rule_source(access.context, fd));
            char piece[WORKING_BUFFER_SIZE];
            const RuleScan scan = scan_rules(&reader, query, piece);
            if (scan.status == STATUS_GRANTED) {
                note(Stage::rule_line, query.family, name, 0, piece, scan.line);
                out = {STATUS_GRANTED, Stage::rule_line, query.family, scan.line};
            } else if (scan.status == STATUS_NOT_COVERED) {
                note(Stage::rule_end, query.family, name, ENOENT);
                out = {STATUS_NOT_COVERED, Stage::rule_end, query.family, 0};
            } else {
                note(Stage::rule_read, query.family, name, scan.status);
                out = {scan.status, Stage::rule_read, query.family, 0};
            }
        }
        if (access.close_rules != nullptr && fd >= 0)
            access.close_rules(access.context, fd);
        return out;
    }

    // The first steps, the same for both families: a port that needs no privilege, the
    // directory, the port entry. True when one of them decided, with the verdict in `*out`.
    bool port_decides(unsigned host_port, Verdict *out) const
    {
        if (host_port > LAST_PRIVILEGED_PORT) {
            note(Stage::unprivileged_port, family, nullptr, 0);
            *out = {STATUS_NO_PRIVILEGE_NEEDED, Stage::unprivileged_port, family, 0};
            return true;
        }
        if (!enter(out))
            return true;
        char name[WORKING_BUFFER_SIZE];
        // A port entry grants the port on every address of both families, so it decides at once.
        format_port_entry(name, WORKING_BUFFER_FILL, host_port);
        return entry(Stage::port_entry, family, name, out);
    }

    // The IPv4 address entry and rule lines for an IPv4 request, after the port entry.
    Verdict ipv4_after_port(const BindRequest &request) const
    {
        char name[WORKING_BUFFER_SIZE];
        format_address_entry(name, WORKING_BUFFER_FILL, request.net_addr, request.host_port);
        Verdict out{};
        if (entry(Stage::address_entry, AF_INET, name, &out))
            return out;
        RuleQuery query{};
        query.family = AF_INET;
        query.four = request;
        query.host_port = request.host_port;
        return rules(query);
    }
};

bool is_unspecified(const uint8_t address[16])
{
    static const uint8_t zero[16] = {};
    return memcmp(address, zero, sizeof zero) == 0;
}

}  // namespace

Verdict judge_request(const BindRequest &request, const PolicyAccess &access)
{
    const Run run{access, AF_INET};
    Verdict out{};
    if (run.port_decides(request.host_port, &out))
        return out;
    return run.ipv4_after_port(request);
}

Verdict judge_request6(const BindRequest6 &request, const PolicyAccess &access)
{
    const Run run{access, AF_INET6};
    Verdict out{};
    if (run.port_decides(request.host_port, &out))
        return out;
    char name[WORKING_BUFFER_SIZE];

    BindRequest four{0, request.net_port, request.host_port};
    if (is_ipv4_mapped(request.address)) {
        run.note(Stage::mapped, AF_INET, nullptr, 0);
        memcpy(&four.net_addr, request.address + 12, sizeof four.net_addr);
        return run.ipv4_after_port(four);
    }

    format_address6_entry(name, WORKING_BUFFER_FILL, request.address, request.host_port);
    if (!run.entry(Stage::address_entry, AF_INET6, name, &out)) {
        RuleQuery query{};
        query.family = AF_INET6;
        memcpy(query.address6, request.address, sizeof query.address6);
        query.host_port = request.host_port;
        out = run.rules(query);
    }
    if (out.status != STATUS_GRANTED || !is_unspecified(request.address))
        return out;

    // `::` takes the IPv4 wildcard too on a socket that is not IPv6-only, and whether it is can
    // change until the bind: the IPv4 half must be granted as well, always.
    run.note(Stage::ipv4_half, AF_INET, nullptr, 0);
    return run.ipv4_after_port(four);
}
