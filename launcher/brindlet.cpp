// brindlet: runs a program with the preload library, so that its binds of privileged ports go
// through the helper; or, with --check, asks the helper whether binds would be granted.
#include "helper_arguments.h"
#include "helper_status.h"
#include "judge.h"
#include "protocol.h"
#include "requests.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LIBRARY = VAVUDAZUVAR_LIBEXEC_DIR "/libvavudazuvar.so";

const char USAGE[] =
    "usage: brindlet [--depth N] [--verbose] [--] PROGRAM [ARG...]\n"
    "       brindlet --check [ADDRESS:]PORT...    (ADDRESS: A.B.C.D or [IPV6])\n"
    "\n"
    "Runs PROGRAM with the vavudazuvar library, so that it may bind the privileged ports\n"
    "(below 1024) that the policy in " PERMISSION_DIRECTORY " grants you.\n"
    "\n"
    "  --depth N    keep the library for N levels of programs: PROGRAM is 1, what it runs is 2\n"
    "               (default: the whole process tree)\n"
    "  --verbose    report each privileged bind on standard error\n"
    "  --check      ask the helper, as you, whether each bind would be granted, without\n"
    "               binding anything (ADDRESS defaults to 0.0.0.0)\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Exit status: PROGRAM's; 126 when it is not executable, 127 when it cannot be found or run,\n"
    "2 for bad usage. With --check: 0 when every bind is granted, 1 when any is refused, 2 for\n"
    "bad usage or a helper that is missing or not set-user-ID root.\n";

int bad_usage(const std::string &why)
{
    (void)fprintf(stderr, "brindlet: %s\n%s", why.c_str(), USAGE);
    return 2;
}

// Runs the helper with /dev/null on descriptor 0: a grant then ends in ENOTSOCK, since the
// bind is tried on something that is not a socket. Its diagnostics are not shown: the status and
// the judgement say what they would.
int ask_helper(const Request &request)
{
    std::vector<std::string> args = helper_arguments(request);
    args.insert(args.begin(), helper_path(request.family));
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 2) < 0)
            _exit(127);
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        char *envp[] = {nullptr};
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
};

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
    return helper_refusal_reason(status);
}

// Says what is wrong with the installed helper, or "" when it is set-user-ID root.
std::string helper_problem(const std::string &helper)
{
    struct stat st {};
    if (stat(helper.c_str(), &st) != 0)
        return "the helper " + helper + " is missing (" + strerror(errno) + "): install vavudazuvar as root";
    if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0)
        return "the helper " + helper + " is not set-user-ID root: as root, run chown root:root " + helper +
               " && chmod 4755 " + helper;
    return "";
}

int check(const std::vector<std::string> &requests)
{
    if (requests.empty())
        return bad_usage("--check needs at least one [ADDRESS:]PORT");
    std::vector<Request> checks;
    for (const std::string &text : requests) {
        Request request{};
        if (const std::string error = parse_request(text, AF_INET, &request); !error.empty())
            return bad_usage(error);
        checks.push_back(request);
    }
    for (const Request &request : checks) {
        if (request.port > LAST_PRIVILEGED_PORT)
            continue;
        if (const std::string problem = helper_problem(helper_path(request.family)); !problem.empty()) {
            (void)fprintf(stderr, "brindlet: %s\n", problem.c_str());
            return 2;
        }
    }

    bool all_granted = true;
    for (const Request &request : checks) {
        std::string verdict;
        if (request.port > LAST_PRIVILEGED_PORT) {
            verdict = "needs no privilege";
        } else {
            const int status = ask_helper(request);
            if (status == ENOTSOCK) {
                verdict = "granted";
            } else {
                all_granted = false;
                verdict = status <= 0 ? "refused: the helper could not run" : "refused: " + refusal_reason(request, status);
            }
        }
        printf("%s  %s\n", request_text(request).c_str(), verdict.c_str());
    }
    return all_granted ? 0 : 1;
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

int main(int argc, char **argv)
{
    int i = 1;
    bool verbose = false;
    std::string depth;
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
        } else if (arg == "--depth" || arg.rfind("--depth=", 0) == 0) {
            if (arg == "--depth") {
                if (i + 1 >= argc)
                    return bad_usage("--depth needs a number");
                depth = argv[++i];
            } else {
                depth = arg.substr(strlen("--depth="));
            }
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
        return 127;
    }
    (void)fprintf(stderr, "brindlet: %s: %s\n", argv[i], strerror(error));
    return error == EACCES || error == ENOEXEC || error == EISDIR ? 126 : 127;
}
