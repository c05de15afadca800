// Rule lines from words, and the edits of a rule file that grant and revoke them.
#pragma once

#include "descriptor.h"

#include <string>
#include <sys/stat.h>
#include <vector>

// "[ADDRESS[/LEN]:]PORT[-LAST]" into rule lines: without an address, one line for each family
// ("0.0.0.0/0:P,L" and "[::]/0:P,L"); a name in /etc/hosts, one line for each of its addresses.
// Returns "" or what is wrong, in words.
std::string rule_lines_for(const std::string &words, std::vector<std::string> *lines);

struct Edit {
    std::string content;             // the file's new content
    std::vector<std::string> notes;  // what was done or left, line by line
    bool changed;
};

// Appends each rule that the content does not already grant; every other byte stays.
Edit grant_rules(const std::string &content, const std::vector<std::string> &rules);

// Removes the lines that are exactly these rules; every other byte stays.
Edit revoke_rules(const std::string &content, const std::vector<std::string> &rules);

struct RuleFile;

// The file in the permission directory whose lock serialises root's edits of rule files.
constexpr const char EDIT_LOCK[] = ".edit-lock";

// Why root's edits could not rely on the lock file `st`: "" when it is a plain file of root's
// that no one else may open; the others could hold its lock and stall every edit.
std::string lock_untrusted_because(const struct stat &st);

// Waits for the exclusive lock on DIR/.edit-lock (made root's, mode 600, when missing) through
// `dir_fd`, the permission directory, and keeps it in `*lock` until that is closed or the
// process ends, so that a command that dies leaves no lock behind. Returns "" or the error.
std::string lock_edits(int dir_fd, const std::string &dir, Descriptor *lock);

// Puts `content` in place of byuid/NAME as it was read (`was`: absent, or read), or removes the
// file when `remove`: a temporary file beside it, written and synced, then renamed over it. The
// new file is root's, with the old file's group and permission bits (set-user-ID, set-group-ID
// and sticky bits cleared), 0644 when there was none. `*moved` is set, and nothing changed,
// when byuid/NAME is no longer the file that was read: read it again and start over. Returns ""
// or the error.
std::string replace_rule_file(int byuid_fd, const std::string &name, const RuleFile &was, const std::string &content,
                              bool remove, bool *moved);
