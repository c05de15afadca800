// What `brindlet-policy list` shows: who may bind what, as the helper judges it. Only the
// entries and rule files that the helper looks up are shown; lint names the others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// A port or address entry that the helper looks up.
struct ListedEntry {
    std::string name;  // "byport/80", "byaddr/127.0.0.1:80"
    int error;         // of stat, 0 when `st` holds it
    struct stat st;
    std::string admits;  // whom its execute bits admit (who_may_execute), "" for no one
};

// One piece of a rule file, as the helper judges it: a rule, or a line meant as one that
// covers nothing.
struct ListedRule {
    std::string file;  // "byuid/4242"
    unsigned long uid;
    std::string user;  // the account's name, or the ID
    unsigned line;
    std::string problem;  // lint's words for a line that covers nothing; "" for a rule
    std::string words;    // for a rule: what it lets the user bind, "127.0.0.1/32 port 80"
    int family;           // for a rule: AF_INET or AF_INET6
    uint8_t address[16];  // for a rule: the address, network order, IPv4 in the first four bytes
    unsigned prefix_len, first_port, last_port;
    std::vector<std::string> shadowed_by;  // for a rule: the entries that refuse the user first
    bool wholly_shadowed;                  // they leave the rule nothing to grant
    std::string piece;                     // as the helper reads it
};

struct PolicyListing {
    std::vector<ListedEntry> entries;
    std::vector<ListedRule> rules;
    std::vector<std::string> problems;   // rule files not read, in words: "PATH: why"
    std::vector<std::string> untrusted;  // rule files that someone besides root can change, in words
};

// What list shows of the permission directory `dir`: every port and address entry that the
// helper looks up, then the rule files; only the rule file of `uid` when `only_user`.
PolicyListing collect_listing(const std::string &dir, bool only_user, unsigned long uid);

// The pieces of a rule file's content that list shows, for `file` of user `uid` named `user`.
std::vector<ListedRule> listed_rules(std::string_view file, unsigned long uid, std::string_view user,
                                     std::string_view content);

// A listed entry's line: "byport/80  everyone  (0755 root:root)".
std::string entry_listing(const ListedEntry &entry);

// A listed rule's line: "byuid/4242  user tester may bind 127.0.0.1/32 port 80".
std::string rule_listing(const ListedRule &rule);

// The lines that a rule file's content gives, piece by piece as the helper judges it: each rule
// as what it lets `owner` bind, and each line meant as a rule that covers nothing as such, in
// lint's words. `shown` names the file ("byuid/4242"); commentary gives nothing.
std::vector<std::string> rule_file_listing(std::string_view shown, std::string_view owner, std::string_view content);

// Prints the listing of the permission directory `dir`: every port and address entry with whom
// its execute bits admit, then the rule files; only the rule file of `uid` when `only_user`.
// Returns 0, or 1 when a rule file could not be read.
int list_policy(const std::string &dir, bool only_user, unsigned long uid);
