#include "check.h"

#include "descriptor.h"
#include "entry_names.h"
#include "helper_call.h"
#include "helper_status.h"
#include "hosts.h"
#include "judge.h"
#include "kernel_grants.h"
#include "policy_words.h"
#include "protocol.h"
#include "requests.h"
#include "rule_pieces.h"
#include "rule_words.h"
#include "supervisor.h"
#include "usage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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
std::string helper_problem(const char *helper)
{
    char problem[3 * PATH_MAX];
    return describe_helper_problem(helper, problem, sizeof problem) ? problem : "";
}

// The judgement as far as the user can follow it: the permission directory looked up, entries
// tested as the user exactly as the helper tests them, the rule file read when the user may.
struct UserSide : PolicyAccessDefaults {
    Descriptor dirfd;
    bool ipv6_half_granted = false;  // the judgement went on to the IPv4 half of `::`

    int enter_directory()
    {
        const int fd = open(PERMISSION_DIRECTORY, O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int error = errno;
        dirfd.reset(fd);
        return fd >= 0 ? 0 : error;
    }
    int test_entry(const char *name) { return faccessat(dirfd.get(), name, X_OK, 0) == 0 ? 0 : errno; }
    static unsigned long user_id() { return getuid(); }
    int open_rules(const char *name, int *fd, bool *refused) { return open_rule_file(dirfd.get(), name, fd, refused); }
    static ByteSource rule_source(int fd) { return descriptor_source(fd); }
    static void close_rules(int fd) { close(fd); }
    void note(const StepNote &step)
    {
        if (step.stage == Stage::ipv4_half)
            ipv6_half_granted = true;
    }
};

// The name of an ID in /etc/passwd or /etc/group, or the ID itself, which brindlet-policy takes
// as well. The launcher is linked statically, so the C library's name service is not used.
std::string name_in(const char *file, unsigned long id)
{
    std::string text = std::to_string(id);
    std::ifstream names(file);
    std::string line;
    while (std::getline(names, line)) {
        const size_t name_end = line.find(':');
        const size_t id_start = name_end == std::string::npos ? name_end : line.find(':', name_end + 1);
        if (id_start != std::string::npos && line.compare(id_start + 1, text.size() + 1, text + ":") == 0)
            return line.substr(0, name_end);
    }
    return text;
}

std::string account_name() { return name_in("/etc/passwd", getuid()); }

// Who besides root can change the user's rule file, open on `fd`, in the words the policy tool
// uses; "" when root alone can.
std::string rule_file_trust(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return "";
    const RuleFileNames names{"byuid/" + std::to_string(getuid()), getuid(), account_name(),
                              name_in("/etc/passwd", st.st_uid), name_in("/etc/group", st.st_gid)};
    return rule_file_trust_words(names, st);
}

// True when the IPv6 half of `::` on `port` is granted, as far as the user can follow the
// judgement; false when it is refused or cannot be told.
bool ipv6_half_of_wildcard_granted(unsigned port)
{
    UserSide side;
    Request request{};
    request.family = AF_INET6;
    request.port = port;
    judge_request_of(request, side);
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
    const Verdict verdict = judge_request_of(request, side);
    const StatusMeaning *meaning = verdict.status == status ? status_meaning(status, verdict.stage) : nullptr;
    // Before the halves of `::` are asked for: a directory that cannot be entered decides both.
    if (verdict.status == status && verdict.stage == Stage::directory)
        return meaning != nullptr ? meaning->for_user : unenterable_words(PERMISSION_DIRECTORY, status);
    // An entry that the user cannot reach refuses as one that is not executable: the directory
    // on the way is what decided, whether the entry is there or not.
    if (verdict.status == status && status == EACCES &&
        (verdict.stage == Stage::port_entry || verdict.stage == Stage::address_entry)) {
        if (faccessat(side.dirfd.get(), ".", X_OK, 0) != 0)
            return unsearchable_words(PERMISSION_DIRECTORY, true, "you");
        const char *sub = verdict.stage == Stage::port_entry ? "byport" : "byaddr";
        if (faccessat(side.dirfd.get(), sub, X_OK, 0) != 0)
            return unsearchable_words(std::string(PERMISSION_DIRECTORY "/") + sub, false, "you");
    }
    if (is_ipv6_wildcard(request))
        return wildcard_refusal(request, status);
    if (meaning != nullptr)
        return meaning->for_user;
    return status_words_for_user(status);
}

// What the user's own rule file grants, line by line in the words of brindlet-policy list, as
// the helper would read it; or why it cannot be told. Opened as the helper opens it, so that a
// FIFO is not waited on.
std::vector<std::string> rule_file_lines()
{
    const std::string name = "byuid/" + std::to_string(getuid());
    const std::string path = PERMISSION_DIRECTORY "/" + name;
    const Descriptor dir(open(PERMISSION_DIRECTORY, O_PATH | O_DIRECTORY | O_CLOEXEC));
    int fd = -1;
    bool refused = false;
    int error = dir ? open_rule_file(dir.get(), name.c_str(), &fd, &refused) : errno;
    const Descriptor file(fd);
    std::string content;
    char buffer[4096];
    for (ssize_t n = 1; error == 0 && n > 0;) {
        n = read(file.get(), buffer, sizeof buffer);
        if (n > 0)
            content.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno != EINTR)
            error = errno;
    }
    if (error == ENOENT)
        return {"You have no rule file (" + path + ")."};
    if (const StatusMeaning *meaning = status_meaning(error, Stage::rule_read); meaning != nullptr)
        return {"Your rule file, " + path + ", grants you nothing: " + meaning->for_user + "."};
    if (error != 0)
        return {"Your rule file, " + path + ", cannot be read by you (" + strerror(error) +
                "): it is judged for each request; ask with brindlet --check [ADDRESS:]PORT."};
    std::vector<std::string> lines;
    for (const RulePiece &piece : rule_pieces(content))
        if (rule_grants(piece.text))
            lines.push_back("  " + rule_words(piece.text) + " (" + name + " line " + std::to_string(piece.line) + ")");
    lines.insert(lines.begin(), "Your rule file, " + path + ", grants you" + (lines.empty() ? " nothing." : ":"));
    if (const std::string trust = rule_file_trust(file.get()); !trust.empty())
        lines.push_back(trust + ".");
    return lines;
}

// The first port that the kernel lets anyone bind in this network namespace; 1024 when it
// cannot be read, which is the kernel's own default.
unsigned kernel_threshold()
{
    unsigned first = LAST_PRIVILEGED_PORT + 1;
    return read_unprivileged_port_start(&first) == 0 ? first : LAST_PRIVILEGED_PORT + 1;
}

// The port and address entries that decide for the user whatever the rule file says, then what
// the rule file grants.
int list_entries()
{
    std::vector<std::string> granted, refused;
    std::vector<std::string> unlisted;
    for (const char *sub : {"byport", "byaddr"}) {
        const std::string dir = std::string(PERMISSION_DIRECTORY) + "/" + sub;
        const Directory d(opendir(dir.c_str()));
        if (!d) {
            if (errno != ENOENT)
                unlisted.push_back(std::string(sub) + "/ cannot be listed by you (" + strerror(errno) + ")");
            continue;
        }
        std::vector<std::string> names;
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent *e = readdir(d.get()))
            names.push_back(e->d_name);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            // Only names that the helper asks for decide anything.
            unsigned port = 0;
            AddressEntry entry{};
            const bool by_port = std::string(sub) == "byport";
            if ((by_port ? parse_port_entry(name, &port) : parse_address_entry(name, &entry)) != NameProblem::none)
                continue;
            const std::string what = by_port ? "port " + name + " on every address" : name;
            if (!port_needs_helper(by_port ? port : entry.host_port))
                continue;
            const std::string path = dir + "/" + name;
            if (access(path.c_str(), X_OK) == 0)
                granted.push_back("  " + what + " (" + sub + "/" + name + ")");
            else if (errno != ENOENT)
                refused.push_back("  " + what + " (" + sub + "/" + name + ": " +
                                  (errno == EACCES ? "not executable for you" : strerror(errno)) + ")");
        }
    }
    // What the kernel grants comes before any entry: the helper is never asked for those ports.
    if (const unsigned threshold = kernel_threshold(); threshold <= LAST_PRIVILEGED_PORT)
        printf("%s.\n", kernel_threshold_words(threshold).c_str());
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
    for (const std::string &line : rule_file_lines())
        printf("%s\n", line.c_str());
    return 0;
}

// One request as it was written: the binds it names, or what is wrong with it.
struct Written {
    std::string error;
    std::vector<Request> binds;
};

// True when the bind goes to the helper: the kernel refuses it to an ordinary user.
bool asks_helper(const Request &request, unsigned threshold)
{
    return port_needs_helper(request.port) && !kernel_grants_port(threshold, request.port);
}

// When a line of the user's rule file granted the request and someone besides root can change
// that file: "; " and who, otherwise "".
std::string granting_rule_file_trust(const Request &request)
{
    UserSide side;
    if (judge_request_of(request, side).stage != Stage::rule_line)
        return "";
    int fd = -1;
    bool refused = false;
    const std::string name = "byuid/" + std::to_string(getuid());
    if (open_rule_file(side.dirfd.get(), name.c_str(), &fd, &refused) != 0)
        return "";
    const Descriptor file(fd);
    const std::string trust = rule_file_trust(file.get());
    return trust.empty() ? "" : "; " + trust;
}

// The answer to one bind, and whether it was granted (or needs no grant).
std::string answer(const Request &request, unsigned threshold, bool *granted)
{
    *granted = true;
    if (request.port == 0)
        return "needs no privilege: port 0 lets the kernel choose a free port";
    // The program's bind succeeds without the helper, which is never asked.
    if (kernel_grants_port(threshold, request.port))
        return port_needs_helper(request.port) ? kernel_threshold_words(threshold) : "needs no privilege";
    // The kernel refuses the program, and the helper binds no port above its range.
    if (!port_needs_helper(request.port)) {
        *granted = false;
        return "refused: needs " + unhelped_privilege_words(threshold);
    }
    const int status = ask_helper(request);
    if (status == ENOTSOCK)
        return "granted" + granting_rule_file_trust(request);
    *granted = false;
    if (status <= 0 || status == HELPER_NOT_STARTED)
        return "refused: the helper could not run";
    return "refused: " + refusal_reason(request, status);
}

}  // namespace

int check(const std::vector<std::string> &requests)
{
    if (requests.empty())
        return list_entries();
    std::vector<Written> written(requests.size());
    for (size_t i = 0; i < requests.size(); ++i)
        // The error stays empty for a request that parses.
        (void)parse_requests(requests[i], AF_INET, &written[i].binds, &written[i].error);
    const unsigned threshold = kernel_threshold();
    // A helper that cannot have its privilege would answer for itself, not for the policy.
    for (const Written &w : written)
        for (const Request &request : w.binds)
            if (asks_helper(request, threshold))
                if (const std::string problem = helper_problem(helper_path(request.family)); !problem.empty()) {
                    (void)fprintf(stderr, "brindlet: %s\n", problem.c_str());
                    return 2;
                }

    // Each request in its turn: one that cannot be read is named, and the others are answered
    // all the same.
    bool all_granted = true, any_bad = false;
    for (const Written &w : written) {
        if (!w.error.empty()) {
            say_bad_usage(w.error);
            any_bad = true;
        }
        for (const Request &request : w.binds) {
            bool granted = false;
            const std::string verdict = answer(request, threshold, &granted);
            printf("%s  %s\n", request_text(request).c_str(), verdict.c_str());
            all_granted = all_granted && granted;
        }
    }
    if (any_bad)
        return point_to_help();
    return all_granted ? 0 : 1;
}
