// The judgement's access to the system, for the set-user-ID helpers: the permission directory
// entered with the helper's privileges, entries tested by the real user (access judges by the
// real IDs), the rule file opened with the helper's privileges and never closed: the end of the
// run releases it.
#pragma once

#include "judge.h"

struct SystemAccess : PolicyAccessDefaults {
    int enter_directory();
    int test_entry(const char *name);
    unsigned long user_id();
    int open_rules(const char *name, int *fd, bool *refused);
    ByteSource rule_source(int fd);
};
