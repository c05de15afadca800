// The helper's decision for a user and a request, worked out step by step, for people. Uses the
// helper's own entry names and rule-line parsing; execute permission is tested as the user.
#pragma once

#include "judge.h"
#include "requests.h"
#include "rule_file.h"

#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct Account {
    std::string name;  // empty when the user ID has no account
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// A user name or a numeric user ID (plain decimal digits, below 4294967295), with the account's
// groups. False with `*why` when it is neither.
bool find_account(const std::string &who, Account *account, std::string *why);

// The account of a user ID, by the ID alone: a name made of digits is never taken for it.
Account account_of_uid(uid_t uid);

// "tester (uid 4242; groups 4242 tester, 5000 staff)".
std::string describe_account(const Account &account);

// The status of an explanation that could not be completed: the rule file was not read.
constexpr int UNDECIDED = -1;

// One step as explain wrote it down, for those who read it by program.
struct ExplainedStep {
    Stage stage;
    int family;        // of the policy consulted: AF_INET or AF_INET6
    std::string name;  // the entry or rule file; "" where there is none
    unsigned line;     // the rule line that covered the request; 0 when none did
    int error;         // 0 when the step granted or passed, otherwise its errno (ENOENT: absent)
};

struct Explanation {
    int status;   // what the helper ends with: 0 when it would bind; UNDECIDED
    Stage stage;  // the step that decided
    std::vector<std::string> steps;
    std::vector<ExplainedStep> step_info;  // beside each of `steps`
    std::vector<std::string> grants;       // what granted: "byport/80", "byuid/1000 line 3"
    std::string refusal;                   // why it was refused, where the status alone would
                                           // name the wrong thing; "" otherwise
};

// As the helper judges `request` for `account`, with the permission directory `dir`, by the
// helper's own judgement: the same stages in the same order, entries tested as the user. A
// request for `::` is judged by both halves, as the helper judges it. Must run as root, or as
// the account's own user, whose entries are then tested as this process is.
Explanation explain(const Account &account, const Request &request, const std::string &dir);

// What explain reads of the system for one account and directory, kept from one call to the
// next, so that judging many requests in one run (ports, with thousands of sockets) reads each
// thing once: one run sees one policy, as the entry tests' answers are kept too.
struct PolicyReading {
    bool port_start_read = false;
    int port_start_error = 0;
    unsigned port_start = 0;
    bool entered_known = false;
    int entered = 0;
    std::map<std::string, RuleFile> rule_files;  // by name, as read
    std::map<std::string, std::string> trust;    // by name, who besides root can change it
};

// How much of the judgement explain writes out in words.
enum class ExplainWords {
    every_step,  // each step, in `steps` and `step_info` alike
    verdict,     // only what the verdict's words and the grants need: `steps` holds the step that
                 // refused, alone, and `step_info` the steps that granted or refused
};

// The same, reading through `reading`, which must be used for one account and directory only.
// Judging thousands of sockets, ports asks for the verdict's words alone: the words of every
// step would be most of its work, and it prints none of them.
Explanation explain(const Account &account, const Request &request, const std::string &dir, PolicyReading *reading,
                    ExplainWords words = ExplainWords::every_step);

// The verdict's last line: "granted", "refused: REASON (status N)", or "undecided: REASON".
std::string verdict_text(int status);

// The same for an explanation, whose stage tells the meanings of a status apart: 2 is a rule
// file's end without a covering line, or a permission directory that is missing.
std::string verdict_text(const Explanation &explanation);

// What the policy says now, in a few words, for a bind that was already made: "granted by
// byport/80", "granted by byuid/1000 line 3" (each grant, for both halves of `::`), "refused
// now: " with the step that refused, or "undecided: ...".
std::string standing_text(const Explanation &explanation);

// The entries that decide for a user before the rule file is read, and refuse: what keeps a rule
// line from granting what it says.
struct Shadowing {
    std::vector<std::string> by;  // "byport/80", "byaddr/127.0.0.1:80", or a directory on the way
                                  // that the user cannot search: "/etc/brindlet/byport"
    bool whole = false;           // no bind that the line covers is left for it to grant
};

// What shadows the rule line `piece` (a line or piece of a rule file, as the helper reads it) for
// `account`: every port entry of its privileged ports and every address entry inside its prefix
// and ports that the helper consults first and that refuses the user, tested as the user. True
// with `*shadowing` filled (empty when nothing shadows it, or the line grants nothing anyway);
// false with `*why` when the entries could not be tested. Must run as root, or as the account's
// own user.
bool shadowing_of(const Account &account, const std::string &dir, const std::string &piece, Shadowing *shadowing,
                  std::string *why);

// "refused first by byport/80, which the helper consults before the rule file": what list and
// lint say of a shadowed line.
std::string shadowing_words(const Shadowing &shadowing);

// The directory on the way to the entry `name` (within `dir`) that `account` cannot search:
// `dir` itself or its subdirectory; "" when both may be searched.
std::string unsearchable_directory(const Account &account, const std::string &dir, const std::string &name);

// Who besides root can change the rule file `shown` ("byuid/1000") of user `uid`, described by
// `st`, in the words every tool uses; "" when root alone can.
std::string rule_file_trust(const std::string &shown, unsigned long uid, const struct stat &st);
