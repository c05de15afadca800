/*
 * Reads the wish for bind reports from two environment variables, hands it on through the same
 * two, and words the line for one bind. The environment is the only state the first two functions
 * share: passing a setting down ends by reading it back. Formatting looks at no setting, so a
 * caller has to decide first whether the line is wanted.
 */
#include "report.h"

#include "helper_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

BindReport bind_report_from_environment()
{
    const char *verbose = getenv("VAVUDAZUVAR_VERBOSE");
    if (verbose != nullptr && strcmp(verbose, "1") == 0)
        return BindReport::EVERY_BIND;
    const char *report = getenv("VAVUDAZUVAR_REPORT");
    return report != nullptr && strcmp(report, "refusals") == 0 ? BindReport::REFUSALS : BindReport::NONE;
}

BindReport pass_bind_report_down(BindReport report)
{
    if (report == BindReport::NONE) {
        unsetenv("VAVUDAZUVAR_VERBOSE");
        unsetenv("VAVUDAZUVAR_REPORT");
        return BindReport::NONE;
    }
    if (report == BindReport::EVERY_BIND)
        setenv("VAVUDAZUVAR_VERBOSE", "1", 1);
    setenv("VAVUDAZUVAR_REPORT", "refusals", 0);
    // Read back, since inherited values count: a VAVUDAZUVAR_VERBOSE=1 already there turns
    // REFUSALS into EVERY_BIND.
    return bind_report_from_environment();
}

unsigned long format_bind_line(char *line, unsigned long size, const BindAddress &address, const char *path, int status)
{
    char text[ADDRESS_TEXT_SIZE];
    format_address_text(address, text);
    const unsigned port = address.port;
    char problem[600];  // the library may run on a thread's smallest stack
    int n;
    if (status == STATUS_GRANTED)
        n = snprintf(line, size, "vavudazuvar: %s:%u granted\n", text, port);
    else if (describe_helper_problem(path, problem, sizeof problem))
        n = snprintf(line, size, "vavudazuvar: %s:%u refused: %s\n", text, port, problem);
    else if (status < 0)
        n = snprintf(line, size, "vavudazuvar: %s:%u refused: the helper %s could not run\n", text, port, path);
    else {
        char reason[300];
        (void)format_bind_refusal(reason, sizeof reason, status);
        n = snprintf(line, size, "vavudazuvar: %s:%u %s: %s (helper status %d)\n", text, port,
                     is_policy_refusal(status) ? "refused" : "failed", reason, status);
    }
    const unsigned long length = written_length(n, size);
    // On an exact fit this replaces a newline with a newline. With size 64 and length 63, line[62]
    // is written and the terminator in line[63] stays.
    if (length > 0 && length == size - 1)
        line[length - 1] = '\n';  // cut short, still one line
    return length;
}
