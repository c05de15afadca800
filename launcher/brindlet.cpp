// brindlet: runs a program so that its binds of privileged ports go through the helper, with the
// preload library or under a seccomp supervisor; or, with --check, asks the helper whether binds
// would be granted.
#include "check.h"
#include "helper_call.h"
#include "program_kind.h"
#include "program_lookup.h"
#include "report.h"
#include "supervisor.h"
#include "usage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LIBRARY = VAVUDAZUVAR_LIBEXEC_DIR "/libvavudazuvar.so";

enum class Mode { AUTO, PRELOAD, SECCOMP };

bool parse_mode(std::string_view text, Mode *mode)
{
    if (text == "auto")
        *mode = Mode::AUTO;
    else if (text == "preload")
        *mode = Mode::PRELOAD;
    else if (text == "seccomp")
        *mode = Mode::SECCOMP;
    else
        return false;
    return true;
}

// Puts the library in front of whatever LD_PRELOAD held.
void add_library_to_preload()
{
    const char *old = getenv("LD_PRELOAD");
    std::string preload = LIBRARY;
    if (old != nullptr && old[0] != '\0')
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
}

}  // namespace

// An option with a value, as "NAME VALUE" or "NAME=VALUE": true when argv[*i] is `name`, with
// its value in `*value` and `*i` at the last argument it took, past the end when the value is
// missing.
static bool option_value(const char *name, int argc, char **argv, int *i, std::string *value)
{
    const size_t length = strlen(name);
    if (strncmp(argv[*i], name, length) != 0)
        return false;
    if (argv[*i][length] == '=') {
        *value = argv[*i] + length + 1;
        return true;
    }
    if (argv[*i][length] != '\0')
        return false;
    if (++*i < argc)
        *value = argv[*i];
    return true;
}

int main(int argc, char **argv)
{
    int i = 1;
    BindReport asked = BindReport::REFUSALS;
    std::string depth;
    Mode mode = Mode::AUTO;
    bool mode_given = false;
    if (const char *variable = getenv("VAVUDAZUVAR_MODE"); variable != nullptr && variable[0] != '\0') {
        if (!parse_mode(variable, &mode))
            return bad_usage("VAVUDAZUVAR_MODE must be auto, preload or seccomp, not '" + std::string(variable) + "'");
        mode_given = mode != Mode::AUTO;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help") {
            (void)fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("brindlet (vavudazuvar) %s\n", VAVUDAZUVAR_VERSION);
            return 0;
        }
        if (arg == "--check")
            return check(std::vector<std::string>(argv + i + 1, argv + argc));
        if (arg == "--verbose") {
            asked = BindReport::EVERY_BIND;
        } else if (arg == "--quiet") {
            asked = BindReport::NONE;
        } else if (std::string text; option_value("--mode", argc, argv, &i, &text)) {
            if (i >= argc)
                return bad_usage("--mode needs auto, preload or seccomp");
            if (!parse_mode(text, &mode))
                return bad_usage("--mode must be auto, preload or seccomp, not '" + text + "'");
            mode_given = mode != Mode::AUTO;
        } else if (option_value("--depth", argc, argv, &i, &depth)) {
            if (i >= argc)
                return bad_usage("--depth needs a number");
            if (depth.empty() || depth.size() > 9 || depth.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(depth) == 0)
                return bad_usage("--depth needs a whole number of at least 1, not '" + depth + "'");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return bad_usage("unknown option '" + arg + "'");
        } else {
            break;
        }
    }
    if (i >= argc)
        return bad_usage("no PROGRAM to run");

    const std::string path = mode == Mode::PRELOAD ? "" : find_program(argv[i]);
    if (mode == Mode::AUTO && !path.empty()) {
        const ProgramKind kind = kind_of(path);
        const bool direct = kind == ProgramKind::STATIC_ELF || kind == ProgramKind::GO_ELF;
        mode = direct ? Mode::SECCOMP : Mode::PRELOAD;
        if (asked == BindReport::EVERY_BIND && direct)
            (void)fprintf(stderr, "brindlet: %s is %s: seccomp mode\n", argv[i], program_kind_text(kind));
    }
    if (mode == Mode::SECCOMP && !depth.empty())
        return bad_usage(mode_given ? "--depth applies to preload mode only"
                                    : "--depth applies to preload mode only, and " + std::string(argv[i]) +
                                          " gets seccomp mode: give --mode=preload with it, or no --depth");
    const BindReport report = pass_bind_report_down(asked);
    if (mode == Mode::SECCOMP && !path.empty()) {
        const SupervisorFailure failure = run_supervised(path.c_str(), argv + i, report);
        const SupervisorWords words = supervisor_failure_words(failure.setup);
        std::string why = words.why;
        if (failure.error != 0)
            why += std::string(" (") + strerror(failure.error) + ")";
        if (mode_given) {
            (void)fprintf(stderr, "brindlet: %s: %s\n", why.c_str(), words.advice);
            return 2;
        }
        (void)fprintf(stderr, "brindlet: %s; running %s in preload mode\n", why.c_str(), argv[i]);
    }

    add_library_to_preload();
    if (!depth.empty())
        setenv("VAVUDAZUVAR_DEPTH", depth.c_str(), 1);
    else
        unsetenv("VAVUDAZUVAR_DEPTH");

    execvp(argv[i], argv + i);
    const int error = errno;
    if (error == ENOENT) {
        (void)fprintf(stderr, "brindlet: %s: command not found\n", argv[i]);
        return exec_failure_status(error);
    }
    (void)fprintf(stderr, "brindlet: %s: %s\n", argv[i], strerror(error));
    return exec_failure_status(error);
}
