// What lint says about the text of a policy: rule lines and the names of entries and rule
// files, judged as the helper reads them. Pure: nothing here looks at the filesystem.
#pragma once

#include "rule_line.h"

#include <string>
#include <string_view>
#include <vector>

// What is wrong with one line of a rule file, in words; "" when it is a rule that can grant or
// plain commentary. A line is taken for an attempted rule when its first non-blank character is
// a digit, a sign or '['.
std::string lint_rule_line(std::string_view line);

// Why the piece is no rule, in words, from the parser's account of it.
std::string describe_syntax(std::string_view piece, const RuleSyntax &syntax);

struct LineFinding {
    unsigned line;  // counting from 1
    std::string what;
    const char *kind;  // "not_a_rule", "never_grants" or "long_line"
};

// Every finding about the lines of a rule file's content: each line as lint_rule_line judges it,
// and each line too long to reach the helper in one piece.
std::vector<LineFinding> lint_rule_lines(std::string_view content);

// Why an entry or rule file of this name is never looked up, in words; "" when the helper looks
// it up. `name` is within byport/, byaddr/ or byuid/.
std::string port_entry_finding(std::string_view name);
std::string address_entry_finding(std::string_view name);
std::string rule_file_finding(std::string_view name);

// `text` for a terminal, with every byte that a terminal could act on (controls, and everything
// outside ASCII) written as \xHH, and so the backslash too: names in the directory and the names
// processes give themselves are whatever their makers chose, and an escape sequence in one must
// not rewrite what the tools printed.
std::string printable(std::string_view text);
