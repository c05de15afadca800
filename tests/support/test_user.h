// The ordinary user of the tests, whose account exists only in the sandbox's /etc, and the one
// way to become it. Header-only and free of the test framework, so that the programs that the
// tests run inside the sandbox take on the user exactly as the tests do.
#pragma once

#include <cstddef>
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

namespace test_user {

constexpr uid_t USER_ID = 4242;
constexpr gid_t USER_GROUP = 4242;
constexpr gid_t STAFF_GROUP = 5000;  // a supplementary group of the user's, where a test says so

// Takes on `groups`, the group and the user, for good: for a process about to act as them. False
// when any step fails.
inline bool become(uid_t uid, gid_t gid, const gid_t *groups, size_t count)
{
    return setgroups(count, groups) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

}  // namespace test_user
