#include "lint.h"

#include "pieces.h"
#include "protocol.h"
#include "requests.h"
#include "rule_edit.h"
#include "rule_file.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

namespace {

std::string column(size_t offset) { return "column " + std::to_string(offset + 1); }

std::string show(char c)
{
    if (c == '\0')
        return "the end of the line";
    if (c == ' ')
        return "a blank";
    if (c == '\t')
        return "a tab";
    if (c == '\r' || c == '\n')
        return "the line end";
    return std::string("'") + c + "'";
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Why a rule that parses never grants anything; "" when it can.
std::string never_grants(const AddressRule &r)
{
    static const char *const octet_names[] = {"first", "second", "third", "fourth"};
    for (int i = 0; i < 4; ++i)
        if (r.octet[i] > 255)
            return std::string("the ") + octet_names[i] + " octet, " + std::to_string(r.octet[i]) +
                   ", is above 255: the line is passed over";
    if (r.prefix_len > 32)
        return "the prefix length " + std::to_string(r.prefix_len) + " is above 32: the line is passed over";
    if (r.first_port > 65535 || r.last_port > 65535)
        return "a port above 65535: the line is passed over";
    if ((rule_address(r) & ~prefix_mask(r.prefix_len)) != 0) {
        in_addr network{};
        network.s_addr = htonl(rule_address(r) & prefix_mask(r.prefix_len));
        return "the address has bits set beyond /" + std::to_string(r.prefix_len) +
               ", so it covers no address (the network is " + inet_ntoa(network) + "/" +
               std::to_string(r.prefix_len) + ")";
    }
    if (r.first_port > r.last_port)
        return "the first port is above the last: it covers no port";
    if (r.first_port > LAST_PRIVILEGED_PORT)
        return "every port in the range is 1024 or above: they need no privilege, the rule never matters";
    return "";
}

std::string never_grants(const AddressRule6 &r)
{
    if (r.prefix_len > 128)
        return "the prefix length " + std::to_string(r.prefix_len) + " is above 128: the line is passed over";
    if (r.first_port > 65535 || r.last_port > 65535)
        return "a port above 65535: the line is passed over";
    uint8_t network[16];
    for (uint32_t i = 0; i < 16; ++i)
        network[i] = static_cast<uint8_t>(r.address[i] & prefix6_mask_byte(r.prefix_len, i));
    if (!prefix6_covers(r.address, r.prefix_len, r.address)) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, network, text, sizeof text);
        return "the address has bits set beyond /" + std::to_string(r.prefix_len) +
               ", so it covers no address (the network is [" + text + "]/" + std::to_string(r.prefix_len) + ")";
    }
    if (r.first_port > r.last_port)
        return "the first port is above the last: it covers no port";
    if (r.first_port > LAST_PRIVILEGED_PORT)
        return "every port in the range is 1024 or above: they need no privilege, the rule never matters";
    if (r.prefix_len >= 96 && is_ipv4_mapped(r.address))
        return "an IPv4-mapped address never judges anything here: mapped requests are judged by the IPv4 lines";
    return "";
}

struct Linter {
    std::vector<std::string> findings;

    void add(const std::string &path, const std::string &what) { findings.push_back(path + ": " + what); }

    // Root alone may change what the helper trusts.
    void check_trusted(const std::string &path, const struct stat &st, bool searched)
    {
        if (st.st_uid != 0)
            add(path, "not owned by root: its owner can change the policy");
        if ((st.st_mode & 022) != 0)
            add(path, std::string("writable by ") + ((st.st_mode & 002) != 0 ? "everyone" : "its group") +
                          ": anyone who can write it can change the policy");
        if (searched && (st.st_mode & 001) == 0)
            add(path, "not searchable by others: its entries refuse every user outside its group");
    }

    std::string root;  // the permission directory with every link resolved

    // Where a link leads, and whether that lies outside the permission directory, in words;
    // `*target` gets the resolved target ("" when it leads nowhere).
    std::string link_text(const std::string &path, std::string *target)
    {
        char text[4096];
        const ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
        const std::string to = n < 0 ? "?" : std::string(text, static_cast<size_t>(n));
        char *resolved = realpath(path.c_str(), nullptr);
        *target = resolved != nullptr ? resolved : "";
        free(resolved);
        if (target->empty())
            return "a symbolic link to " + to + ", which does not exist";
        if (target->rfind(root + "/", 0) != 0)
            return "a symbolic link to " + to + ", outside the permission directory: whoever can change " +
                   *target + " decides";
        return "";
    }

    // `searched`: access passes through it as the user, so others need its search bit.
    bool check_directory(const std::string &path, bool searched)
    {
        struct stat st {};
        // The permission directory itself is where links are judged from.
        if (!root.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            std::string target;
            const std::string link = link_text(path, &target);
            if (!link.empty())
                add(path, link);
        }
        if (stat(path.c_str(), &st) != 0) {
            add(path, "missing");
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            add(path, "not a directory");
            return false;
        }
        check_trusted(path, st, searched);
        return true;
    }

    // A port or address entry: the helper tests it through any link, so what the link leads
    // to must be root's as much as the entry itself. `grants` says what the entry grants when
    // its name is one the helper asks for, "" otherwise.
    void check_entry(const std::string &path, const std::string &grants)
    {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            const std::string link = link_text(path, &target);
            if (!link.empty())
                add(path, link);
            if (target.empty() || stat(path.c_str(), &st) != 0)
                return;
        }
        check_trusted(path, st, false);
        // access judges any kind of file by its execute bits, and a directory's are its search
        // bits: an entry made by mkdir grants to everyone.
        if (!S_ISREG(st.st_mode)) {
            const std::string who = who_may_execute(st);
            add(path, std::string(file_kind(st.st_mode)) + ", not a plain file: the helper tests only its execute bits" +
                          (S_ISDIR(st.st_mode) ? " (a directory's search bits)" : "") + ", so it grants " +
                          (grants.empty() || who.empty() ? "nothing" : grants + " to " + who) +
                          "; make it a plain file");
        }
    }

    static bool decimal(const std::string &text)
    {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    }

    // Why a port part can never match: "" when it is one that the helper asks for.
    static std::string bad_port(const std::string &text)
    {
        if (!decimal(text))
            return "'" + text + "' is not a port";
        if (text.size() > 1 && text[0] == '0')
            return "the port '" + text + "' has leading zeros; the helper asks for " +
                   std::to_string(std::stoul(text.substr(0, 6)));
        if (text.size() > 5 || std::stoul(text) > 65535)
            return "'" + text + "' is not a port";
        if (std::stoul(text) > LAST_PRIVILEGED_PORT)
            return "port " + text + " is 1024 or above: it needs no privilege, the helper never asks";
        return "";
    }

    void check_executable_by_someone(const std::string &path)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) == 0)
            add(path, "no user can execute it: it refuses everyone, and later stages are never consulted");
    }

    void lint_ports(const std::string &dir)
    {
        for (const std::string &name : directory_entries(dir + "/byport")) {
            const std::string path = dir + "/byport/" + name;
            const std::string why = bad_port(name);
            check_entry(path, why.empty() ? "port " + name + " on every address" : "");
            if (!why.empty())
                add(path, "never matches: " + why);
            else
                check_executable_by_someone(path);
        }
    }

    // Why an address entry's name can never match: "" when it is one that the helper asks for.
    static std::string bad_address_entry(const std::string &name)
    {
        const size_t colon = name.rfind(':');
        const bool six = !name.empty() && name[0] == '[';
        if (colon == std::string::npos || (six && (colon == 0 || name[colon - 1] != ']')))
            return "no port part (address entries are named ADDRESS:PORT)";
        const std::string address = six ? name.substr(1, colon - 2) : name.substr(0, colon);
        if (const std::string why = bad_port(name.substr(colon + 1)); !why.empty())
            return why;
        char canonical[INET6_ADDRSTRLEN] = "";
        if (six) {
            uint8_t bytes[16];
            if (inet_pton(AF_INET6, address.c_str(), bytes) != 1)
                return "'" + address + "' is not an IPv6 address";
            inet_ntop(AF_INET6, bytes, canonical, sizeof canonical);
            if (address != canonical)
                return "the helper writes this address as [" + std::string(canonical) + "]";
            if (is_ipv4_mapped(bytes))
                return "IPv4-mapped addresses are judged by byaddr/" + std::string(canonical + 7) + name.substr(colon);
            return "";
        }
        in_addr four{};
        if (inet_pton(AF_INET, address.c_str(), &four) != 1)
            return "'" + address + "' is not a dotted-quad IPv4 address" +
                   (address.find(':') != std::string::npos ? " (IPv6 addresses go in brackets)" : "");
        inet_ntop(AF_INET, &four, canonical, sizeof canonical);
        if (address != canonical)
            return "the helper writes this address as " + std::string(canonical);
        return "";
    }

    void lint_addresses(const std::string &dir)
    {
        for (const std::string &name : directory_entries(dir + "/byaddr")) {
            const std::string path = dir + "/byaddr/" + name;
            const std::string why = bad_address_entry(name);
            check_entry(path, why.empty() ? name : "");
            if (!why.empty())
                add(path, "never matches: " + why);
            else
                check_executable_by_someone(path);
        }
    }

    // The edit lock, when there is one: whoever can open it can hold it and stall root's edits.
    void check_edit_lock(const std::string &dir)
    {
        const std::string path = dir + "/" + EDIT_LOCK;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (const std::string why = S_ISLNK(st.st_mode) ? "a symbolic link" : lock_untrusted_because(st); !why.empty())
            add(path, why + ": others could hold the edit lock, and grant and revoke refuse it; remove it");
    }

    void lint_rule_files(const std::string &dir)
    {
        PolicyDirectory policy_dir;
        if (!open_policy_directory(dir, &policy_dir).empty()) {
            if (policy_dir.byuid_is_link)
                add(dir + "/byuid", "a symbolic link: the tools never follow it; make it a directory of its own");
            return;
        }
        for (const std::string &name : directory_entries(dir + "/byuid")) {
            const std::string path = dir + "/byuid/" + name;
            if (!decimal(name) || (name.size() > 1 && name[0] == '0') || name.size() > 10 ||
                std::stoull(name) >= 4294967295ull) {
                add(path, "named for no valid user ID: the helper never opens it");
                continue;
            }
            // Only a root-owned plain file of the directory's own is read: what anything else
            // holds may be someone's secret, and is never shown.
            struct stat st {};
            if (fstatat(policy_dir.byuid, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                std::string target;
                const std::string link = link_text(path, &target);
                add(path, (link.empty() ? std::string("a symbolic link") : link) +
                              ": the helper follows it, the tools never do; make it a plain file");
                continue;
            }
            const RuleFile file = read_rule_file(policy_dir.byuid, name);
            if (file.state == RuleFileState::absent)
                continue;
            if (file.state == RuleFileState::failed) {
                add(path, file.problem);
                continue;
            }
            if (file.state == RuleFileState::refused) {
                add(path, file.problem + (S_ISDIR(file.st.st_mode)    ? ": the helper fails to read it"
                                          : !S_ISREG(file.st.st_mode) ? ": the helper refuses to read it"
                                                                      : ": the tools do not read it; give it one name"));
                continue;
            }
            check_trusted(path, file.st, false);
            if (file.st.st_uid != 0)
                continue;
            std::istringstream in(file.content);
            std::string line;
            unsigned number = 0;
            while (std::getline(in, line)) {
                ++number;
                const std::string where = path + ":" + std::to_string(number);
                // A piece holds at most PIECE_LENGTH characters, the line end among them.
                const size_t length = line.size() + (in.eof() ? 0 : 1);
                if (length > PIECE_LENGTH) {
                    add(where, "longer than " + std::to_string(PIECE_LENGTH - 1) +
                                   " characters: the helper judges it in pieces of " +
                                   std::to_string(PIECE_LENGTH) + ", each as a line");
                    continue;
                }
                if (const std::string why = lint_rule_line(line); !why.empty())
                    add(where, why);
            }
        }
    }
};

}  // namespace

std::string who_may_execute(const struct stat &st)
{
    if ((st.st_mode & S_IXOTH) != 0)
        return "everyone";
    std::string who;
    if ((st.st_mode & S_IXGRP) != 0) {
        const group *gr = getgrgid(st.st_gid);  // cppcheck-suppress getgrgidCalled ; one thread
        who = "group " + (gr != nullptr ? std::string(gr->gr_name) : std::to_string(st.st_gid));
    }
    if ((st.st_mode & S_IXUSR) != 0 && st.st_uid != 0) {
        const passwd *pw = getpwuid(st.st_uid);  // cppcheck-suppress getpwuidCalled ; one thread
        who += (who.empty() ? "user " : ", user ") + (pw != nullptr ? std::string(pw->pw_name) : std::to_string(st.st_uid));
    }
    return who;
}

std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string describe_syntax(const std::string &piece, const RuleSyntax &syntax)
{
    const char at = syntax.offset < piece.size() ? piece[syntax.offset] : '\0';
    switch (syntax.problem) {
    case RuleProblem::none:
        return "";
    case RuleProblem::missing_number:
        return "not a rule: a number is wanted at " + column(syntax.offset) + ", found " + show(at);
    case RuleProblem::minus_sign:
        return "not a rule: a minus sign at " + column(syntax.offset) + " (numbers are never negative)";
    case RuleProblem::number_too_large:
        return "not a rule: the number at " + column(syntax.offset) + " is above 4294967295";
    case RuleProblem::missing_separator:
        if (blank(at))
            return "not a rule: a blank before '" + std::string(1, syntax.expected) + "' at " +
                   column(syntax.offset) + " (blanks may stand only before numbers)";
        return "not a rule: '" + std::string(1, syntax.expected) + "' is wanted at " + column(syntax.offset) +
               ", found " + show(at);
    case RuleProblem::trailing_text:
        return "not a rule: something follows the rule at " + column(syntax.offset) +
               " (commentary belongs on a line of its own)";
    case RuleProblem::bad_address:
        return "not a rule: the text in brackets is not an IPv6 address (no blanks, no scope)";
    }
    return "not a rule";
}

std::string lint_rule_line(const std::string &line)
{
    const size_t first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos)
        return "";
    const char c = line[first];
    if (c == '[') {
        AddressRule6 rule{};
        RuleSyntax syntax{};
        if (!parse_rule6_line(line.c_str(), &rule, &syntax))
            return describe_syntax(line, syntax);
        return never_grants(rule);
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-') {
        AddressRule rule{};
        RuleSyntax syntax{};
        if (!parse_rule_line(line.c_str(), &rule, &syntax))
            return describe_syntax(line, syntax);
        return never_grants(rule);
    }
    return "";
}

LintReport lint_policy(const std::string &dir)
{
    Linter linter;
    LintReport report{{}, 0, 0};
    if (!linter.check_directory(dir, true)) {
        linter.findings.back() += ": the helper refuses every request";
        report.findings = linter.findings;
        return report;
    }
    char *root = realpath(dir.c_str(), nullptr);
    linter.root = root != nullptr ? root : dir;
    free(root);
    linter.check_directory(dir + "/byport", true);
    linter.check_directory(dir + "/byaddr", true);
    linter.check_directory(dir + "/byuid", false);
    linter.check_edit_lock(dir);
    linter.lint_ports(dir);
    linter.lint_addresses(dir);
    linter.lint_rule_files(dir);
    report.findings = linter.findings;
    report.entries = static_cast<unsigned>(directory_entries(dir + "/byport").size() +
                                           directory_entries(dir + "/byaddr").size());
    report.rule_files = static_cast<unsigned>(directory_entries(dir + "/byuid").size());
    return report;
}
