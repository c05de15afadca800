#include "permission_directory.h"

#include "outcome.h"
#include "user_rules.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

char working_buffer[WORKING_BUFFER_SIZE];

void enter_permission_directory()
{
    if (chdir(PERMISSION_DIRECTORY) != 0)
        report_failure("chdir " PERMISSION_DIRECTORY);
}

bool entry_grants(const char *name)
{
    // access judges by the real IDs: the entry's execute bit and the search permission of
    // the directories on the way are the invoking user's, not the helper's.
    if (access(name, X_OK) == 0)
        return true;
    if (errno != ENOENT)
        finish_with(static_cast<unsigned>(errno));
    return false;
}

FILE *open_user_rules()
{
    format_rule_file(working_buffer, WORKING_BUFFER_FILL, static_cast<unsigned long>(getuid()));
    FILE *file = fopen(working_buffer, "r");
    if (file == nullptr) {
        if (errno == ENOENT)
            finish_with(1);
        finish_with(static_cast<unsigned>(errno));
    }
    return file;
}

void consult_permission_directory(const BindRequest &request)
{
    enter_permission_directory();

    format_port_entry(working_buffer, WORKING_BUFFER_FILL, request.host_port);
    if (entry_grants(working_buffer))
        bind_and_finish();

    format_address_entry(working_buffer, WORKING_BUFFER_FILL, request.net_addr, request.host_port);
    if (entry_grants(working_buffer))
        bind_and_finish();

    scan_user_rules(open_user_rules(), request);
}
