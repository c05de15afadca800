/*
 * Turns a policy directory into a listing of whom its port and address entries admit and what each
 * user's rule files let them bind. Collecting is kept apart from wording: collect_listing fills
 * one PolicyListing from the filesystem, by way of listed_rules for the text of a rule file, and
 * entry_listing and rule_listing turn single records into lines. list_policy prints the result and
 * derives the exit status from it. A record carries its own failure, so the wording functions look
 * at that before the other fields.
 */
#include "listing.h"

#include "decision.h"
#include "entry_names.h"
#include "lint.h"
#include "lint_checks.h"
#include "rule_file.h"
#include "rule_pieces.h"
#include "rule_words.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

// The account's name, or the bare number when the lookup yields none, so that a deleted account
// still lists. getpwuid may reuse its storage on the next call, hence the copy returned as a
// string.
std::string user_name(uid_t uid)
{
    const passwd *pw = getpwuid(uid);  // cppcheck-suppress getpwuidCalled ; one thread
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid)
{
    const group *gr = getgrgid(gid);  // cppcheck-suppress getgrgidCalled ; one thread
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

}  // namespace

// Judges a file's content piece by piece, without touching the filesystem. A line that arrives in
// several pieces can therefore give several records with the same line number. The shadowing
// fields are left unset here; collect_listing fills them in.
std::vector<ListedRule> listed_rules(std::string_view file, unsigned long uid, std::string_view user,
                                     std::string_view content)
{
    std::vector<ListedRule> out;
    for (const RulePiece &piece : rule_pieces(std::string(content))) {
        ListedRule rule{std::string(file), uid, std::string(user), piece.line, "", "", 0, {}, 0, 0, 0, {}, false,
                        piece.text};
        // Whatever lint finds in a piece keeps it from granting anything.
        if (std::string why = lint_rule_line(piece.text); !why.empty()) {
            rule.problem = std::move(why);
        } else if (std::string words = rule_words(piece.text); !words.empty()) {
            rule.words = std::move(words);
            // The text has passed lint, so one of the two parsers should take it; family stays 0
            // if neither does.
            AddressRule four{};
            AddressRule6 six{};
            if (parse_rule_line(piece.text.c_str(), &four)) {
                rule.family = AF_INET;
                const uint32_t net = htonl(rule_address(four));
                memcpy(rule.address, &net, sizeof net);
                rule.prefix_len = four.prefix_len;
                rule.first_port = four.first_port;
                rule.last_port = four.last_port;
            } else if (parse_rule6_line(piece.text.c_str(), &six)) {
                rule.family = AF_INET6;
                memcpy(rule.address, six.address, sizeof rule.address);
                rule.prefix_len = six.prefix_len;
                rule.first_port = six.first_port;
                rule.last_port = six.last_port;
            }
        } else {
            continue;  // commentary
        }
        out.push_back(std::move(rule));
    }
    return out;
}

std::string rule_listing(const ListedRule &rule)
{
    const std::string who = rule.file + "  user " + rule.user;
    // A problem comes first because such a record has no words to show.
    if (!rule.problem.empty())
        return who + ": line " + std::to_string(rule.line) + " covers nothing: " + rule.problem;
    if (!rule.shadowed_by.empty())
        return who + " may bind " + rule.words + ": " +
               shadowing_words(Shadowing{rule.shadowed_by, rule.wholly_shadowed});
    return who + " may bind " + rule.words;
}

// The uid 0 is only a filler, since rule_listing never reads it. Nothing is checked for shadowing
// on this path, so a rule is shown as its line alone states it.
std::vector<std::string> rule_file_listing(std::string_view shown, std::string_view owner, std::string_view content)
{
    std::vector<std::string> out;
    for (const ListedRule &rule : listed_rules(shown, 0, owner, content))
        out.push_back(rule_listing(rule));
    return out;
}

// Mode 0750 owned by root:staff reads "byport/443  group staff  (0750 root:staff)". When stat
// failed, the mode and owner were never filled in, so only the error is shown.
std::string entry_listing(const ListedEntry &entry)
{
    if (entry.error != 0)
        return entry.name + "  (" + strerror(entry.error) + ")";
    // The mask drops the file type and leaves at most four octal digits, which fit with their
    // terminator.
    char mode[8];
    (void)snprintf(mode, sizeof mode, "%04o", entry.st.st_mode & 07777);
    return entry.name + "  " + (entry.admits.empty() ? "no one" : entry.admits) + "  (" + mode + " " +
           user_name(entry.st.st_uid) + ":" + group_name(entry.st.st_gid) + ")";
}

// With only_user set, the entries are left out and only rule files for uid are read; otherwise uid
// is ignored.
PolicyListing collect_listing(const std::string &dir, bool only_user, unsigned long uid)
{
    PolicyListing listing;
    if (!only_user) {
        for (const char *sub : {"byport", "byaddr"}) {
            for (const std::string &name : directory_entries(dir + "/" + sub)) {
                unsigned port = 0;
                AddressEntry entry{};
                const NameProblem problem = std::string(sub) == "byport" ? parse_port_entry(name, &port)
                                                                         : parse_address_entry(name, &entry);
                // A name the helper never looks up, such as 0443 with its leading zero, admits no
                // one and is passed over.
                if (problem != NameProblem::none)
                    continue;
                ListedEntry listed{std::string(sub) + "/" + name, 0, {}, ""};
                const std::string path = dir + "/" + listed.name;
                if (stat(path.c_str(), &listed.st) != 0)
                    listed.error = errno;
                else
                    listed.admits = has_access_list(path) ? ADMITTED_BY_ACCESS_LIST : who_may_execute(listed.st);
                listing.entries.push_back(std::move(listed));
            }
        }
    }
    PolicyDirectory policy_dir;
    if (std::string error; !open_policy_directory(dir, &policy_dir, &error)) {
        // An absent directory means there are no rules to list, not a failure; the entries
        // gathered so far are still returned.
        if (policy_dir.error != ENOENT)
            listing.problems.push_back(error + ": its rule files are not listed");
        return listing;
    }
    for (const std::string &name : directory_entries(dir + "/byuid")) {
        unsigned long owner = 0;
        if (parse_rule_file(name, &owner) != NameProblem::none || (only_user && owner != uid))
            continue;
        const RuleFile file = read_rule_file(policy_dir.byuid.get(), name);
        if (file.state == RuleFileState::refused || file.state == RuleFileState::failed) {
            listing.problems.push_back(
                dir + "/byuid/" + name + ": " + file.problem +
                (file.state == RuleFileState::refused ? ": not read (see brindlet-policy lint)" : ""));
            continue;
        }
        // A trust finding does not stop the listing: the file's rules still follow below.
        if (std::string trust = rule_file_trust("byuid/" + name, owner, file.st); !trust.empty())
            listing.untrusted.push_back(std::move(trust));
        const Account account = account_of_uid(static_cast<uid_t>(owner));
        for (ListedRule &rule :
             listed_rules("byuid/" + name, owner, user_name(static_cast<uid_t>(owner)), file.content)) {
            // What the helper consults first may refuse the user whatever the line says.
            Shadowing shadowing;
            std::string why;
            // Only a line without a problem can be shadowed, as the others cover nothing to begin
            // with.
            if (rule.problem.empty() && shadowing_of(account, dir, rule.piece, &shadowing, &why)) {
                rule.shadowed_by = shadowing.by;
                rule.wholly_shadowed = shadowing.whole;
            }
            listing.rules.push_back(std::move(rule));
        }
    }
    return listing;
}

int list_policy(const std::string &dir, bool only_user, unsigned long uid)
{
    const PolicyListing listing = collect_listing(dir, only_user, uid);
    for (const ListedEntry &entry : listing.entries)
        printf("%s\n", entry_listing(entry).c_str());
    for (const std::string &problem : listing.problems)
        (void)fprintf(stderr, "brindlet-policy: %s\n", problem.c_str());
    for (const std::string &trust : listing.untrusted)
        printf("%s\n", trust.c_str());
    for (const ListedRule &rule : listing.rules)
        printf("%s\n", rule_listing(rule).c_str());
    // Only problems, such as a rule file that could not be read, give status 1. Faulty lines,
    // trust findings and entries whose stat failed are part of the listing and leave it 0.
    return listing.problems.empty() ? 0 : 1;
}
