// The order of the checks: how the permission directory judges one request, written once. The
// helpers run it on the system calls themselves and then bind; the tools run it with their own
// ways of testing entries and reading rule files, to explain what the helper decides.
// Plain functions and structs, no heap, no output.
#pragma once

#include "bind_request.h"
#include "entry_names.h"
#include "pieces.h"
#include "protocol.h"
#include "rule_line.h"

#include <cerrno>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

// Which step of the judgement decided, or (for the last two) was taken.
enum class Stage : uint8_t {
    unprivileged_port,  // the port needs no privilege: nothing consulted
    directory,          // entering the permission directory failed
    port_entry,
    address_entry,
    rule_file,  // opening the user's rule file failed, or there is none
    rule_read,  // reading the rule file failed
    rule_line,  // a line of the rule file covered the request
    rule_end,   // the rule file ended and no line covered the request
    mapped,     // noted only: an IPv4-mapped address, judged as its IPv4 request
    ipv4_half,  // noted only: the IPv6 half of `::` granted, the IPv4 half comes next
};

struct Verdict {
    int status;     // what the helper ends with, STATUS_GRANTED when it binds
    Stage stage;    // which step decided
    int family;     // AF_INET when IPv4 policy decided (an IPv4 request, a mapped one, the IPv4 half of ::)
    unsigned line;  // the rule-file line that granted; 0 when no line did
};

// One step as it was taken, for those who explain the judgement.
struct StepNote {
    Stage stage;
    int family;         // of the policy consulted, as in Verdict
    const char *name;   // the entry or rule file; nullptr where there is none
    int error;          // 0 when the step granted (or entered), otherwise its errno; ENOENT: absent
    const char *piece;  // for rule_line: the piece that covered the request
    unsigned line;      // for rule_line: its line
};

// What the judgement asks of the system, in the order it asks, through an access of any type
// with these members (names relative to the permission directory). Each that can fail answers 0
// or an errno. The helpers' access is a plain struct of system calls; the tools bring their own
// ways of testing entries and reading rule files. Deriving from PolicyAccessDefaults gives the
// two members that may do nothing.
//   enter_directory()            the permission directory entered
//   test_entry(name)             execute permission for the user
//   user_id()                    whose rule file
//   open_rules(name, &fd, &refused)
//                                the rule file opened into `fd`; on a failure, `refused` says
//                                whether the file is there but must not be read (see
//                                open_rule_file), which the errno then stands for
//   rule_source(fd)              where its bytes come from
//   close_rules(fd)              the end of the helper closes it
//   note(step)                   each step as it is taken
template <class A>
concept PolicyAccess = requires(A a, const char *name, int *fd, bool *refused, const StepNote &step)
{
    {
        a.enter_directory()
        } -> std::same_as<int>;
    {
        a.test_entry(name)
        } -> std::same_as<int>;
    {
        a.user_id()
        } -> std::same_as<unsigned long>;
    {
        a.open_rules(name, fd, refused)
        } -> std::same_as<int>;
    {
        a.rule_source(*fd)
        } -> std::same_as<ByteSource>;
    a.close_rules(*fd);
    a.note(step);
};

struct PolicyAccessDefaults {
    void close_rules(int) {}
    void note(const StepNote &) {}
};

// Opens `name` relative to `dirfd` for reading into `*fd`, but only when it is a regular file or
// a directory: it is looked at first through an O_PATH descriptor, which opens no device and
// waits on no FIFO, and what is found is then opened through that descriptor itself, so that
// nothing swapped in between is opened instead. `flags` may hold O_NOFOLLOW, which finds a
// symbolic link itself. Returns 0 or the errno; `*st` describes what was found (st_mode 0 when
// nothing was), so that EINVAL with another kind of file in `*st` tells what was refused.
int open_for_reading(int dirfd, const char *name, int flags, int *fd, struct stat *st);

// Opens a rule file relative to `dirfd` as the helper does (open_for_reading), and refuses to
// read anything that is neither a regular file nor a directory (EINVAL with `*refused`, for a
// FIFO, a device or a socket, none of which is opened); a directory opens and fails on its first
// read. Returns 0 or the errno.
int open_rule_file(int dirfd, const char *name, int *fd, bool *refused);

// Which rule lines judge a request, and the request they judge.
struct RuleQuery {
    int family;  // AF_INET: IPv4 lines; AF_INET6: IPv6 lines
    BindRequest four;
    uint8_t address6[16];
    uint16_t host_port;
};

// True when the piece is a rule of the query's family that covers it.
bool piece_covers(const char *piece, const RuleQuery &query);

// Reads pieces until one covers the query: `*line` is the granting piece's line, which stays
// in `piece`, or 0 where no piece covers it (lines count from 1). Returns 0, or the errno that
// reading failed with.
int scan_rules(PieceReader *reader, const RuleQuery &query, char piece[WORKING_BUFFER_SIZE], unsigned *line);

namespace judgement {

// One run of the judgement: the request's family and the access to the system.
template <PolicyAccess Access> struct Run {
    Access &access;
    int family;

    void note(Stage stage, int step_family, const char *name, int error, const char *piece = nullptr,
              unsigned line = 0) const
    {
        access.note(StepNote{stage, step_family, name, error, piece, line});
    }

    // Entering the directory: true when it is entered, otherwise the verdict in `*out`.
    bool enter(Verdict *out) const
    {
        const int error = access.enter_directory();
        note(Stage::directory, family, nullptr, error);
        if (error == 0)
            return true;
        *out = {error, Stage::directory, family, 0};
        return false;
    }

    // An entry: true when it decided (granted, or refused with its errno), false when absent.
    bool entry(Stage stage, int step_family, const char *name, Verdict *out) const
    {
        const int error = access.test_entry(name);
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
        format_rule_file(name, WORKING_BUFFER_FILL, access.user_id());
        int fd = -1;
        bool refused = false;
        if (const int error = access.open_rules(name, &fd, &refused); error != 0) {
            if (refused) {
                note(Stage::rule_read, query.family, name, error);
                return {error, Stage::rule_read, query.family, 0};
            }
            note(Stage::rule_file, query.family, name, error);
            return {error == ENOENT ? STATUS_NO_RULE_FILE : error, Stage::rule_file, query.family, 0};
        }
        Verdict out{};
        PieceReader reader;
        start_pieces(&reader, access.rule_source(fd));
        char piece[WORKING_BUFFER_SIZE];
        unsigned line = 0;
        if (const int error = scan_rules(&reader, query, piece, &line); error != 0) {
            note(Stage::rule_read, query.family, name, error);
            out = {error, Stage::rule_read, query.family, 0};
        } else if (line != 0) {
            note(Stage::rule_line, query.family, name, 0, piece, line);
            out = {STATUS_GRANTED, Stage::rule_line, query.family, line};
        } else {
            note(Stage::rule_end, query.family, name, ENOENT);
            out = {STATUS_NOT_COVERED, Stage::rule_end, query.family, 0};
        }
        access.close_rules(fd);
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

inline bool is_unspecified(const uint8_t address[16])
{
    static const uint8_t zero[16] = {};
    return memcmp(address, zero, sizeof zero) == 0;
}

}  // namespace judgement

// Judges the request, IPv4 or IPv6 (an IPv4-mapped address as its IPv4 request; `::` by both
// halves, whatever the socket's IPV6_V6ONLY says, since the caller can change that until the
// bind). Stops at the first step that decides.

template <PolicyAccess Access> Verdict judge_request(const BindRequest &request, Access &access)
{
    const judgement::Run<Access> run{access, AF_INET};
    Verdict out{};
    if (run.port_decides(request.host_port, &out))
        return out;
    return run.ipv4_after_port(request);
}

template <PolicyAccess Access> Verdict judge_request6(const BindRequest6 &request, Access &access)
{
    const judgement::Run<Access> run{access, AF_INET6};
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
    if (out.status != STATUS_GRANTED || !judgement::is_unspecified(request.address))
        return out;

    // `::` takes the IPv4 wildcard too on a socket that is not IPv6-only, and whether it is can
    // change until the bind: the IPv4 half must be granted as well, always.
    run.note(Stage::ipv4_half, AF_INET, nullptr, 0);
    return run.ipv4_after_port(four);
}
