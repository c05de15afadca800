// What is said of the privileged binds: the setting as the environment carries it down from
// brindlet, and the one line for each bind.
#include "helper_call.h"
#include "helper_status.h"
#include "report.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Adds the name to the number for failure messages. When status_name has none for a status, the
// number stands alone, since building a std::string from a null pointer is undefined.
std::string name_of(int status)
{
    const char *name = status_name(status);
    return std::to_string(status) + (name != nullptr ? std::string(" ") + name : "");
}

// nullptr unsets.
void set_variable(const char *name, const char *value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// An unset variable comes back as "(unset)", which keeps it apart from one that is set but empty.
std::string variable(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "(unset)";
}

// The library reads the environment that brindlet sets; the supervisor is handed the same.
TEST(Report, TheEnvironmentSaysWhichBindsAreReported)
{
    // In these rows verbose counts as on for "1", whatever the report variable holds; "0" and
    // "yes" leave the choice to the report variable. The value "refusals" must match exactly: with
    // a trailing blank it gives NONE.
    const struct {
        const char *verbose;  // nullptr: unset
        const char *report;
        BindReport expected;
    } cases[] = {
        {nullptr, nullptr, BindReport::NONE},      {"1", nullptr, BindReport::EVERY_BIND},
        {"1", "refusals", BindReport::EVERY_BIND}, {nullptr, "refusals", BindReport::REFUSALS},
        {"0", "refusals", BindReport::REFUSALS},   {"yes", nullptr, BindReport::NONE},
        {nullptr, "none", BindReport::NONE},       {nullptr, "", BindReport::NONE},
        {nullptr, "refusals ", BindReport::NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.verbose != nullptr ? c.verbose : "(unset)") + ", " +
                     (c.report != nullptr ? c.report : "(unset)"));
        if (c.verbose != nullptr)
            setenv("VAVUDAZUVAR_VERBOSE", c.verbose, 1);
        else
            unsetenv("VAVUDAZUVAR_VERBOSE");
        if (c.report != nullptr)
            setenv("VAVUDAZUVAR_REPORT", c.report, 1);
        else
            unsetenv("VAVUDAZUVAR_REPORT");
        EXPECT_EQ(bind_report_from_environment(), c.expected);
    }
    // The environment belongs to the whole process, so the last row's values would otherwise carry
    // over into the next test.
    unsetenv("VAVUDAZUVAR_VERBOSE");
    unsetenv("VAVUDAZUVAR_REPORT");

    // Under REFUSALS it is not just STATUS_NOT_COVERED that gets a line: an errno value such as
    // EADDRINUSE and the status -1 do too, while STATUS_GRANTED stays silent until EVERY_BIND.
    const struct {
        BindReport report;
        int status;
        bool reported;
    } lines[] = {
        {BindReport::NONE, STATUS_NOT_COVERED, false},
        {BindReport::REFUSALS, STATUS_GRANTED, false},
        {BindReport::REFUSALS, STATUS_NOT_COVERED, true},
        {BindReport::REFUSALS, EADDRINUSE, true},
        {BindReport::REFUSALS, -1, true},
        {BindReport::EVERY_BIND, STATUS_GRANTED, true},
    };
    for (const auto &l : lines)
        EXPECT_EQ(is_reported(l.report, l.status), l.reported)
            << static_cast<int>(l.report) << " " << name_of(l.status);
}

// Builds the address through read_bind_address from a real sockaddr, with the port in network byte
// order, so the formatter is tested on what that reader produces.
BindAddress address_of(int family, const char *text, unsigned port)
{
    sockaddr_in6 six{};
    sockaddr_in four{};
    if (family == AF_INET6) {
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &six.sin6_addr);
    } else {
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &four.sin_addr);
    }
    BindAddress address{};
    // A non-fatal check, because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(family == AF_INET6 ? read_bind_address(&six, sizeof six, AF_INET6, &address)
                                 : read_bind_address(&four, sizeof four, AF_INET, &address),
              0);
    return address;
}

TEST(Report, TheLineStaysOneLine)
{
    // The path must not exist: the refused row expects the text for a missing file in its line.
    const std::string missing = "/nonexistent/helper";
    char line[800];
    const struct {
        BindAddress address;
        int status;
        // The size the formatter is told, which may be less than the buffer. With 20, the expected
        // "vavudazuvar: 127.0\n" is 19 characters: the text is cut, but the newline is kept, so a
        // cut line still ends as a line.
        unsigned long size;
        std::string expected;
    } cases[] = {
        {address_of(AF_INET, "127.0.0.1", 80), STATUS_GRANTED, sizeof line, "vavudazuvar: 127.0.0.1:80 granted\n"},
        {address_of(AF_INET6, "::1", 443), STATUS_GRANTED, sizeof line, "vavudazuvar: [::1]:443 granted\n"},
        {address_of(AF_INET, "127.0.0.1", 80), STATUS_NOT_COVERED, sizeof line,
         "vavudazuvar: 127.0.0.1:80 refused: the helper " + missing +
             " is missing (No such file or directory): install vavudazuvar as root\n"},
        {address_of(AF_INET, "127.0.0.1", 80), STATUS_GRANTED, 20, "vavudazuvar: 127.0\n"},
    };
    for (const auto &c : cases) {
        const unsigned long length = format_bind_line(line, c.size, c.address, missing.c_str(), c.status);
        // The string is built from the returned length, so a wrong length fails the row even if
        // the text in the buffer is right.
        EXPECT_EQ(std::string(line, length), c.expected);
    }
}

// What brindlet leaves for what it starts, whatever its own caller left: a brindlet started by
// a program under another brindlet inherits that one's setting.
TEST(Report, BrindletPassesItsSettingDown)
{
    // NONE removes both variables, whatever the caller left. REFUSALS keeps a report value already
    // there, so "none" from the caller still silences it, and a verbose "1" raises the result to
    // EVERY_BIND. EVERY_BIND sets verbose to "1", even over "0", and fills in the report variable
    // if it is unset.
    const struct {
        const char *what;
        BindReport asked;
        const char *verbose_before, *report_before;  // nullptr: unset
        const char *verbose_after, *report_after;    // "(unset)": removed
        BindReport passed;
    } cases[] = {
        {"--quiet", BindReport::NONE, nullptr, nullptr, "(unset)", "(unset)", BindReport::NONE},
        {"--quiet under another brindlet", BindReport::NONE, nullptr, "refusals", "(unset)", "(unset)",
         BindReport::NONE},
        {"--quiet under another brindlet --verbose", BindReport::NONE, "1", "refusals", "(unset)", "(unset)",
         BindReport::NONE},
        {"the default", BindReport::REFUSALS, nullptr, nullptr, "(unset)", "refusals", BindReport::REFUSALS},
        {"the default, silenced by the caller", BindReport::REFUSALS, nullptr, "none", "(unset)", "none",
         BindReport::NONE},
        {"the default under another brindlet --verbose", BindReport::REFUSALS, "1", "refusals", "1", "refusals",
         BindReport::EVERY_BIND},
        {"--verbose", BindReport::EVERY_BIND, nullptr, nullptr, "1", "refusals", BindReport::EVERY_BIND},
        {"--verbose over VAVUDAZUVAR_VERBOSE=0", BindReport::EVERY_BIND, "0", "none", "1", "none",
         BindReport::EVERY_BIND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_variable("VAVUDAZUVAR_VERBOSE", c.verbose_before);
        set_variable("VAVUDAZUVAR_REPORT", c.report_before);
        EXPECT_EQ(pass_bind_report_down(c.asked), c.passed);
        EXPECT_EQ(variable("VAVUDAZUVAR_VERBOSE"), c.verbose_after);
        EXPECT_EQ(variable("VAVUDAZUVAR_REPORT"), c.report_after);
        // Reading the environment back must give the value just returned, or brindlet and what it
        // starts would report different binds.
        EXPECT_EQ(bind_report_from_environment(), c.passed);
    }
    unsetenv("VAVUDAZUVAR_VERBOSE");
    unsetenv("VAVUDAZUVAR_REPORT");
}

}  // namespace
