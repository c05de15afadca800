/*
 * Turns a group and a port, with or without an address, into the files that admit the group, and
 * makes or removes them. find_group and entries_for work out what is meant; edit_group_entries
 * takes their results and edits. It checks the directories, takes the edit lock, looks at every
 * entry and, when granting, asks shut_out whose rule lines would stop working, all before the
 * first change. Its list must not be empty or repeat a name, and must stay within one
 * subdirectory.
 */
#include "group_edit.h"

#include "decimal.h"
#include "entry_names.h"
#include "hosts.h"
#include "judge.h"
#include "lint.h"
#include "lint_checks.h"
#include "protocol.h"
#include "requests.h"
#include "rule_file.h"
#include "rule_pieces.h"
#include "rule_words.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

// A name is looked up first, so a group named in digits wins over the group with that ID. Any
// other number is taken as the ID without a lookup, and `name` stays empty.
bool find_group(const std::string &who, Group *group, std::string *why)
{
    // The limit leaves out 4294967295, which as a gid_t is -1: fchown takes that to mean that the
    // group is to stay as it is.
    unsigned long gid = 0;
    if (const struct group *gr = getgrnam(who.c_str()))  // cppcheck-suppress getgrnamCalled ; one thread
        *group = Group{gr->gr_name, gr->gr_gid};
    else if (read_decimal(who, 4294967294ul, &gid))
        *group = Group{"", static_cast<gid_t>(gid)};
    else {
        *why = "no such group: '" + who + "'";
        return false;
    }
    return true;
}

// Splits `words` into address and ports, checks the range, then writes the names. `*entries` is
// assigned only at the end, so a failure leaves the caller's list as it was.
bool entries_for(const std::string &words, std::vector<std::string> *entries, bool *never, std::string *why)
{
    *never = false;
    std::string address, ports = words;
    if (!words.empty() && words[0] == '[') {
        // An IPv6 address has colons of its own, so the brackets are looked for first: "[::1]:81"
        // splits into "[::1]", brackets kept, and "81". The length is tested before words[close +
        // 1] is read.
        const size_t close = words.find(']');
        if (close == std::string::npos || close + 1 >= words.size() || words[close + 1] != ':') {
            *why = "an IPv6 address is written [ADDRESS]:PORT, not '" + words + "'";
            return false;
        }
        address = words.substr(0, close + 1);
        ports = words.substr(close + 2);
    } else if (const size_t colon = words.rfind(':'); colon != std::string::npos) {
        address = words.substr(0, colon);
        ports = words.substr(colon + 1);
    }
    if (address.find('/') != std::string::npos) {
        *why = "an entry is for one address: no prefix length in '" + words + "'";
        return false;
    }
    unsigned first = 0, last = 0;
    if (!read_port_range(ports, &first, &last, why))
        return false;
    // A range that grants nothing is said as lint says it of a rule line with that range.
    if (const std::string words_of = lint_rule_line("0.0.0.0/0:" + std::to_string(first) + "," + std::to_string(last));
        !words_of.empty()) {
        *never = true;
        *why = words_of;
        return false;
    }
    std::vector<std::string> out;
    char name[WORKING_BUFFER_SIZE];
    // Port 0 gets no entry and the range is cut at LAST_PRIVILEGED_PORT: of 0-2, where lint has no
    // words against it, ports 1 and 2 are left.
    for (unsigned port = first == 0 ? 1 : first; port <= last && port <= LAST_PRIVILEGED_PORT; ++port) {
        if (address.empty()) {
            format_port_entry(name, WORKING_BUFFER_FILL, port);
            out.emplace_back(name);
            continue;
        }
        std::vector<Request> requests;
        if (!parse_requests(address + ":" + std::to_string(port), AF_INET, &requests, why))
            return false;
        for (const Request &r : requests) {
            if (r.family == AF_INET)
                format_address_entry(name, WORKING_BUFFER_FILL, r.net_addr, port);
            else if (uint32_t four = 0; is_ipv4_mapped(r.address6)) {
                memcpy(&four, r.address6 + 12, sizeof four);
                format_address_entry(name, WORKING_BUFFER_FILL, four, port);
            } else
                format_address6_entry(name, WORKING_BUFFER_FILL, r.address6, port);
            // A name may resolve to one address twice, or to its mapped form too. A repeated entry
            // would make edit_group_entries fail at the second, the first having just made or
            // removed the file.
            if (std::find(out.begin(), out.end(), name) == out.end())
                out.emplace_back(name);
        }
    }
    *entries = out;
    return true;
}

namespace {

std::string group_text(const Group &group)
{
    return group.name.empty() ? "group ID " + std::to_string(group.gid) : "group " + group.name;
}

std::string owner_text(const struct stat &st)
{
    char mode[8];
    (void)snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    const struct group *gr = getgrgid(st.st_gid);  // cppcheck-suppress getgrgidCalled ; one thread
    return "uid " + std::to_string(st.st_uid) + ", " +
           (gr != nullptr ? std::string(gr->gr_name) : "gid " + std::to_string(st.st_gid)) + ", mode " + mode;
}

// What an entry of the group looks like once made: a plain file of root's, of the group, 0750.
bool is_group_entry(const struct stat &st, const Group &group)
{
    // The mask keeps the set-ID and sticky bits in the comparison, so a file of mode 04750 is not
    // the group's entry.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == group.gid && (st.st_mode & 07777) == 0750;
}

// True when the rule piece grants some bind that the entry `name` would decide first.
bool entry_decides_for(const std::string &name, const std::string &piece)
{
    if (!rule_grants(piece))
        return false;
    unsigned port = 0;
    if (name.rfind("byport/", 0) == 0 && parse_port_entry(name.substr(7), &port) == NameProblem::none) {
        AddressRule four{};
        AddressRule6 six{};
        if (parse_rule_line(piece.c_str(), &four))
            return four.first_port <= port && port <= four.last_port;
        return parse_rule6_line(piece.c_str(), &six) && six.first_port <= port && port <= six.last_port;
    }
    AddressEntry entry{};
    if (name.rfind("byaddr/", 0) != 0 || parse_address_entry(name.substr(7), &entry) != NameProblem::none)
        return false;
    // An address entry stands for one address and one port, so the piece is asked about exactly
    // that bind.
    RuleQuery query{};
    query.family = entry.family;
    query.host_port = static_cast<uint16_t>(entry.host_port);
    if (entry.family == AF_INET) {
        memcpy(&query.four.net_addr, entry.address, 4);
        query.four.host_port = query.host_port;
        query.four.net_port = htons(query.host_port);
    } else {
        memcpy(query.address6, entry.address, 16);
    }
    return piece_covers(piece.c_str(), query);
}

// Each rule-file line of a user outside the group that one of the new entries would refuse first:
// "tester (uid 4242): byuid/4242 line 1, '0.0.0.0/0:80,80', by byport/80".
std::vector<std::string> shut_out(const PolicyDirectory &policy_dir, const std::string &dir, const Group &group,
                                  const std::vector<std::string> &entries)
{
    std::vector<std::string> out;
    for (const std::string &file : directory_entries(dir + "/byuid")) {
        unsigned long uid = 0;
        if (parse_rule_file(file, &uid) != NameProblem::none || uid == 0)
            continue;
        const Account account = account_of_uid(static_cast<uid_t>(uid));
        // The new entry admits members, whether the group is their primary one or in their list,
        // so they lose nothing.
        if (std::find(account.groups.begin(), account.groups.end(), group.gid) != account.groups.end() ||
            account.gid == group.gid)
            continue;
        const RuleFile rules = read_rule_file(policy_dir.byuid.get(), file);
        if (rules.state != RuleFileState::read)
            continue;
        const std::string who = (account.name.empty() ? "user ID " + std::to_string(uid)
                                                      : account.name + " (uid " + std::to_string(uid) + ")");
        for (const RulePiece &piece : rule_pieces(rules.content)) {
            for (const std::string &name : entries) {
                if (!entry_decides_for(name, piece.text))
                    continue;
                std::string text = piece.text;
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                out.push_back(who + ": byuid/" + file + " line " + std::to_string(piece.line) + ", '" + text +
                              "', by " + name);
                break;
            }
        }
    }
    return out;
}

// The entry, written beside its name and renamed into place only where there is none.
bool make_entry(int sub_fd, const std::string &name, const Group &group, bool *appeared, std::string *why)
{
    *appeared = false;
    // False is for errors only. Where the name is already taken, the result is true with
    // `*appeared` set and `*why` empty, and the caller words the refusal.
    std::string temp;
    Descriptor fd;
    if (!create_beside(sub_fd, name, &temp, &fd, why))
        return false;
    std::string error;
    // Group and mode are set before the file gets its name, so the entry never stands there with
    // others.
    if (fchown(fd.get(), 0, group.gid) != 0 || fchmod(fd.get(), 0750) != 0)
        error = std::string("cannot set the owner and mode of ") + temp + ": " + strerror(errno);
    // Synced before the rename, so that a crash does not leave the name on a file whose owner and
    // mode were not yet stored.
    if (error.empty() && fsync(fd.get()) != 0)
        error = std::string("cannot sync ") + temp + ": " + strerror(errno);
    // Closed even after an error, and the first error is the one kept.
    if (close(fd.release()) != 0 && error.empty())
        error = std::string("cannot close ") + temp + ": " + strerror(errno);
    // RENAME_NOREPLACE makes the test for an existing name and the rename one step; a plain rename
    // would replace a file made there since the caller looked.
    if (error.empty() && renameat2(sub_fd, temp.c_str(), sub_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            *appeared = true;
        else
            error = "cannot rename " + temp + " to " + name + ": " + strerror(errno);
    }
    if (!error.empty() || *appeared) {
        unlinkat(sub_fd, temp.c_str(), 0);
        *why = error;
        return error.empty();
    }
    return true;
}

}  // namespace

bool edit_group_entries(const std::string &dir, const Group &group, bool revoke, bool shadow_ok,
                        const std::vector<std::string> &entries, EditReport *report, std::string *why)
{
    const char *command = revoke ? "revoke" : "grant";
    PolicyDirectory policy_dir;
    if (!open_policy_directory(dir, &policy_dir, why))
        return false;
    // The first entry names the subdirectory for all: "byport/81" gives "byport", and the others
    // are cut at the same length.
    const std::string sub = entries.front().substr(0, entries.front().find('/'));
    // O_NOFOLLOW fails on a subdirectory that is a symbolic link. Entries are made and removed
    // through this descriptor, so the directory checked is the one edited.
    Descriptor sub_fd(openat(policy_dir.dir.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sub_st {};
    if (!sub_fd || fstat(sub_fd.get(), &sub_st) != 0) {
        *why = dir + "/" + sub + ": " + strerror(errno) + " (see brindlet-policy lint)";
        return false;
    }
    for (const auto &[path, st] : {std::pair{dir, policy_dir.dir_st}, std::pair{dir + "/" + sub, sub_st}}) {
        if (const std::string untrusted = untrusted_because(st); !untrusted.empty()) {
            *why = std::string("refusing to ") + command + ": " + path + " is " + untrusted +
                   ", so others could steer root's edit; make it root's and writable by root alone (see "
                   "brindlet-policy lint)";
            return false;
        }
    }
    // Taken before the entries are looked at and held to the end, so that no other edit under the
    // lock comes between look and change.
    Descriptor lock;
    if (!lock_edits(policy_dir.dir.get(), dir, &lock, why)) {
        *why += ": not changed";
        return false;
    }

    // Every entry is looked at before any is changed: one that is something else stops the edit.
    std::vector<std::string> to_change;
    for (const std::string &entry : entries) {
        const std::string name = entry.substr(sub.size() + 1);
        struct stat st {};
        // A link is looked at itself, fails the plain file test below and is refused. Only ENOENT
        // means that the entry is missing; after any other error its state is unknown, so the edit
        // stops.
        if (fstatat(sub_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *why = entry + ": " + strerror(errno) + ": not changed";
                return false;
            }
            if (revoke)
                report->notes.push_back("no " + entry + ": nothing to remove");
            else
                to_change.push_back(entry);
            continue;
        }
        // An access control list admits whom it names besides the group: not the group's entry.
        if (is_group_entry(st, group) && has_access_list(dir + "/" + entry)) {
            *why = entry + " has an access control list, so it is not only root's, of " + group_text(group) +
                   ", mode 0750: not changed (see brindlet-policy lint)";
            return false;
        }
        if (!is_group_entry(st, group)) {
            *why = entry + " exists as " + (S_ISREG(st.st_mode) ? "a plain file" : file_kind(st.st_mode)) + " (" +
                   owner_text(st) + "), not as root's, of " + group_text(group) + ", mode 0750: not changed";
            return false;
        }
        if (revoke)
            to_change.push_back(entry);
        else
            report->notes.push_back(entry + " is already root's, of " + group_text(group) + ", mode 0750");
    }

    // A new entry refuses everyone outside the group, rule-file grants included: those it would
    // shut out are named first, and nothing is made unless that is what is wanted.
    if (!revoke && !to_change.empty()) {
        // Only entries still to be made are asked about. Every line goes into the notes before the
        // refusal, while `*why` quotes the first: three lines end in "and 2 more".
        const std::vector<std::string> lines = shut_out(policy_dir, dir, group, to_change);
        for (const std::string &line : lines)
            report->notes.push_back("shuts out " + line);
        if (!lines.empty() && !shadow_ok) {
            *why = "the new entries would refuse users outside " + group_text(group) +
                   " before their rule files are read, shutting out " + lines.front() +
                   (lines.size() > 1 ? " and " + std::to_string(lines.size() - 1) + " more" : "") +
                   ": nothing made (--shadow-ok makes them all the same)";
            return false;
        }
    }

    // A failure here returns at once and undoes nothing. The report is filled entry by entry, so
    // it tells how far the edit got.
    for (const std::string &entry : to_change) {
        const std::string name = entry.substr(sub.size() + 1);
        if (revoke) {
            if (unlinkat(sub_fd.get(), name.c_str(), 0) != 0) {
                *why = "cannot remove " + entry + ": " + strerror(errno);
                return false;
            }
            report->removed.push_back(entry);
            report->notes.push_back("removed " + entry);
        } else {
            bool appeared = false;
            if (!make_entry(sub_fd.get(), name, group, &appeared, why))
                return false;
            // The name was free when looked at above, but the lock keeps out only those who take
            // it. What has come since is left alone.
            if (appeared) {
                *why = entry + " appeared while it was made: not changed";
                return false;
            }
            report->added.push_back(entry);
            report->notes.push_back("made " + entry + ", root's, of " + group_text(group) +
                                    ", mode 0750: its members may bind it");
        }
        report->changed = true;
    }
    // The sync in make_entry covers the file alone; this one makes the renames and removals last
    // through a crash. If it fails the result is false although entries have changed, so
    // `report->changed` has to be read too.
    if (!report->changed)
        report->notes.emplace_back("nothing changed");
    else if (fsync(sub_fd.get()) != 0) {
        *why = dir + "/" + sub + " is changed, but cannot be synced, so a crash may undo it: " + strerror(errno);
        return false;
    }
    return true;
}
