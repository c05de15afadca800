// A group's port and address entries, root:GROUP 0750, made and removed under the edit lock as
// rule files are edited: never through a link, atomically, synced.
#pragma once

#include "rule_edit.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct Group {
    std::string name;  // "" for a group ID without a name
    gid_t gid;
};

// A group name or a numeric group ID. False, with what is wrong, when there is no such group.
bool find_group(const std::string &who, Group *group, std::string *why);

// "[ADDRESS:]PORT[-LAST]" into the entries that grant it, relative to the permission directory:
// one for each port, "byport/81", or with an address, one for each port and each address of a
// name, "byaddr/127.0.0.1:81". False with what is wrong: with `*never` set, in lint's words, for
// ports that need no grant; otherwise for words that name no entry.
bool entries_for(const std::string &words, std::vector<std::string> *entries, bool *never, std::string *why);

// Makes each entry root:GROUP 0750 (or, with `revoke`, removes it) in the permission directory
// `dir`, under the edit lock. Refuses, naming it, an entry that exists as anything else, and
// makes nothing where the new entries would shut out rule-file lines of users outside the group
// unless `shadow_ok`. False with `*why` when it refuses; `*report` holds what was done. Needs
// root.
bool edit_group_entries(const std::string &dir, const Group &group, bool revoke, bool shadow_ok,
                        const std::vector<std::string> &entries, EditReport *report, std::string *why);
