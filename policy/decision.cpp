#include "decision.h"

#include "decimal.h"
#include "entry_names.h"
#include "entry_test.h"
#include "helper_status.h"
#include "judge.h"
#include "kernel_grants.h"
#include "lint.h"
#include "policy_words.h"
#include "protocol.h"
#include "rule_file.h"
#include "rule_words.h"
#include "rule_line.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

namespace {

Account account_of(const passwd &pw)
{
    Account a{};
    a.name = pw.pw_name;
    a.uid = pw.pw_uid;
    a.gid = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
    a.groups = groups;
    return a;
}

}  // namespace

Account account_of_uid(uid_t uid)
{
    if (const passwd *pw = getpwuid(uid))  // cppcheck-suppress getpwuidCalled ; one thread
        return account_of(*pw);
    // A user ID without an account: only its own bits and other's bits can admit it.
    return Account{"", uid, 65534, {65534}};
}

bool find_account(const std::string &who, Account *account, std::string *why)
{
    // (uid_t)-1 is no user ID: it stands for "unchanged" in the calls that set them.
    unsigned long uid = 0;
    const bool digits = read_decimal(who, 4294967294ul, &uid);
    if (const passwd *pw = getpwnam(who.c_str()))  // cppcheck-suppress getpwnamCalled ; one thread
        *account = account_of(*pw);
    else if (digits)
        *account = account_of_uid(static_cast<uid_t>(uid));
    else {
        *why = "no such user: '" + who + "'";
        return false;
    }
    return true;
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
    if (status == STATUS_GRANTED)
        return "granted";
    if (status == UNDECIDED)
        return "undecided: the rule file was not read, so what the helper decides cannot be told here";
    return std::string("refused: ") + status_words_for_root(status) + " (status " + std::to_string(status) + ")";
}

std::string verdict_text(const Explanation &explanation)
{
    if (!explanation.refusal.empty() && explanation.status != STATUS_GRANTED && explanation.status != UNDECIDED)
        return "refused: " + explanation.refusal + " (status " + std::to_string(explanation.status) + ")";
    const StatusMeaning *meaning = status_meaning(explanation.status, explanation.stage);
    if (meaning == nullptr || explanation.status == STATUS_GRANTED)
        return verdict_text(explanation.status);
    return std::string("refused: ") + meaning->for_root + " (status " + std::to_string(explanation.status) + ")";
}

std::string standing_text(const Explanation &explanation)
{
    if (explanation.status == UNDECIDED)
        return verdict_text(UNDECIDED);
    if (explanation.status == STATUS_GRANTED) {
        std::string by;
        for (const std::string &grant : explanation.grants)
            by += (by.empty() ? "" : ", ") + grant;
        return by.empty() ? "granted" : "granted by " + by;
    }
    // The step that refused says where and why; its closing word is this line's opening one.
    std::string step = explanation.steps.empty() ? status_words_for_root(explanation.status) : explanation.steps.back();
    const std::string closing = ": refused";
    if (step.size() > closing.size() && step.compare(step.size() - closing.size(), closing.size(), closing) == 0)
        step.resize(step.size() - closing.size());
    return "refused now: " + step;
}

namespace {

// The judgement's access to the system, for explain: the directory entered by this process,
// entries tested as the user, the rule file read with root's rights, as the helper reads it.
// Each step is written down as the judgement takes it.
struct Explainer {
    const Account &account;
    const std::string &dir;
    const Request &request;
    Explanation &out;
    PolicyReading &reading;
    RuleFile rule_file{};    // the last one opened
    BufferSource content{};  // its content, as the judgement reads it
    bool undecided = false;  // it was not read, and what the helper would make of it is unknown
    ExplainWords words = ExplainWords::every_step;

    StepNote current{};  // the step being written down

    void step(const std::string &text)
    {
        out.steps.push_back(text);
        out.step_info.push_back(ExplainedStep{current.stage, current.family,
                                              current.name != nullptr ? current.name : "",
                                              current.stage == Stage::rule_line ? current.line : 0, current.error});
    }

    // What the rule lines of this family are asked for: the request itself, or the IPv4 half of `::`.
    std::string what(int family) const
    {
        if (family == AF_INET && request.family == AF_INET6 && !is_ipv4_mapped(request.address6))
            return "0.0.0.0:" + std::to_string(request.port);
        return request_text(request);
    }

    // Who besides root can change the rule file that was read, once for each explanation.
    bool trust_said = false;
    void say_trust(const std::string &name)
    {
        if (trust_said || rule_file.state != RuleFileState::read)
            return;
        trust_said = true;
        auto known = reading.trust.find(name);
        if (known == reading.trust.end())
            known = reading.trust.emplace(name, rule_file_trust(name, account.uid, rule_file.st)).first;
        const std::string &trust = known->second;
        if (trust.empty())
            return;
        // A step of its own about the file, which grants nothing by itself.
        const StepNote taken = current;
        current = StepNote{Stage::rule_file, taken.family, taken.name, 0, nullptr, 0};
        step(trust);
        current = taken;
    }

    // True when the step ends the judgement with a refusal.
    static bool refuses(const StepNote &n)
    {
        switch (n.stage) {
        case Stage::directory:
            return n.error != 0;
        case Stage::port_entry:
        case Stage::address_entry:
            return n.error != 0 && n.error != ENOENT;
        case Stage::rule_file:
        case Stage::rule_read:
        case Stage::rule_end:
            return true;
        case Stage::unprivileged_port:
        case Stage::rule_line:
        case Stage::mapped:
        case Stage::ipv4_half:
            return false;
        }
        return false;
    }

    // A step that grants, kept without its words.
    void keep_grant(const StepNote &n)
    {
        if (n.error != 0 || n.name == nullptr)
            return;
        if (n.stage == Stage::port_entry || n.stage == Stage::address_entry)
            out.grants.emplace_back(n.name);
        else if (n.stage == Stage::rule_line)
            out.grants.push_back(std::string(n.name) + " line " + std::to_string(n.line));
        else
            return;
        out.step_info.push_back(ExplainedStep{n.stage, n.family, n.name, n.stage == Stage::rule_line ? n.line : 0, 0});
    }

    void note(const StepNote &n)
    {
        current = n;
        if (words == ExplainWords::verdict) {
            if (!refuses(n)) {
                keep_grant(n);
                return;
            }
            // The refusal's words alone: who else can change the file is a step of its own.
            trust_said = true;
        }
        const std::string name = n.name != nullptr ? n.name : "";
        switch (n.stage) {
        case Stage::unprivileged_port:
            step("port " + std::to_string(request.port) + " needs no privilege: any user may bind it");
            break;
        case Stage::directory:
            if (n.error != 0)
                step(unenterable_words(dir, n.error));
            break;
        case Stage::port_entry:
        case Stage::address_entry:
            if (n.error == 0) {
                step(name + ": executable for this user: granted");
                out.grants.push_back(name);
            } else if (n.error == ENOENT)
                step(name + ": no such entry");
            else if (const std::string directory = n.error == EACCES ? unsearchable_directory(account, dir, name)
                                                                     : std::string();
                     !directory.empty()) {
                out.refusal = unsearchable_words(directory, directory == dir, "this user");
                step(name + ": " + out.refusal + ": refused");
            } else
                step(name + ": " + strerror(n.error) +
                     (n.error == EACCES ? " (it is not executable for this user)" : "") + ": refused");
            break;
        case Stage::mapped:
            step(request_text(request) + " is IPv4-mapped: judged as the IPv4 request");
            break;
        case Stage::ipv4_half:
            step("[::] takes " + what(AF_INET) +
                 " too unless the socket is IPv6-only, which the program can change until the bind, so that must "
                 "be granted as well");
            break;
        case Stage::rule_file:
            step(name + ": " + (n.error == ENOENT ? "no rule file for this user" : rule_file.problem) + ": refused");
            break;
        case Stage::rule_read:
            if (undecided)
                step(name + ": " + rule_file.problem + ": not read (see brindlet-policy lint)");
            else if (n.error == EISDIR)
                step(name + ": " + rule_file.problem + ": the helper fails to read it: refused");
            else
                step(name + ": " + rule_file.problem + ": the helper refuses to read it: refused");
            break;
        case Stage::rule_line: {
            say_trust(name);
            std::string rule = n.piece;
            while (!rule.empty() && (rule.back() == '\n' || rule.back() == '\r'))
                rule.pop_back();
            step(name + " line " + std::to_string(n.line) + ": '" + rule + "' covers " + what(n.family) + ": granted");
            out.grants.push_back(name + " line " + std::to_string(n.line));
            break;
        }
        case Stage::rule_end:
            say_trust(name);
            step(name + ": no line covers " + what(n.family) + ": refused");
            break;
        }
    }

    int enter_directory()
    {
        if (!reading.entered_known)
            reading.entered = access(dir.c_str(), F_OK) == 0 && chdir(dir.c_str()) == 0 ? 0 : errno;
        reading.entered_known = true;
        return reading.entered;
    }
    int test_entry(const char *name) { return access_as(account, dir, name); }
    unsigned long user_id() const { return account.uid; }
    // The rule file as the tools open it (never through a link, never waiting), for the
    // judgement to read from memory. What the helper makes of a directory or a special file is
    // known without reading it; a link or a second name is not followed, so the decision stays
    // open.
    int open_rules(const char *name, int *fd, bool *refused)
    {
        if (const auto known = reading.rule_files.find(name); known != reading.rule_files.end()) {
            rule_file = known->second;
            return rule_file_opened(fd, refused);
        }
        read_rules(name);
        reading.rule_files.emplace(name, rule_file);
        return rule_file_opened(fd, refused);
    }
    void read_rules(const char *name)
    {
        rule_file = RuleFile{};
        PolicyDirectory policy_dir;
        if (std::string error; !open_policy_directory(dir, &policy_dir, &error)) {
            // A byuid/ that is a link is not followed; any other failure is the helper's too.
            rule_file.state = policy_dir.error == ENOENT ? RuleFileState::absent
                              : policy_dir.byuid_is_link ? RuleFileState::refused
                                                         : RuleFileState::failed;
            rule_file.error = policy_dir.error;
            rule_file.problem = error;
        } else {
            rule_file = read_rule_file(policy_dir.byuid.get(), name + strlen("byuid/"));
        }
    }
    // What the judgement is told of the rule file read.
    int rule_file_opened(int *fd, bool *refused)
    {
        switch (rule_file.state) {
        case RuleFileState::absent:
            return ENOENT;
        case RuleFileState::failed:
            return rule_file.error;
        case RuleFileState::refused:
            if (rule_file.error != 0 || (rule_file.st.st_mode & S_IFMT) == S_IFREG)
                undecided = true;
            *refused = true;
            return (rule_file.st.st_mode & S_IFMT) == S_IFDIR ? EISDIR : EINVAL;
        case RuleFileState::read:
            break;
        }
        content = {rule_file.content.data(), rule_file.content.size(), 0};
        *fd = 0;
        return 0;
    }
    ByteSource rule_source(int) { return buffer_source(&content); }
    static void close_rules(int) {}
};

}  // namespace

Explanation explain(const Account &account, const Request &request, const std::string &dir)
{
    PolicyReading reading;
    return explain(account, request, dir, &reading);
}

Explanation explain(const Account &account, const Request &request, const std::string &dir, PolicyReading *reading,
                    ExplainWords words)
{
    Explanation out{STATUS_GRANTED, Stage::unprivileged_port, {}, {}, {}, {}};
    Explainer explainer{account, dir, request, out, *reading};
    explainer.words = words;
    if (request.port == 0) {
        // The library never asks the helper for it: the kernel gives every user a free port.
        explainer.current = StepNote{Stage::unprivileged_port, request.family, nullptr, 0, nullptr, 0};
        explainer.step("port 0 needs no privilege: binding it lets the kernel choose a free port");
        return out;
    }
    // The library asks the helper only when the kernel refuses: a port at or above the
    // threshold of this network namespace is bound without it, whatever the directory says.
    if (!reading->port_start_read)
        reading->port_start_error = read_unprivileged_port_start(&reading->port_start);
    reading->port_start_read = true;
    if (const unsigned first = reading->port_start;
        port_needs_helper(request.port) && reading->port_start_error == 0 && kernel_grants_port(first, request.port)) {
        explainer.current = StepNote{Stage::unprivileged_port, request.family, nullptr, 0, nullptr, 0};
        explainer.step(kernel_threshold_words(first));
        return out;
    }
    // A threshold above the helper's range keeps the ports up to it privileged, and the helper,
    // which binds none of them, turns each away before it reads any policy.
    if (const unsigned first = reading->port_start; request.port > LAST_PRIVILEGED_PORT &&
                                                    reading->port_start_error == 0 &&
                                                    !kernel_grants_port(first, request.port)) {
        explainer.current = StepNote{Stage::unprivileged_port, request.family, nullptr, 0, nullptr, 0};
        explainer.step("port " + std::to_string(request.port) + " needs " + unhelped_privilege_words(first));
        out.status = STATUS_NO_PRIVILEGE_NEEDED;
        out.refusal = "needs " + unhelped_privilege_words(first);
        return out;
    }
    const Verdict verdict = judge_request_of(request, explainer);
    out.stage = verdict.stage;
    // A port that needs no privilege is no refusal: any user may bind it without the helper.
    out.status = verdict.stage == Stage::unprivileged_port ? STATUS_GRANTED
                 : explainer.undecided                     ? UNDECIDED
                                                           : verdict.status;
    return out;
}

std::string unsearchable_directory(const Account &account, const std::string &dir, const std::string &name)
{
    if (access_as(account, dir, ".") != 0)
        return dir;
    const size_t slash = name.find('/');
    if (slash != std::string::npos && access_as(account, dir, name.substr(0, slash).c_str()) != 0)
        return dir + "/" + name.substr(0, slash);
    return "";
}

namespace {

// A rule line as the entries see it: the family, the prefix and the privileged ports.
struct LineReach {
    int family = 0;
    AddressRule four{};
    AddressRule6 six{};
    unsigned first = 0, last = 0;  // the privileged ports it covers; first > last for none
    bool single_address = false;   // a prefix of one address
};

bool reach_of(const std::string &piece, LineReach *reach)
{
    if (parse_rule_line(piece.c_str(), &reach->four) && never_grants(reach->four).empty()) {
        reach->family = AF_INET;
        reach->first = reach->four.first_port;
        reach->last = reach->four.last_port;
        reach->single_address = reach->four.prefix_len == 32;
    } else if (parse_rule6_line(piece.c_str(), &reach->six) && never_grants(reach->six).empty()) {
        reach->family = AF_INET6;
        reach->first = reach->six.first_port;
        reach->last = reach->six.last_port;
        reach->single_address = reach->six.prefix_len == 128;
    } else {
        return false;
    }
    reach->first = reach->first == 0 ? 1 : reach->first;
    reach->last = reach->last > LAST_PRIVILEGED_PORT ? LAST_PRIVILEGED_PORT : reach->last;
    return reach->first <= reach->last;
}

// True when the address entry lies inside the line's prefix and ports.
bool entry_within(const LineReach &reach, const AddressEntry &entry)
{
    if (entry.host_port < reach.first || entry.host_port > reach.last)
        return false;
    if (reach.family == AF_INET) {
        if (entry.family != AF_INET)
            return false;
        BindRequest request{};
        memcpy(&request.net_addr, entry.address, sizeof request.net_addr);
        request.host_port = static_cast<uint16_t>(entry.host_port);
        request.net_port = htons(request.host_port);
        return rule_matches(reach.four, request);
    }
    return entry.family == AF_INET6 && rule6_matches(reach.six, entry.address, entry.host_port);
}

}  // namespace

bool shadowing_of(const Account &account, const std::string &dir, const std::string &piece, Shadowing *shadowing,
                  std::string *why)
{
    *shadowing = Shadowing{};
    LineReach reach;
    if (!reach_of(piece, &reach))
        return true;
    if (geteuid() != 0 && getuid() != account.uid) {
        *why = "the entries are tested as each user, which needs root";
        return false;
    }
    // What refused, named once: the entry, or the directory that its test could not pass.
    auto refused_by = [&](const std::string &name, int error) {
        if (error == ETIMEDOUT || error == EIO) {
            *why = "the entries could not be tested as user " + std::to_string(account.uid) + ": " + strerror(error);
            return false;
        }
        const std::string directory = error == EACCES ? unsearchable_directory(account, dir, name) : "";
        const std::string by = directory.empty() ? name : directory;
        if (std::find(shadowing->by.begin(), shadowing->by.end(), by) == shadowing->by.end())
            shadowing->by.push_back(by);
        return true;
    };
    std::vector<bool> refused(reach.last - reach.first + 1, false);
    for (unsigned port = reach.first; port <= reach.last; ++port) {
        const std::string name = "byport/" + std::to_string(port);
        const int error = access_as(account, dir, name.c_str());
        if (error == 0 || error == ENOENT)
            continue;
        if (!refused_by(name, error))
            return false;
        refused[port - reach.first] = true;
    }
    for (const std::string &name : directory_entries(dir + "/byaddr")) {
        AddressEntry entry{};
        if (parse_address_entry(name, &entry) != NameProblem::none || !entry_within(reach, entry) ||
            refused[entry.host_port - reach.first])
            continue;
        const std::string path = "byaddr/" + name;
        const int error = access_as(account, dir, path.c_str());
        if (error == 0 || error == ENOENT)
            continue;
        if (!refused_by(path, error))
            return false;
        // An address entry shadows the whole of a port only where the line covers that one address.
        if (reach.single_address)
            refused[entry.host_port - reach.first] = true;
    }
    shadowing->whole = std::find(refused.begin(), refused.end(), false) == refused.end();
    return true;
}

std::string shadowing_words(const Shadowing &shadowing)
{
    std::string by;
    for (const std::string &name : shadowing.by)
        by += (by.empty() ? "" : ", ") + name;
    return std::string(shadowing.whole ? "refused first by " : "refused first, for some of what it covers, by ") + by +
           ", which the helper consults before the rule file";
}

std::string rule_file_trust(const std::string &shown, unsigned long uid, const struct stat &st)
{
    const auto user_name = [](unsigned long id) {
        const passwd *pw = getpwuid(static_cast<uid_t>(id));  // cppcheck-suppress getpwuidCalled ; one thread
        return pw != nullptr ? std::string(pw->pw_name) : std::to_string(id);
    };
    const group *gr = getgrgid(st.st_gid);  // cppcheck-suppress getgrgidCalled ; one thread
    const RuleFileNames names{shown, uid, user_name(uid), user_name(st.st_uid),
                              gr != nullptr ? std::string(gr->gr_name) : std::to_string(st.st_gid)};
    return rule_file_trust_words(names, st);
}
