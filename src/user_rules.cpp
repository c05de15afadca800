#include "user_rules.h"

#include "outcome.h"
#include "permission_directory.h"
#include "rule_line.h"

bool rule_file_grants(FILE *file, PieceJudge judge, const void *context)
{
    // A line longer than the buffer arrives in several pieces; each is judged as a line.
    while (fgets(working_buffer, WORKING_BUFFER_FILL, file) != nullptr) {
        if (judge(working_buffer, context))
            return true;
    }
    if (ferror(file))
        report_failure("read per-uid file");
    return false;
}

bool piece_covers_ipv4(const char *piece, const void *context)
{
    AddressRule rule{};
    return parse_rule_line(piece, &rule) && rule_matches(rule, *static_cast<const BindRequest *>(context));
}

void scan_user_rules(FILE *file, const BindRequest &request)
{
    if (rule_file_grants(file, piece_covers_ipv4, &request))
        bind_and_finish();
    finish_with(2);
}
