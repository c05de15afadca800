// brindlet: runs a program with the preload library, so that its binds of privileged ports go
// through the helper; or, with --check, asks the helper whether binds would be granted.
#include "helper_status.h"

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
    "       brindlet --check [ADDRESS:]PORT...\n"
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
    fprintf(stderr, "brindlet: %s\n%s", why.c_str(), USAGE);
    return 2;
}

std::string helper_path()
{
    const char *path = getenv("VAVUDAZUVAR_HELPER");
    return path != nullptr && path[0] != '\0' ? path : VAVUDAZUVAR_LIBEXEC_DIR "/helper";
}

bool parse_port(const std::string &text, unsigned *port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    *port = static_cast<unsigned>(value);
    return true;
}

struct Check {
    std::string shown;
    in_addr address;
    unsigned port;
};

// Runs the helper with /dev/null on descriptor 0: a grant then ends in ENOTSOCK, since the
// bind is tried on something that is not a socket.
int ask_helper(const std::string &helper, const Check &check, std::string *diagnostic)
{
    char addr_arg[16], port_arg[8];
    snprintf(addr_arg, sizeof addr_arg, "%x", check.address.s_addr);
    snprintf(port_arg, sizeof port_arg, "%x", htons(static_cast<uint16_t>(check.port)));
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(err[1], 2) < 0)
            _exit(127);
        char *argv[] = {const_cast<char *>(helper.c_str()), addr_arg, port_arg, nullptr};
        char *envp[] = {nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(err[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) != 0) {
        if (n > 0)
            diagnostic->append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int check(const std::vector<std::string> &requests)
{
    if (requests.empty())
        return bad_usage("--check needs at least one [ADDRESS:]PORT");
    std::vector<Check> checks;
    for (const std::string &request : requests) {
        Check c{};
        const size_t colon = request.rfind(':');
        const std::string address = colon == std::string::npos ? "0.0.0.0" : request.substr(0, colon);
        const std::string port = colon == std::string::npos ? request : request.substr(colon + 1);
        if (inet_pton(AF_INET, address.c_str(), &c.address) != 1)
            return bad_usage("not an IPv4 address: '" + address + "' in '" + request + "'");
        if (!parse_port(port, &c.port))
            return bad_usage("not a port (0 to 65535): '" + port + "' in '" + request + "'");
        c.shown = address + ":" + std::to_string(c.port);
        checks.push_back(c);
    }

    const std::string helper = helper_path();
    struct stat st {};
    if (stat(helper.c_str(), &st) != 0) {
        fprintf(stderr, "brindlet: the helper %s is missing (%s): install vavudazuvar as root\n",
                helper.c_str(), strerror(errno));
        return 2;
    }
    if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0) {
        fprintf(stderr,
                "brindlet: the helper %s is not set-user-ID root: as root, run "
                "chown root:root %s && chmod 4755 %s\n",
                helper.c_str(), helper.c_str(), helper.c_str());
        return 2;
    }

    bool all_granted = true;
    for (const Check &c : checks) {
        std::string verdict;
        if (c.port > 1023) {
            verdict = "needs no privilege";
        } else {
            std::string diagnostic;
            const int status = ask_helper(helper, c, &diagnostic);
            if (status == ENOTSOCK) {
                verdict = "granted";
            } else {
                all_granted = false;
                if (status <= 0)
                    verdict = "refused: the helper could not run";
                else if (diagnostic.find(": chdir ") != std::string::npos)
                    verdict = "refused: the permission directory " PERMISSION_DIRECTORY
                              " is missing or cannot be entered (" + std::string(strerror(status)) + ")";
                else
                    verdict = std::string("refused: ") + helper_refusal_reason(status);
            }
        }
        printf("%s  %s\n", c.shown.c_str(), verdict.c_str());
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
            fputs(USAGE, stdout);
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
        fprintf(stderr, "brindlet: %s: command not found\n", argv[i]);
        return 127;
    }
    fprintf(stderr, "brindlet: %s: %s\n", argv[i], strerror(error));
    return error == EACCES || error == ENOEXEC || error == EISDIR ? 126 : 127;
}
