// Rule files as the tools open them. Whoever can write byuid/ can plant a symbolic link, a FIFO
// or a second name of another file there, and root's tools must not be led by it: a rule file is
// opened once, without following a link and without blocking, judged by its own descriptor, and
// read only when it is a plain file with one name.
#pragma once

#include "descriptor.h"

#include <string>
#include <sys/stat.h>

// The permission directory and its byuid/, as descriptors; byuid/ is never reached through a
// symbolic link.
struct PolicyDirectory {
    Descriptor dir;
    Descriptor byuid;
    struct stat dir_st {};
    struct stat byuid_st {};
    int error = 0;               // of the open that failed
    bool byuid_is_link = false;  // byuid/ is a symbolic link, which the tools do not follow
};

// Opens `path` and its byuid/. False, with what is wrong in words, when either cannot be opened.
bool open_policy_directory(const std::string &path, PolicyDirectory *out, std::string *why);

enum class RuleFileState {
    absent,   // no such file
    read,     // a plain file with one name: `content` holds it
    refused,  // something else, named in `problem`: neither read nor waited on
    failed,   // it could not be opened or read: `problem` and `error`
};

struct RuleFile {
    RuleFileState state = RuleFileState::absent;
    std::string problem;
    int error = 0;
    struct stat st {};  // of the opened descriptor, for read and refused
    std::string content;
};

// "a directory", "a FIFO", ... for what is not a plain file.
const char *file_kind(mode_t mode);

// Opens and reads byuid/NAME through the descriptor of byuid/.
RuleFile read_rule_file(int byuid_fd, const std::string &name);

// Why root must not trust a file or directory that the helper trusts: "" when it is root's and
// no one else may write it; otherwise "not owned by root" or "writable by its group" (or
// "by everyone").
std::string untrusted_because(const struct stat &st);
