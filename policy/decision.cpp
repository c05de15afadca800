#include "decision.h"

#include "entry_names.h"
#include "helper_status.h"
#include "protocol.h"
#include "rule_file.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

std::string find_account(const std::string &who, Account *account)
{
    Account a{};
    const passwd *pw = getpwnam(who.c_str());  // cppcheck-suppress getpwnamCalled ; one thread
    if (pw == nullptr && !who.empty() && who.find_first_not_of("0123456789") == std::string::npos &&
        who.size() <= 10 && std::stoull(who) < 4294967295ull)
        pw = getpwuid(static_cast<uid_t>(std::stoul(who)));  // cppcheck-suppress getpwuidCalled ; one thread
    if (pw != nullptr) {
        a.name = pw->pw_name;
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
        a.groups = groups;
    } else if (!who.empty() && who.find_first_not_of("0123456789") == std::string::npos && who.size() <= 10 &&
               std::stoull(who) < 4294967295ull) {
        // A user ID without an account: only its own bits and other's bits can admit it.
        a.uid = static_cast<uid_t>(std::stoul(who));
        a.gid = 65534;
        a.groups = {65534};
    } else {
        return "no such user: '" + who + "'";
    }
    *account = a;
    return "";
}

std::string describe_account(const Account &account)
{
    std::string text = account.name.empty() ? "user ID " + std::to_string(account.uid)
                                            : account.name + " (uid " + std::to_string(account.uid);
    text += account.name.empty() ? " (no account; groups" : "; groups";
    for (const gid_t g : account.groups) {
        const group *gr = getgrgid(g);  // cppcheck-suppress getgrgidCalled ; one thread
        text += " " + std::to_string(g) + (gr != nullptr ? std::string(" ") + gr->gr_name : "");
        if (g != account.groups.back())
            text += ",";
    }
    return text + ")";
}

std::string verdict_text(int status)
{
    if (status == 0)
        return "granted";
    if (status == UNDECIDED)
        return "undecided: the rule file was not read, so what the helper decides cannot be told here";
    return std::string("refused: ") + helper_refusal_reason(status) + " (status " + std::to_string(status) + ")";
}

namespace {

// access(name, X_OK) as the helper makes it: from inside the directory, with the user's real
// IDs, so the kernel itself judges the bits, the groups and any access control list.
int access_as(const Account &account, const std::string &dir, const char *name)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(errno);
        if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
            setuid(account.uid) != 0)
            _exit(EPERM);
        _exit(access(name, X_OK) == 0 ? 0 : errno);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return EIO;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

enum class Outcome { granted, absent, refused };

struct Judge {
    const Account &account;
    const std::string &dir;
    Explanation &out;

    void step(const std::string &text) { out.steps.push_back(text); }

    Outcome entry(const char *name, int *status)
    {
        const int error = access_as(account, dir, name);
        if (error == 0) {
            step(std::string(name) + ": executable for this user: granted");
            return Outcome::granted;
        }
        if (error == ENOENT) {
            step(std::string(name) + ": no such entry");
            return Outcome::absent;
        }
        step(std::string(name) + ": " + strerror(error) +
             (error == EACCES ? " (it, or a directory on the way, is not executable or searchable for this user)"
                              : "") +
             ": refused");
        *status = error;
        return Outcome::refused;
    }

    // Reads the rule file in the helper's pieces; `covers` judges one piece.
    template <typename Covers> Outcome rules(const std::string &what, Covers covers, int *status)
    {
        char name[WORKING_BUFFER_SIZE];
        format_rule_file(name, WORKING_BUFFER_FILL, account.uid);
        PolicyDirectory policy_dir;
        RuleFile rule_file;
        if (const std::string error = open_policy_directory(dir, &policy_dir); !error.empty()) {
            // A byuid/ that is a link is not followed; any other failure is the helper's too.
            rule_file.state = policy_dir.error == ENOENT                        ? RuleFileState::absent
                              : policy_dir.byuid_is_link ? RuleFileState::refused
                                                                                 : RuleFileState::failed;
            rule_file.error = policy_dir.error;
            rule_file.problem = error;
        } else {
            rule_file = read_rule_file(policy_dir.byuid, name + strlen("byuid/"));
        }
        if (rule_file.state == RuleFileState::absent) {
            *status = STATUS_NO_RULE_FILE;
            step(std::string(name) + ": no rule file for this user: refused");
            return Outcome::refused;
        }
        if (rule_file.state == RuleFileState::failed) {
            *status = rule_file.error;
            step(std::string(name) + ": " + rule_file.problem + ": refused");
            return Outcome::refused;
        }
        if (rule_file.state == RuleFileState::refused) {
            // What the helper makes of a directory or a special file is known without reading
            // it; a link or a second name is not followed, so the decision stays open.
            const mode_t type = rule_file.st.st_mode & S_IFMT;
            const bool opened = rule_file.error == 0;
            if (opened && type == S_IFDIR) {
                *status = EISDIR;
                step(std::string(name) + ": a directory: the helper cannot read it: refused");
                return Outcome::refused;
            }
            if (opened && type != S_IFREG) {
                *status = EINVAL;
                step(std::string(name) + ": " + rule_file.problem + ": the helper refuses to read it: refused");
                return Outcome::refused;
            }
            *status = UNDECIDED;
            step(std::string(name) + ": " + rule_file.problem + ": not read (see brindlet-policy lint)");
            return Outcome::refused;
        }
        for (const RulePiece &piece : rule_pieces(rule_file.content)) {
            if (covers(piece.text.c_str())) {
                std::string rule = piece.text.c_str();
                while (!rule.empty() && (rule.back() == '\n' || rule.back() == '\r'))
                    rule.pop_back();
                step(std::string(name) + " line " + std::to_string(piece.line) + ": '" + rule + "' covers " + what +
                     ": granted");
                return Outcome::granted;
            }
        }
        *status = STATUS_NOT_COVERED;
        step(std::string(name) + ": no line covers " + what + ": refused");
        return Outcome::refused;
    }

    // The IPv4 address entry and rule lines for one IPv4 request.
    Outcome ipv4_after_port(const BindRequest &request, const std::string &what, int *status)
    {
        char name[WORKING_BUFFER_SIZE];
        format_address_entry(name, WORKING_BUFFER_FILL, request.net_addr, request.host_port);
        const Outcome o = entry(name, status);
        if (o != Outcome::absent)
            return o;
        return rules(what, [&](const char *piece) {
            AddressRule rule{};
            return parse_rule_line(piece, &rule) && rule_matches(rule, request);
        }, status);
    }
};

}  // namespace

Explanation explain(const Account &account, const Request &request, const std::string &dir)
{
    Explanation out{1, {}};
    Judge judge{account, dir, out};
    if (request.port > LAST_PRIVILEGED_PORT) {
        out.status = 0;
        judge.step("port " + std::to_string(request.port) + " needs no privilege: any user may bind it");
        return out;
    }
    if (access(dir.c_str(), F_OK) != 0 || chdir(dir.c_str()) != 0) {
        out.status = errno;
        judge.step("the permission directory " + dir + " cannot be entered: " + strerror(errno));
        return out;
    }

    char name[WORKING_BUFFER_SIZE];
    format_port_entry(name, WORKING_BUFFER_FILL, request.port);
    int status = 0;
    const auto finish = [&](Outcome o) {
        out.status = o == Outcome::granted ? 0 : status;
        return out;
    };
    const Outcome port = judge.entry(name, &status);
    if (port != Outcome::absent)
        return finish(port);

    const std::string what = request_text(request);
    if (request.family == AF_INET || is_ipv4_mapped(request.address6)) {
        BindRequest four{};
        if (request.family == AF_INET)
            four.net_addr = request.net_addr;
        else
            memcpy(&four.net_addr, request.address6 + 12, sizeof four.net_addr);
        four.host_port = static_cast<uint16_t>(request.port);
        four.net_port = htons(four.host_port);
        if (request.family == AF_INET6)
            judge.step(what + " is IPv4-mapped: judged as the IPv4 request");
        return finish(judge.ipv4_after_port(four, what, &status));
    }

    format_address6_entry(name, WORKING_BUFFER_FILL, request.address6, request.port);
    Outcome six = judge.entry(name, &status);
    if (six == Outcome::absent) {
        six = judge.rules(what, [&](const char *piece) {
            AddressRule6 rule{};
            return parse_rule6_line(piece, &rule) && rule6_matches(rule, request.address6, request.port);
        }, &status);
    }
    static const uint8_t zero[16] = {};
    if (six != Outcome::granted || memcmp(request.address6, zero, sizeof zero) != 0)
        return finish(six);

    const std::string half = "0.0.0.0:" + std::to_string(request.port);
    judge.step("[::] on a dual-stack socket takes " + half + " too, so that must be granted as well");
    BindRequest four{};
    four.host_port = static_cast<uint16_t>(request.port);
    four.net_port = htons(four.host_port);
    return finish(judge.ipv4_after_port(four, half, &status));
}
