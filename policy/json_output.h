// The policy tools' answers as JSON documents, for configuration tools to read: one document for
// each run, with the field names that brindlet-policy(8) documents and that stay as they are.
#pragma once

#include "decision.h"
#include "lint.h"
#include "listing.h"
#include "ports.h"
#include "requests.h"
#include "rule_edit.h"

#include <string>
#include <utility>
#include <vector>

// `explain`: the account, and each request with its steps and verdict.
std::string explain_json(const Account &account, const std::vector<std::pair<Request, Explanation>> &judged);

// `ports`: each socket with its owner, holders and the judgement now; the notes on what could
// not be seen.
std::string ports_json(const PortsReport &report);

// `lint`: each finding with its path, line, kind and words, and what was looked at.
std::string lint_json(const std::string &dir, const LintReport &report);

// `list`: the entries with whom they admit, the rule files' rules, and the rule files not read.
std::string list_json(const PolicyListing &listing);

// `grant` and `revoke`: whose rule file (or, with `group`, which group's entries), whether it
// changed, the lines (or entries) added and removed, the notes, and why it was not done ("" when it
// was).
std::string edit_json(const std::string &command, bool group, const EditReport &report, const std::string &error);

// Any command's failure, where its words would go to standard error: {"command", "error"}.
std::string error_json(const std::string &command, const std::string &error);
