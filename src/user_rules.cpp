#include "user_rules.h"

#include "outcome.h"
#include "permission_directory.h"
#include "rule_line.h"

void scan_user_rules(FILE *file, const BindRequest &request)
{
    // A line longer than the buffer arrives in several pieces; each is judged as a line.
    while (fgets(working_buffer, WORKING_BUFFER_FILL, file) != nullptr) {
        AddressRule rule{};
        if (parse_rule_line(working_buffer, &rule) && rule_matches(rule, request))
            bind_and_finish();
    }
    if (ferror(file))
        report_failure("read per-uid file");
    finish_with(2);
}
