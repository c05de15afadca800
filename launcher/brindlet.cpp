// brindlet: runs a program so that its binds of privileged ports go through the helper, with the
// preload library or under a seccomp supervisor; or, with --check, asks the helper whether binds
// would be granted.
#include "helper_call.h"
#include "helper_status.h"
#include "hosts.h"
#include "judge.h"
#include "program_kind.h"
#include "protocol.h"
#include "requests.h"
#include "supervisor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LIBRARY = VAVUDAZUVAR_LIBEXEC_DIR "/libvavudazuvar.so";

const char USAGE[] =
    "usage: brindlet [--mode=auto|preload|seccomp] [--depth N] [--verbose] [--] PROGRAM [ARG...]\n"
    "       brindlet --check [[ADDRESS:]PORT...]\n"
    "\n"
    "Runs PROGRAM so that it may bind the privileged ports (below 1024) that the policy in\n"
    PERMISSION_DIRECTORY " grants you: with the vavudazuvar library, or under a seccomp supervisor.\n"
    "\n"
    "  --mode=MODE  preload: the library goes into PROGRAM and what it runs, and sees the binds\n"
    "               made through the C library\n"
    "               seccomp: brindlet stays PROGRAM's parent and sees every bind of the whole\n"
    "               process tree, by any thread, Go programs and static programs included\n"
    "               (Linux 5.19 or later; not as root)\n"
    "               auto: seccomp for a static or Go PROGRAM, preload for everything else\n"
    "               (the default; VAVUDAZUVAR_MODE may name another)\n"
    "  --depth N    keep the library for N levels of programs: PROGRAM is 1, what it runs is 2\n"
    "               (default: the whole process tree); preload mode only\n"
    "  --verbose    report each privileged bind on standard error\n"
    "  --check      ask the helper, as you, whether each bind would be granted, without\n"
    "               binding anything; ADDRESS is A.B.C.D, [IPV6] or a name in /etc/hosts,\n"
    "               0.0.0.0 when left out; with no request, lists the port and address\n"
    "               entries that grant you\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: PROGRAM's; 126 when it is not executable, 127 when it cannot be found or run,\n"
    "2 for bad usage. With --check: 0 when every bind is granted, 1 when any is refused, 2 for\n"
    "bad usage or a helper that is missing or not set-user-ID root.\n";

int bad_usage(const std::string &why)
{
    (void)fprintf(stderr, "brindlet: %s\nTry 'brindlet --help' for more information.\n", why.c_str());
    return 2;
}

// Runs the helper with /dev/null on descriptor 0: a grant then ends in ENOTSOCK, since the
// bind is tried on something that is not a socket. Its diagnostics are not shown: the status and
// the judgement say what they would.
int ask_helper(const Request &request)
{
    HelperCommand command;
    form_helper_command(bind_address_of(request), &command);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 2) < 0)
            _exit(HELPER_NOT_STARTED);
        char *envp[] = {nullptr};
        execve(command.argv[0], command.argv, envp);
        _exit(HELPER_NOT_STARTED);
    }
    return pid < 0 ? -1 : wait_for_exit(pid);
}

// Says what is wrong with the installed helper, or "" when it is set-user-ID root.
std::string helper_problem(const std::string &helper)
{
    char problem[3 * PATH_MAX];
    return describe_helper_problem(helper.c_str(), problem, sizeof problem) ? problem : "";
}

// The judgement as far as the user can follow it: the permission directory looked up, entries
// tested as the user exactly as the helper tests them, the rule file read when the user may.
struct UserSide {
    int dirfd = -1;

    static UserSide &of(void *context) { return *static_cast<UserSide *>(context); }
    static int enter(void *context)
    {
        of(context).dirfd = open(PERMISSION_DIRECTORY, O_PATH | O_DIRECTORY | O_CLOEXEC);
        return of(context).dirfd >= 0 ? 0 : errno;
    }
    static int test(void *context, const char *name)
    {
        return faccessat(of(context).dirfd, name, X_OK, 0) == 0 ? 0 : errno;
    }
    static unsigned long user(void *) { return getuid(); }
    static int open_rules(void *context, const char *name, int *unreadable)
    {
        return open_rule_file(of(context).dirfd, name, unreadable);
    }
    static ByteSource source(void *, int fd) { return descriptor_source(fd); }
    static void close_rules(void *, int fd) { close(fd); }

    bool ipv6_half_granted = false;  // the judgement went on to the IPv4 half of `::`
    static void noted(void *context, const StepNote &step)
    {
        if (step.stage == Stage::ipv4_half)
            of(context).ipv6_half_granted = true;
    }
};

// The user's name from /etc/passwd, or the user ID, which brindlet-policy takes as well. The
// launcher is linked statically, so the C library's name service is not used.
std::string account_name()
{
    std::string uid = std::to_string(getuid());
    std::ifstream passwd("/etc/passwd");
    std::string line;
    while (std::getline(passwd, line)) {
        const size_t name_end = line.find(':');
        const size_t uid_start = name_end == std::string::npos ? name_end : line.find(':', name_end + 1);
        if (uid_start != std::string::npos && line.compare(uid_start + 1, uid.size() + 1, uid + ":") == 0)
            return line.substr(0, name_end);
    }
    return uid;
}

// True when the IPv6 half of `::` on `port` is granted, as far as the user can follow the
// judgement; false when it is refused or cannot be told.
bool ipv6_half_of_wildcard_granted(unsigned port)
{
    UserSide side;
    const PolicyAccess access = {&side, UserSide::enter, UserSide::test, UserSide::user, UserSide::open_rules,
                                 UserSide::source, UserSide::close_rules, UserSide::noted};
    Request request{};
    request.family = AF_INET6;
    request.port = port;
    judge_request_of(request, access);
    if (side.dirfd >= 0)
        close(side.dirfd);
    return side.ipv6_half_granted;
}

// Why a bind of `::` is refused when one half is granted: the helper answers for both halves
// at once, so the IPv4 half is asked alone and the IPv6 half judged here.
std::string wildcard_refusal(const Request &request, int status)
{
    Request four{};
    four.family = AF_INET;
    four.port = request.port;
    // A helper that cannot have its privilege would answer for itself, not for the policy.
    const std::string problem = helper_problem(helper_path(AF_INET));
    const int four_status = problem.empty() ? ask_helper(four) : HELPER_NOT_STARTED;
    if (four_status <= 0 || four_status == HELPER_NOT_STARTED)
        return std::string(status_words_for_user(status)) + "; whether the IPv4 half (" + request_text(four) +
               ") is granted cannot be told: " +
               (problem.empty() ? std::string("the helper ") + helper_path(AF_INET) + " could not run" : problem);
    const std::string grant = "as root, 'brindlet-policy grant " + account_name() + " " + std::to_string(request.port) +
                              "' grants both";
    if (four_status == ENOTSOCK)
        return "only the IPv4 half (" + request_text(four) +
               ") is granted; binding [::] needs the IPv6 half too, and that is refused (" +
               status_words_for_user(status) + "); " + grant;
    if (four_status > 0 && ipv6_half_of_wildcard_granted(request.port))
        return "only the IPv6 half is granted; binding [::] takes " + request_text(four) +
               " too, and that is refused (" + status_words_for_user(four_status) + "); " + grant;
    return status_words_for_user(status);
}

bool is_ipv6_wildcard(const Request &request)
{
    static const uint8_t zero[16] = {};
    return request.family == AF_INET6 && memcmp(request.address6, zero, sizeof zero) == 0;
}

// Why the helper refused with `status`: the stage that decided, when the user's own view of the
// policy reaches the same status, otherwise what the status means.
std::string refusal_reason(const Request &request, int status)
{
    UserSide side;
    const PolicyAccess access = {&side, UserSide::enter, UserSide::test, UserSide::user, UserSide::open_rules,
                                 UserSide::source, UserSide::close_rules, nullptr};
    const Verdict verdict = judge_request_of(request, access);
    if (side.dirfd >= 0)
        close(side.dirfd);
    if (verdict.status == status && verdict.stage == Stage::directory)
        return "the permission directory " PERMISSION_DIRECTORY " is missing or cannot be entered (" +
               std::string(strerror(status)) + ")";
    if (is_ipv6_wildcard(request))
        return wildcard_refusal(request, status);
    if (const StatusMeaning *meaning = status_meaning(status, verdict.stage); verdict.status == status && meaning)
        return meaning->for_user;
    return status_words_for_user(status);
}

// The port and address entries that decide for the user whatever the rule file says.
int list_entries()
{
    std::vector<std::string> granted, refused;
    std::vector<std::string> unlisted;
    for (const char *sub : {"byport", "byaddr"}) {
        const std::string dir = std::string(PERMISSION_DIRECTORY) + "/" + sub;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            if (errno != ENOENT)
                unlisted.push_back(std::string(sub) + "/ cannot be listed by you (" + strerror(errno) + ")");
            continue;
        }
        std::vector<std::string> names;
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            // Only names that the helper asks for decide anything.
            Request request{};
            std::string what;
            if (std::string(sub) == "byport") {
                if (!parse_port_number(name, &request.port) || std::to_string(request.port) != name)
                    continue;
                what = "port " + name + " on every address";
            } else {
                if (!parse_request(name, AF_INET, &request).empty() || request_text(request) != name ||
                    (request.family == AF_INET6 && is_ipv4_mapped(request.address6)))
                    continue;
                what = name;
            }
            if (!port_needs_helper(request.port))
                continue;
            const std::string path = dir + "/" + name;
            if (access(path.c_str(), X_OK) == 0)
                granted.push_back("  " + what + " (" + sub + "/" + name + ")");
            else if (errno != ENOENT)
                refused.push_back("  " + what + " (" + sub + "/" + name + ": " +
                                  (errno == EACCES ? "not executable for you" : strerror(errno)) + ")");
        }
    }
    if (granted.empty()) {
        printf("No port or address entry in " PERMISSION_DIRECTORY " grants you anything.\n");
    } else {
        printf("The port and address entries in " PERMISSION_DIRECTORY " grant you:\n");
        for (const std::string &line : granted)
            printf("%s\n", line.c_str());
    }
    if (!refused.empty()) {
        printf("These refuse you, whatever your rule file says:\n");
        for (const std::string &line : refused)
            printf("%s\n", line.c_str());
    }
    for (const std::string &line : unlisted)
        printf("%s\n", line.c_str());
    printf("Your rule file, " PERMISSION_DIRECTORY "/byuid/%lu, is judged for each request, and you may not be "
           "able to read it: ask with brindlet --check [ADDRESS:]PORT.\n",
           static_cast<unsigned long>(getuid()));
    return 0;
}

int check(const std::vector<std::string> &requests)
{
    if (requests.empty())
        return list_entries();
    std::vector<Request> checks;
    for (const std::string &text : requests) {
        std::vector<Request> named;
        if (const std::string error = parse_requests(text, AF_INET, &named); !error.empty())
            return bad_usage(error);
        checks.insert(checks.end(), named.begin(), named.end());
    }
    for (const Request &request : checks) {
        if (!port_needs_helper(request.port))
            continue;
        if (const std::string problem = helper_problem(helper_path(request.family)); !problem.empty()) {
            (void)fprintf(stderr, "brindlet: %s\n", problem.c_str());
            return 2;
        }
    }

    bool all_granted = true;
    for (const Request &request : checks) {
        std::string verdict;
        if (request.port == 0) {
            verdict = "needs no privilege: port 0 lets the kernel choose a free port";
        } else if (!port_needs_helper(request.port)) {
            verdict = "needs no privilege";
        } else {
            const int status = ask_helper(request);
            if (status == ENOTSOCK) {
                verdict = "granted";
            } else {
                all_granted = false;
                verdict = status <= 0 || status == HELPER_NOT_STARTED ? "refused: the helper could not run" : "refused: " + refusal_reason(request, status);
            }
        }
        printf("%s  %s\n", request_text(request).c_str(), verdict.c_str());
    }
    return all_granted ? 0 : 1;
}

enum class Mode { AUTO, PRELOAD, SECCOMP };

bool parse_mode(const std::string &text, Mode *mode)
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

// PROGRAM as the exec of execvp would find it; "" when no file on PATH is executable.
std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

ProgramKind kind_of(const std::string &path)
{
    // Not blocking, so that a FIFO named as PROGRAM is not waited on: only files are read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return ProgramKind::NOT_ELF;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ProgramKind::NOT_ELF;
    }
    static unsigned char bytes[PROGRAM_KIND_PREFIX];
    ssize_t n;
    while ((n = read(fd, bytes, sizeof bytes)) < 0 && errno == EINTR) {
    }
    close(fd);
    return program_kind(bytes, n > 0 ? static_cast<size_t>(n) : 0);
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

int main(int argc, char **argv)
{
    int i = 1;
    bool verbose = false;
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
            verbose = true;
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
        if (verbose && direct)
            (void)fprintf(stderr, "brindlet: %s is %s: seccomp mode\n", argv[i], program_kind_text(kind));
    }
    if (mode == Mode::SECCOMP && !depth.empty())
        return bad_usage(mode_given ? "--depth applies to preload mode only"
                                    : "--depth applies to preload mode only, and " + std::string(argv[i]) +
                                          " gets seccomp mode: give --mode=preload with it, or no --depth");
    if (mode == Mode::SECCOMP && !path.empty()) {
        const char *variable = getenv("VAVUDAZUVAR_VERBOSE");
        const bool env_verbose = variable != nullptr && strcmp(variable, "1") == 0;
        const SupervisorFailure failure = run_supervised(path.c_str(), argv + i, verbose || env_verbose);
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
    if (verbose)
        setenv("VAVUDAZUVAR_VERBOSE", "1", 1);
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
