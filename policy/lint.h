// Everything that makes a permission directory behave other than its author meant: the walk of
// the directory, which judges its lines and names by lint_checks.h.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// Whom an entry's execute bits admit, as the kernel applies them (the owner by the owner bits,
// the group's members by the group bits, the rest by the other bits), in words: "everyone",
// "everyone but the members of group staff", "group staff", "user alice" (joined by commas), or
// "" for no one. Root needs no entry, so the bits of an owner that is root say nothing.
std::string who_may_execute(const struct stat &st);

// Whether the file at `path`, through any link, carries an access control list: access() then
// judges by its entries, and the group bits are only their mask, so the mode says not whom the
// file admits.
bool has_access_list(const std::string &path);

// What list says of whom such an entry admits.
constexpr const char *ADMITTED_BY_ACCESS_LIST = "whom its access control list admits (explain tells)";

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string &dir);

// One finding, for programs: where, what kind of problem, and the words.
struct LintFinding {
    std::string path;
    unsigned line;      // of a rule file, from 1; 0 for a finding about a whole file or directory
    const char *kind;   // "not_a_rule", "never_grants", "long_line", "never_matches", "not_root_owned",
                        // "writable", "not_searchable", "link", "missing", "not_directory",
                        // "not_plain_file", "not_executable", "unreadable", "edit_lock",
                        // "access_control_list", "shadowed",
                        // "group_shut_out", "stray"
    std::string words;  // what is wrong, as the line after "PATH[:LINE]: " says it
};

struct LintReport {
    std::vector<std::string> findings;  // each "PATH[:LINE]: what is wrong"
    std::vector<LintFinding> items;     // the same findings, beside them
    unsigned entries;                   // port and address entries
    unsigned rule_files;
};

LintReport lint_policy(const std::string &dir);
