// brindlet: runs a program so that its binds of privileged ports go through the helper, with the
// preload library or under a seccomp supervisor, or hands it listening sockets bound through the
// helper; or, with --check, asks the helper whether binds would be granted.
#include "check.h"
#include "decimal.h"
#include "helper_call.h"
#include "hosts.h"
#include "listen.h"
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
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LIBRARY = VAVUDAZUVAR_LIBEXEC_DIR "/libvavudazuvar.so";

// The exit status when a socket of --listen is refused or cannot be made: PROGRAM is not
// started.
constexpr int REFUSED_START = 1;
// The exit status when a seccomp mode that was asked for cannot be set up.
constexpr int NO_SECCOMP = 2;

// NONE: PROGRAM is executed as it is, with no library and no supervisor (--listen alone).
enum class Mode { AUTO, PRELOAD, SECCOMP, NONE };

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

// The command line as read.
struct Options {
    enum Action { RUN, HELP, VERSION, CHECK } action = RUN;
    int program = 0;  // argv's index of PROGRAM, or of the first request of --check
    BindReport report = BindReport::REFUSALS;
    Mode mode = Mode::AUTO;
    bool mode_given = false;  // preload or seccomp, by --mode or VAVUDAZUVAR_MODE
    bool mode_named = false;  // any mode so named, auto too
    std::string depth;
    std::vector<std::string> listen;  // --listen values as written
    bool datagram = false;
    std::vector<std::string> names;  // --fdname's names, in order
    bool argv0_given = false;
    std::string argv0;  // what PROGRAM gets as its argv[0] where --argv0 gives it
};

// An option with a value, as "NAME VALUE" or "NAME=VALUE": true when argv[*i] is `name`, with
// its value in `*value` and `*i` at the last argument it took, past the end when the value is
// missing.
bool option_value(const char *name, int argc, char **argv, int *i, std::string *value)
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

// EINVAL once the fault is said.
int say_bad(const std::string &why)
{
    say_bad_usage(why);
    return EINVAL;
}

int read_mode(const std::string &text, const char *where, Options *o)
{
    if (!parse_mode(text, &o->mode))
        return say_bad(std::string(where) + " must be auto, preload or seccomp, not '" + text + "'");
    o->mode_given = o->mode != Mode::AUTO;
    o->mode_named = true;
    return 0;
}

// Splits --fdname's value at its colons, each piece a name.
int read_names(const std::string &text, Options *o)
{
    for (size_t start = 0;;) {
        const size_t end = text.find(':', start);
        const std::string name = text.substr(start, end == std::string::npos ? end : end - start);
        if (!is_socket_name(name))
            return say_bad("--fdname needs names of 1 to 255 printable characters without ':', not '" + text + "'");
        o->names.push_back(name);
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

// One option at argv[*i], `*i` left at the last argument it took. 0, or EINVAL once the fault
// is said.
int read_option(int argc, char **argv, int *i, Options *o)
{
    const std::string arg = argv[*i];
    std::string text;
    if (arg == "--verbose") {
        o->report = BindReport::EVERY_BIND;
    } else if (arg == "--quiet") {
        o->report = BindReport::NONE;
    } else if (arg == "--datagram") {
        o->datagram = true;
    } else if (option_value("--mode", argc, argv, i, &text)) {
        return *i >= argc ? say_bad("--mode needs auto, preload or seccomp") : read_mode(text, "--mode", o);
    } else if (option_value("--depth", argc, argv, i, &o->depth)) {
        unsigned long depth = 0;
        if (*i >= argc)
            return say_bad("--depth needs a number");
        if (o->depth.size() > 9 || !read_decimal(o->depth, 999999999, &depth) || depth == 0)
            return say_bad("--depth needs a whole number of at least 1, not '" + o->depth + "'");
    } else if (option_value("--listen", argc, argv, i, &text)) {
        if (*i >= argc)
            return say_bad("--listen needs [ADDRESS:]PORT");
        o->listen.push_back(text);
    } else if (option_value("--argv0", argc, argv, i, &o->argv0)) {
        if (*i >= argc)
            return say_bad("--argv0 needs a NAME");
        o->argv0_given = true;
    } else if (option_value("--fdname", argc, argv, i, &text)) {
        return *i >= argc ? say_bad("--fdname needs NAME[:NAME...]") : read_names(text, o);
    } else {
        return say_bad("unknown option '" + arg + "'");
    }
    return 0;
}

// Reads the command line: the options up to PROGRAM, or to the action that ends them.
// 0, or EINVAL once the fault is said.
int read_options(int argc, char **argv, Options *o)
{
    if (const char *variable = getenv("VAVUDAZUVAR_MODE"); variable != nullptr && variable[0] != '\0')
        if (const int error = read_mode(variable, "VAVUDAZUVAR_MODE", o); error != 0)
            return error;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "--version" || arg == "--check") {
            o->action = arg == "--help" ? Options::HELP : arg == "--version" ? Options::VERSION : Options::CHECK;
            o->program = i + 1;
            return 0;
        }
        if (arg.size() <= 1 || arg[0] != '-')
            break;
        if (const int error = read_option(argc, argv, &i, o); error != 0)
            return error;
    }
    o->program = i;
    if (i >= argc)
        return say_bad("no PROGRAM to run");
    if (o->listen.empty() && (o->datagram || !o->names.empty()))
        return say_bad(std::string(o->datagram ? "--datagram" : "--fdname") + " applies to --listen only");
    if (!o->listen.empty() && !o->mode_named)
        o->mode = Mode::NONE;
    return 0;
}

// What --help, --version and --check do instead of running a program.
int act(const Options &o, int argc, char **argv)
{
    if (o.action == Options::HELP)
        (void)fputs(USAGE, stdout);
    else if (o.action == Options::VERSION)
        printf("brindlet (vavudazuvar) %s\n", VAVUDAZUVAR_VERSION);
    else
        return check(std::vector<std::string>(argv + o.program, argv + argc));
    return 0;
}

// The sockets that --listen asks for, each of a name's addresses one, named in order.
// 0, or EINVAL once the fault is said.
int read_sockets(const Options &o, std::vector<ListenSocket> *wanted)
{
    for (const std::string &text : o.listen) {
        std::vector<Request> requests;
        if (std::string why; !parse_requests(text, AF_INET, &requests, &why))
            return say_bad("--listen " + why);
        for (const Request &request : requests)
            wanted->push_back({request, o.datagram ? SOCK_DGRAM : SOCK_STREAM, UNNAMED_SOCKET});
    }
    if (o.names.size() > wanted->size())
        return say_bad("--fdname gives " + std::to_string(o.names.size()) + " names for " +
                       std::to_string(wanted->size()) + (wanted->size() == 1 ? " socket" : " sockets"));
    for (size_t i = 0; i < o.names.size(); ++i)
        (*wanted)[i].name = o.names[i];
    return 0;
}

// Auto mode's choice by PROGRAM's ELF file, and what --depth makes of the mode. `*path` is
// PROGRAM found on PATH, "" where it is not found; `*unseen` the line that says its binds go
// unseen in the mode chosen, "" for none, said only once PROGRAM is going to run. 0, or EINVAL
// once the fault is said.
int choose_mode(const char *program, Options *o, std::string *path, std::string *unseen)
{
    *path = find_program(program);
    const ProgramKind kind = path->empty() ? ProgramKind::NOT_ELF : kind_of(*path);
    if (o->mode == Mode::AUTO && !path->empty()) {
        const bool direct = needs_supervisor(kind);
        o->mode = direct ? Mode::SECCOMP : Mode::PRELOAD;
        if (o->report == BindReport::EVERY_BIND && direct)
            (void)fprintf(stderr, "brindlet: %s is %s: seccomp mode\n", program, program_kind_text(kind));
    }
    if (o->mode == Mode::AUTO)
        o->mode = Mode::PRELOAD;  // PROGRAM is not found: its exec says so
    if (o->mode == Mode::PRELOAD && needs_supervisor(kind) && o->report != BindReport::NONE)
        *unseen = std::string("brindlet: ") + program + " is " + program_kind_noun(kind) +
                  " and is run without its binds seen; use --mode=seccomp\n";
    if (o->depth.empty() || o->mode == Mode::PRELOAD)
        return 0;
    if (o->mode == Mode::NONE)
        return say_bad("--depth applies to preload mode only: give --mode=preload with --listen, or no --depth");
    return say_bad(o->mode_given ? "--depth applies to preload mode only"
                                 : "--depth applies to preload mode only, and " + std::string(program) +
                                       " gets seccomp mode: give --mode=preload with it, or no --depth");
}

// Makes, binds and hands over the sockets of --listen. Each one refused or failed is named, in
// the words of the report line where the helper refused it; then none is handed over. 0 or the
// errno of the first that failed.
int listen_on(const std::vector<ListenSocket> &wanted, BindReport report)
{
    std::vector<Descriptor> sockets(wanted.size());
    int first_error = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        int status = HELPER_NOT_ASKED;
        const int error = open_listen_socket(wanted[i], &sockets[i], &status);
        const BindAddress address = bind_address_of(wanted[i].request);
        if (status != HELPER_NOT_ASKED && (error != 0 || is_reported(report, status))) {
            char line[800];
            const unsigned long length = format_bind_line(line, sizeof line, address, helper_path(address.family),
                                                          status);
            (void)fwrite(line, 1, length, stderr);
        } else if (error != 0) {
            (void)fprintf(stderr, "brindlet: cannot listen on %s: %s\n", request_text(wanted[i].request).c_str(),
                          strerror(error));
        }
        if (first_error == 0)
            first_error = error;
    }
    if (first_error != 0)
        return first_error;
    if (const int error = hand_over(&sockets, wanted); error != 0) {
        (void)fprintf(stderr, "brindlet: cannot hand the sockets over: %s\n", strerror(error));
        return error;
    }
    return 0;
}

// Runs PROGRAM under the supervisor; returns only when that cannot be set up, having said why:
// 0 when auto mode falls back to preload mode, otherwise the errno of the failure (EPERM where
// there is none).
int run_in_seccomp_mode(const std::string &path, const char *program, char **argv, BindReport report, Options *o)
{
    const SupervisorFailure failure = run_supervised(program, path.c_str(), argv, report);
    const SupervisorWords words = supervisor_failure_words(failure.setup);
    std::string why = words.why;
    if (failure.error != 0)
        why += std::string(" (") + strerror(failure.error) + ")";
    if (o->mode_given) {
        (void)fprintf(stderr, "brindlet: %s: %s\n", why.c_str(), words.advice);
        return failure.error != 0 ? failure.error : EPERM;
    }
    (void)fprintf(stderr, "brindlet: %s; running %s in preload mode\n", why.c_str(), program);
    o->mode = Mode::PRELOAD;
    return 0;
}

// Puts the library in front of whatever LD_PRELOAD held, with the depth asked for.
void add_library_to_preload(const std::string &depth)
{
    const char *old = getenv("LD_PRELOAD");
    std::string preload = LIBRARY;
    if (old != nullptr && old[0] != '\0')
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    if (!depth.empty())
        setenv("VAVUDAZUVAR_DEPTH", depth.c_str(), 1);
    else
        unsetenv("VAVUDAZUVAR_DEPTH");
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (read_options(argc, argv, &o) != 0)
        return point_to_help();
    if (o.action != Options::RUN)
        return act(o, argc, argv);
    std::vector<ListenSocket> wanted;
    std::string path, unseen;
    const char *program = argv[o.program];
    if (read_sockets(o, &wanted) != 0 || choose_mode(program, &o, &path, &unseen) != 0)
        return point_to_help();
    // From here on argv[o.program] is what PROGRAM is told its name is; `program` is the file.
    if (o.argv0_given)
        argv[o.program] = o.argv0.data();
    const BindReport report = pass_bind_report_down(o.report);
    if (wanted.empty())
        take_over_listen_pid();
    else if (listen_on(wanted, report) != 0)
        return REFUSED_START;
    if (o.mode == Mode::SECCOMP && !path.empty() &&
        run_in_seccomp_mode(path, program, argv + o.program, report, &o) != 0)
        return NO_SECCOMP;
    if (o.mode != Mode::NONE)
        add_library_to_preload(o.depth);
    (void)fputs(unseen.c_str(), stderr);
    execvp(program, argv + o.program);
    return say_exec_failure(program, errno);
}
