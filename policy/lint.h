// Everything that makes a permission directory behave other than its author meant: the walk of
// the directory, which judges its lines and names by lint_checks.h.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// Whom an entry's execute bits admit, in words: "everyone", "group staff", "user alice" (joined
// by commas), or "" for no one. Root needs no entry, so the bit of an owner that is root admits
// no one.
std::string who_may_execute(const struct stat &st);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string &dir);

struct LintReport {
    std::vector<std::string> findings;  // each "PATH[:LINE]: what is wrong"
    unsigned entries;                   // port and address entries
    unsigned rule_files;
};

LintReport lint_policy(const std::string &dir);
