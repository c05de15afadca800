#include "listing.h"

#include "entry_names.h"
#include "lint.h"
#include "lint_checks.h"
#include "rule_file.h"
#include "rule_pieces.h"
#include "rule_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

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

// Whom an entry's execute bits admit, with its mode and owners.
std::string admitted(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::string("(") + strerror(errno) + ")";
    const std::string text = who_may_execute(st);
    char mode[8];
    (void)snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return (text.empty() ? "no one" : text) + "  (" + mode + " " + user_name(st.st_uid) + ":" +
           group_name(st.st_gid) + ")";
}

}  // namespace

std::vector<std::string> rule_file_listing(std::string_view shown, std::string_view owner, std::string_view content)
{
    std::vector<std::string> out;
    const std::string who = std::string(shown) + "  user " + std::string(owner);
    for (const RulePiece &piece : rule_pieces(std::string(content))) {
        // Whatever lint finds in a piece keeps it from granting anything.
        if (const std::string why = lint_rule_line(piece.text); !why.empty())
            out.push_back(who + ": line " + std::to_string(piece.line) + " covers nothing: " + why);
        else if (const std::string words = rule_words(piece.text); !words.empty())
            out.push_back(who + " may bind " + words);
    }
    return out;
}

int list_policy(const std::string &dir, bool only_user, unsigned long uid)
{
    if (!only_user) {
        for (const char *sub : {"byport", "byaddr"}) {
            for (const std::string &name : directory_entries(dir + "/" + sub)) {
                unsigned port = 0;
                AddressEntry entry{};
                const NameProblem problem = std::string(sub) == "byport" ? parse_port_entry(name, &port)
                                                                         : parse_address_entry(name, &entry);
                if (problem == NameProblem::none)
                    printf("%s/%s  %s\n", sub, name.c_str(), admitted(dir + "/" + sub + "/" + name).c_str());
            }
        }
    }
    PolicyDirectory policy_dir;
    int status = 0;
    if (const std::string error = open_policy_directory(dir, &policy_dir); !error.empty()) {
        if (policy_dir.error != ENOENT) {
            (void)fprintf(stderr, "brindlet-policy: %s: its rule files are not listed\n", error.c_str());
            status = 1;
        }
        return status;
    }
    for (const std::string &name : directory_entries(dir + "/byuid")) {
        unsigned long owner = 0;
        if (parse_rule_file(name, &owner) != NameProblem::none || (only_user && owner != uid))
            continue;
        const RuleFile file = read_rule_file(policy_dir.byuid, name);
        if (file.state == RuleFileState::refused || file.state == RuleFileState::failed) {
            (void)fprintf(stderr, "brindlet-policy: %s/byuid/%s: %s%s\n", dir.c_str(), name.c_str(), file.problem.c_str(),
                          file.state == RuleFileState::refused ? ": not read (see brindlet-policy lint)" : "");
            status = 1;
            continue;
        }
        for (const std::string &line : rule_file_listing("byuid/" + name, user_name(static_cast<uid_t>(owner)), file.content))
            printf("%s\n", line.c_str());
    }
    return status;
}
