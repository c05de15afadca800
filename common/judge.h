// The order of the checks: how the permission directory judges one request, written once. The
// helpers run it on the system calls themselves and then bind; the tools run it with their own
// ways of testing entries and reading rule files, to explain what the helper decides.
// Plain functions and structs, no heap, no output.
#pragma once

#include "bind_request.h"
#include "pieces.h"
#include "protocol.h"

#include <cstdint>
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

// What the judgement asks of the system, in the order it asks. Names are relative to the
// permission directory.
struct PolicyAccess {
    void *context;
    int (*enter_directory)(void *context);               // 0 or errno
    int (*test_entry)(void *context, const char *name);  // execute permission for the user: 0 or errno
    unsigned long (*user_id)(void *context);             // whose rule file
    // Opens the rule file: a descriptor, or -errno. `*unreadable` is set to an errno when the file
    // is there but must not be read (see open_rule_file); that decides, whatever the descriptor.
    int (*open_rules)(void *context, const char *name, int *unreadable);
    ByteSource (*rule_source)(void *context, int fd);
    void (*close_rules)(void *context, int fd);         // may be null: the helper's end closes it
    void (*note)(void *context, const StepNote &step);  // may be null
};

// Opens `name` relative to `dirfd` for reading, but only when it is a regular file or a
// directory: it is looked at first through an O_PATH descriptor, which opens no device and waits
// on no FIFO, and what is found is then opened through that descriptor itself, so that nothing
// swapped in between is opened instead. `flags` may hold O_NOFOLLOW, which finds a symbolic
// link itself. Returns the descriptor, or -errno; `*st` describes what was found (st_mode 0
// when nothing was), so that -EINVAL with another kind of file in `*st` tells what was refused.
int open_for_reading(int dirfd, const char *name, int flags, struct stat *st);

// Opens a rule file relative to `dirfd` as the helper does (open_for_reading), and refuses to
// read anything that is neither a regular file nor a directory (EINVAL in `*unreadable`, for a
// FIFO, a device or a socket, none of which is opened); a directory opens and fails on its first
// read.
int open_rule_file(int dirfd, const char *name, int *unreadable);

// Judges the request, IPv4 or IPv6 (an IPv4-mapped address as its IPv4 request; `::` by both
// halves, whatever the socket's IPV6_V6ONLY says, since the caller can change that until the
// bind). Stops at the first step that decides.
Verdict judge_request(const BindRequest &request, const PolicyAccess &access);
Verdict judge_request6(const BindRequest6 &request, const PolicyAccess &access);

// Which rule lines judge a request, and the request they judge.
struct RuleQuery {
    int family;  // AF_INET: IPv4 lines; AF_INET6: IPv6 lines
    BindRequest four;
    uint8_t address6[16];
    uint16_t host_port;
};

// True when the piece is a rule of the query's family that covers it.
bool piece_covers(const char *piece, const RuleQuery &query);

struct RuleScan {
    int status;     // STATUS_GRANTED, STATUS_NOT_COVERED, or the read errno
    unsigned line;  // the granting piece's line
};

// Reads pieces until one covers the query; the granting piece stays in `piece`.
RuleScan scan_rules(PieceReader *reader, const RuleQuery &query, char piece[WORKING_BUFFER_SIZE]);
