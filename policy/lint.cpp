#include "lint.h"

#include "decision.h"
#include "descriptor.h"
#include "entry_names.h"
#include "lint_checks.h"
#include "rule_pieces.h"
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
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>

namespace {

struct Linter {
    std::vector<std::string> findings;
    std::vector<LintFinding> items;

    void add(const std::string &path, const std::string &what, const char *kind, unsigned line = 0)
    {
        findings.push_back(path + (line != 0 ? ":" + std::to_string(line) : "") + ": " + what);
        items.push_back(LintFinding{path, line, kind, what});
    }

    // Root alone may change what the helper trusts.
    void check_trusted(const std::string &path, const struct stat &st, bool searched)
    {
        if (st.st_uid != 0)
            add(path, "not owned by root: its owner can change the policy", "not_root_owned");
        if ((st.st_mode & 022) != 0)
            add(path,
                std::string("writable by ") + ((st.st_mode & 002) != 0 ? "everyone" : "its group") +
                    ": anyone who can write it can change the policy",
                "writable");
        if (searched && (st.st_mode & 001) == 0)
            add(path, "not searchable by others: its entries refuse every user outside its group", "not_searchable");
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
            return "a symbolic link to " + to + ", outside the permission directory: whoever can change " + *target +
                   " decides";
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
                add(path, link, "link");
        }
        if (stat(path.c_str(), &st) != 0) {
            add(path, "missing", "missing");
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            add(path, "not a directory", "not_directory");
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
                add(path, link, "link");
            if (target.empty() || stat(path.c_str(), &st) != 0)
                return;
        }
        check_trusted(path, st, false);
        if (has_access_list(path))
            add(path,
                "has an access control list, which the helper honours: its mode does not say whom it admits; "
                "brindlet-policy explain USER tells for each user",
                "access_control_list");
        // access judges any kind of file by its execute bits, and a directory's are its search
        // bits: an entry made by mkdir grants to everyone.
        if (!S_ISREG(st.st_mode)) {
            const std::string who = who_may_execute(st);
            add(path,
                std::string(file_kind(st.st_mode)) + ", not a plain file: the helper tests only its execute bits" +
                    (S_ISDIR(st.st_mode) ? " (a directory's search bits)" : "") + ", so it grants " +
                    (grants.empty() || who.empty() ? "nothing" : grants + " to " + who) + "; make it a plain file",
                "not_plain_file");
        }
    }

    void check_executable_by_someone(const std::string &path)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            return;
        if ((st.st_mode & 0111) == 0)
            add(path, "no user can execute it: it refuses everyone, and later stages are never consulted",
                "not_executable");
        else if ((st.st_mode & S_IXOTH) != 0 && (st.st_mode & S_IXGRP) == 0 && !has_access_list(path))
            add(path,
                "executable for others but not for its group: it admits " + who_may_execute(st) +
                    ", since the kernel judges the members of its group by the group bits alone",
                "group_shut_out");
    }

    void lint_ports(const std::string &dir)
    {
        for (const std::string &name : directory_entries(dir + "/byport")) {
            const std::string path = dir + "/byport/" + name;
            const std::string why = port_entry_finding(name);
            check_entry(path, why.empty() ? "port " + name + " on every address" : "");
            if (!why.empty())
                add(path, "never matches: " + why, "never_matches");
            else
                check_executable_by_someone(path);
        }
    }

    void lint_addresses(const std::string &dir)
    {
        for (const std::string &name : directory_entries(dir + "/byaddr")) {
            const std::string path = dir + "/byaddr/" + name;
            const std::string why = address_entry_finding(name);
            check_entry(path, why.empty() ? name : "");
            if (!why.empty())
                add(path, "never matches: " + why, "never_matches");
            else
                check_executable_by_someone(path);
        }
    }

    // Whatever else the directory holds: a typo'd byadr/ or a port entry made one level too high
    // grants nothing, and only its own line says so.
    void check_stray_names(const std::string &dir)
    {
        for (const std::string &name : directory_entries(dir)) {
            if (name == "byport" || name == "byaddr" || name == "byuid" || name == EDIT_LOCK)
                continue;
            add(dir + "/" + name, "the helper never consults it: it looks only in byport/, byaddr/ and byuid/",
                "stray");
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
            add(path, why + ": others could hold the edit lock, and grant and revoke refuse it; remove it",
                "edit_lock");
    }

    // Each line of a user's rule file that an entry consulted first keeps from granting.
    void check_shadowed(const std::string &dir, const std::string &path, const std::string &name,
                        const std::string &content)
    {
        unsigned long uid = 0;
        if (parse_rule_file(name, &uid) != NameProblem::none)
            return;
        const Account account = account_of_uid(static_cast<uid_t>(uid));
        const std::string user = account.name.empty() ? std::to_string(uid) : account.name;
        for (const RulePiece &piece : rule_pieces(content)) {
            Shadowing shadowing;
            std::string why;
            if (!shadowing_of(account, dir, piece.text, &shadowing, &why)) {
                add(path, why, "shadowed", piece.line);
                return;
            }
            if (!shadowing.by.empty())
                add(path, "for user " + user + ", " + shadowing_words(shadowing), "shadowed", piece.line);
        }
    }

    void lint_rule_files(const std::string &dir)
    {
        PolicyDirectory policy_dir;
        if (std::string error; !open_policy_directory(dir, &policy_dir, &error)) {
            if (policy_dir.byuid_is_link)
                add(dir + "/byuid", "a symbolic link: the tools never follow it; make it a directory of its own",
                    "link");
            return;
        }
        for (const std::string &name : directory_entries(dir + "/byuid")) {
            const std::string path = dir + "/byuid/" + name;
            if (const std::string why = rule_file_finding(name); !why.empty()) {
                add(path, why, "never_matches");
                continue;
            }
            // Only a root-owned plain file of the directory's own is read: what anything else
            // holds may be someone's secret, and is never shown.
            struct stat st {};
            if (fstatat(policy_dir.byuid.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                std::string target;
                const std::string link = link_text(path, &target);
                add(path,
                    (link.empty() ? std::string("a symbolic link") : link) +
                        ": the helper follows it, the tools never do; make it a plain file",
                    "link");
                continue;
            }
            const RuleFile file = read_rule_file(policy_dir.byuid.get(), name);
            if (file.state == RuleFileState::absent)
                continue;
            if (file.state == RuleFileState::failed) {
                add(path, file.problem, "unreadable");
                continue;
            }
            if (file.state == RuleFileState::refused) {
                add(path,
                    file.problem + (S_ISDIR(file.st.st_mode)    ? ": the helper fails to read it"
                                    : !S_ISREG(file.st.st_mode) ? ": the helper refuses to read it"
                                                                : ": the tools do not read it; give it one name"),
                    "not_plain_file");
                continue;
            }
            check_trusted(path, file.st, false);
            if (file.st.st_uid != 0)
                continue;
            for (const LineFinding &f : lint_rule_lines(file.content))
                add(path, f.what, f.kind, f.line);
            check_shadowed(dir, path, name, file.content);
        }
    }
};

}  // namespace

bool has_access_list(const std::string &path)
{
    return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

std::string who_may_execute(const struct stat &st)
{
    // The kernel judges the owner by the owner bits, the members of the group by the group bits
    // and everyone else by the other bits, each alone: the other bits admit no member of the group.
    const group *gr = getgrgid(st.st_gid);  // cppcheck-suppress getgrgidCalled ; one thread
    const std::string group_text = "group " + (gr != nullptr ? std::string(gr->gr_name) : std::to_string(st.st_gid));
    std::string user_text;
    if (st.st_uid != 0) {
        const passwd *pw = getpwuid(st.st_uid);  // cppcheck-suppress getpwuidCalled ; one thread
        user_text = "user " + (pw != nullptr ? std::string(pw->pw_name) : std::to_string(st.st_uid));
    }
    const bool owner = (st.st_mode & S_IXUSR) != 0, members = (st.st_mode & S_IXGRP) != 0,
               others = (st.st_mode & S_IXOTH) != 0;
    // Root needs no entry, so the bits of an owner that is root say nothing.
    const bool owner_differs = !user_text.empty() && owner != others;
    if (others) {
        std::string but;
        if (!members)
            but = "the members of " + group_text;
        if (owner_differs)
            but += (but.empty() ? "" : " and ") + user_text;
        return but.empty() ? "everyone" : "everyone but " + but;
    }
    std::string who = members ? group_text : "";
    if (owner && !user_text.empty())
        who += (who.empty() ? "" : ", ") + user_text;
    return who;
}

std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> out;
    if (const Directory d(opendir(dir.c_str())); d) {
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent *e = readdir(d.get())) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

LintReport lint_policy(const std::string &dir)
{
    Linter linter;
    LintReport report{{}, {}, 0, 0};
    if (!linter.check_directory(dir, true)) {
        linter.findings.back() += ": the helper refuses every request";
        linter.items.back().words += ": the helper refuses every request";
        report.findings = linter.findings;
        report.items = linter.items;
        return report;
    }
    char *root = realpath(dir.c_str(), nullptr);
    linter.root = root != nullptr ? root : dir;
    free(root);
    linter.check_directory(dir + "/byport", true);
    linter.check_directory(dir + "/byaddr", true);
    linter.check_directory(dir + "/byuid", false);
    linter.check_edit_lock(dir);
    linter.check_stray_names(dir);
    linter.lint_ports(dir);
    linter.lint_addresses(dir);
    linter.lint_rule_files(dir);
    report.findings = linter.findings;
    report.items = linter.items;
    report.entries = static_cast<unsigned>(directory_entries(dir + "/byport").size() +
                                           directory_entries(dir + "/byaddr").size());
    report.rule_files = static_cast<unsigned>(directory_entries(dir + "/byuid").size());
    return report;
}
