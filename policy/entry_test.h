// Entries tested as a user: access(name, X_OK) as the helper makes it, from inside the
// permission directory with the user's real IDs, so that the kernel itself judges the bits, the
// groups and any access control list.
#pragma once

#include "decision.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

// Names looked up as they come, without a string made for each question.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// 0 or the errno of access(name, X_OK) by `account` inside `dir`. One child process is kept for
// each account and directory, and asked again for every later name, so that judging many binds
// costs a fork for each user rather than for each test. Run as root, or as the account's own
// user, whose tests are then made as this process is, since it cannot take on IDs.
int access_as(const Account &account, const std::string &dir, const char *name);

// The names in `dir`/`sub` as `account`'s tests found them, by which access_as answers every other
// name there ENOENT without asking (the directory read once, and searchable by the user): so a
// caller that can tell that a name is none of these knows its answer without making the name.
// nullptr where access_as may answer a name there otherwise: the directory cannot be read, or
// the user may not search it.
const std::unordered_set<std::string> *names_absent_unless_listed(const Account &account, const std::string &dir,
                                                                  const std::string &sub);

// Tests each of `names` for `account` inside `dir` in as few exchanges with its child as they
// fit, so that access_as answers them from what it said: judging many binds of one user then
// costs a round trip for the lot rather than for each name. What cannot be asked so is asked
// again, one name at a time, by access_as.
void test_entries_as(const Account &account, const std::string &dir, const NameSet &names);
