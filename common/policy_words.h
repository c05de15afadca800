// Words that the tools share about what they find in the permission directory, so that
// explain, list and --check say each thing alike. The helper's own statuses have theirs in
// helper_status.h; these name what a status alone cannot: which directory stopped the
// judgement, and who besides root can change a rule file.
#pragma once

#include <string>
#include <sys/stat.h>

// "the permission directory /etc/brindlet is not searchable for you, so none of its entries can
// be reached", or the same for a subdirectory ("/etc/brindlet/byport is ..."); `whom` is "you"
// or "this user". What the helper's EACCES means when an entry was never reached.
std::string unsearchable_words(const std::string &directory, bool permission_directory, const char *whom);

// "the permission directory /etc/brindlet cannot be entered: Not a directory": why the judgement
// stopped before any entry, for an `error` that the status table has no words of its own for.
std::string unenterable_words(const std::string &directory, int error);

// The names that the trust words use: the user the file is for (by its name, byuid/UID), and the
// file's owner and group.
struct RuleFileNames {
    std::string shown;  // "byuid/1000"
    unsigned long uid;  // the user it is for
    std::string user;   // that user's name, or the ID
    std::string owner;  // the name of its owner, or the ID
    std::string group;  // the name of its group, or the ID
};

// "byuid/1000 is alice's own file: alice can change what it grants", or the same for another
// owner, a group or everyone who may write it; "" when root alone can change it. The helper
// reads any rule file it finds, whoever owns it.
std::string rule_file_trust_words(const RuleFileNames &names, const struct stat &st);
