// What `brindlet-policy list` shows: who may bind what, as the helper judges it. Only the
// entries and rule files that the helper looks up are shown; lint names the others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lines that a rule file's content gives, piece by piece as the helper judges it: each rule
// as what it lets `owner` bind, and each line meant as a rule that covers nothing as such, in
// lint's words. `shown` names the file ("byuid/4242"); commentary gives nothing.
std::vector<std::string> rule_file_listing(std::string_view shown, std::string_view owner, std::string_view content);

// Prints the listing of the permission directory `dir`: every port and address entry with whom
// its execute bits admit, then the rule files; only the rule file of `uid` when `only_user`.
// Returns 0, or 1 when a rule file could not be read.
int list_policy(const std::string &dir, bool only_user, unsigned long uid);
