// The judgement's access to the system, for the set-user-ID helpers: the permission directory
// entered with the helper's privileges, entries tested by the real user (access judges by the
// real IDs), the rule file opened with the helper's privileges.
#pragma once

#include "judge.h"

const PolicyAccess &system_access();
