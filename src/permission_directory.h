// The permission directory: port entries, address entries and per-user rule files, consulted
// in that order; the first that exists decides.
#pragma once

#include "entry_names.h"
#include "helper.h"

#include <cstdio>

// Holds first the entry names and then the lines of the rule file.
extern char working_buffer[WORKING_BUFFER_SIZE];

// Ends the run: binds on the first grant, otherwise ends with the refusal's status.
[[noreturn]] void consult_permission_directory(const BindRequest &request);

// Enters the permission directory with the helper's own privileges, or ends with the
// diagnostic and the errno of the failure.
void enter_permission_directory();

// Tests an entry's execute permission for the real user: true when it grants, false when the
// entry is absent; any other failure ends the run with its errno.
bool entry_grants(const char *name);

// Opens the real user's rule file with the helper's own privileges. Ends with status 1 when
// there is none and with the errno of any other failure.
FILE *open_user_rules();
