// Everything that makes a permission directory behave other than its author meant.
#pragma once

#include "rule_line.h"

#include <string>
#include <sys/stat.h>
#include <vector>

// What is wrong with one line of a rule file, in words; "" when it is a rule that can grant or
// plain commentary. A line is taken for an attempted rule when its first non-blank character is
// a digit, a sign or '['.
std::string lint_rule_line(const std::string &line);

// Why the piece is no rule, in words, from the parser's account of it.
std::string describe_syntax(const std::string &piece, const RuleSyntax &syntax);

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
