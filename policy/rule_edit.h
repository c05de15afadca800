// Rule lines from words, the edits of a rule file that grant and revoke them, and the run of an
// edit under the lock, for a user's rule file or a group's entries.
#pragma once

#include "decision.h"
#include "descriptor.h"

#include <string>
#include <sys/stat.h>
#include <vector>

// "PORT" or "FIRST-LAST" (0 to 65535 each) into the range it names, `*last` equal to `*first`
// for one port. False, with what is wrong, for anything else.
bool read_port_range(const std::string &ports, unsigned *first, unsigned *last, std::string *why);

// "[ADDRESS[/LEN]:]PORT[-LAST]" into rule lines that can grant: as rule_lines_of, and what never
// grants refused in lint's words. False, with what is wrong, for either.
bool rule_lines_for(const std::string &words, std::vector<std::string> *lines, std::string *why);

// "[ADDRESS[/LEN]:]PORT[-LAST]" into rule lines: without an address, one line for each family
// ("0.0.0.0/0:P,L" and "[::]/0:P,L"); a name in /etc/hosts, one line for each of its addresses.
// An IPv6 address may carry a scope ("[fe80::1%lo]"), which no rule holds: the rule covers the
// address whatever the scope. The lines are written whatever they grant: a rule that never grants
// is for the caller to turn away, in lint's words (rule_never_grants). False, with what is wrong in
// words, for words that make no rule.
bool rule_lines_of(const std::string &words, std::vector<std::string> *lines, std::string *why);

// Why a rule line that rule_lines_of wrote never grants anything, in lint's words; "" when it can.
std::string rule_never_grants(const std::string &line);

struct Edit {
    std::string content;                      // the file's new content
    std::vector<std::string> notes;           // what was done or left, line by line
    std::vector<std::string> added, removed;  // whole lines, as written, without their line end
    bool changed;
    bool still_granted;  // after a revoke, another line still grants one of the rules
};

// Appends each rule that the content does not already grant; every other byte stays.
Edit grant_rules(const std::string &content, const std::vector<std::string> &rules);

// Takes the rules' ports out of every line of the same address and prefix: a line that holds
// nothing else goes, and a line whose range reaches beyond them is cut to what is left (one line
// each side); every other byte stays.
Edit revoke_rules(const std::string &content, const std::vector<std::string> &rules);

struct RuleFile;

// The file in the permission directory whose lock serialises root's edits of rule files.
constexpr const char EDIT_LOCK[] = ".edit-lock";

// Why root's edits could not rely on the lock file `st`: "" when it is a plain file of root's
// that no one else may open; the others could hold its lock and stall every edit.
std::string lock_untrusted_because(const struct stat &st);

// Waits for the exclusive lock on DIR/.edit-lock (made root's, mode 600, when missing) through
// `dir_fd`, the permission directory, and keeps it in `*lock` until that is closed or the
// process ends, so that a command that dies leaves no lock behind.
bool lock_edits(int dir_fd, const std::string &dir, Descriptor *lock, std::string *why);

// Puts `content` in place of byuid/NAME as it was read (`was`: absent, or read), or removes the
// file when `remove`: a temporary file beside it, written and synced, then renamed over it. The
// new file is root's, with the old file's group and permission bits (set-user-ID, set-group-ID
// and sticky bits cleared), 0644 when there was none. `*moved` is set, and nothing changed,
// when byuid/NAME is no longer the file that was read: read it again and start over.
bool replace_rule_file(int byuid_fd, const std::string &name, const RuleFile &was, const std::string &content,
                       bool remove, bool *moved, std::string *why);

// A fresh hidden file beside NAME in `dir_fd`, ".NAME.XXXXXX", made with O_EXCL and never
// through a link, mode 600, open for writing in `*fd`; its name in `*temp`.
bool create_beside(int dir_fd, const std::string &name, std::string *temp, Descriptor *fd, std::string *why);

// What an edit did, for people and for configuration tools.
struct EditReport {
    std::string name;  // the user's or the group's; "" for an ID without one
    unsigned long id = 0;
    std::string file;  // relative to the permission directory, "byuid/4242"; "" for a group's entries
    bool changed = false;
    std::vector<std::string> added, removed;  // rule lines; for a group, the entries
    std::vector<std::string> notes;           // what was done or left, in words
};

// Grants (or, with `revoke`, revokes) `rules` in the rule file of `account`, under the edit lock,
// atomically, in the permission directory `dir`. False, with `*why`, when it refuses, or when
// what it was asked would not take effect: a grant that entries refuse the user first adds
// nothing, a revoke after which another rule or an entry still grants says so. `*report` holds
// what was done either way. Needs root.
bool edit_rule_file(const std::string &dir, const Account &account, bool revoke, const std::vector<std::string> &rules,
                    EditReport *report, std::string *why);
