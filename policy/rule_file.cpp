/*
 * Opens the permission directory and its byuid/ as descriptors, reads one rule file by name
 * beneath byuid/, and puts into words why a file's owner or mode rules it out.
 * open_policy_directory comes first: the descriptor it leaves in `byuid` is the kind
 * read_rule_file looks names up in, so a later rename of the path does not redirect the lookup.
 * Failures come back as text with the errno beside it, and read_rule_file sorts its outcome into a
 * state.
 */
#include "rule_file.h"

#include "judge.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool open_policy_directory(const std::string &path, PolicyDirectory *out, std::string *why)
{
    // The permission directory itself may be a link that root made, and the helper follows it
    // too; byuid/ within it is never reached through one.
    out->dir.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out->dir || fstat(out->dir.get(), &out->dir_st) != 0) {
        out->error = errno;
        *why = path + ": " + strerror(out->error);
        return false;
    }
    out->byuid.reset(openat(out->dir.get(), "byuid", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out->byuid) {
        // Copied before fstatat below can overwrite errno, since the last message must name the
        // failure of the open.
        const int error = out->error = errno;
        struct stat st {};
        // ENOTDIR alone proves nothing: a plain file named byuid gives it as well as a link does.
        // Only the second look, at the name itself, tells them apart.
        if ((error == ENOTDIR || error == ELOOP) && fstatat(out->dir.get(), "byuid", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            out->byuid_is_link = true;
            *why = path + "/byuid: a symbolic link, which the tools never follow (see brindlet-policy lint)";
            return false;
        }
        *why = path + "/byuid: " + strerror(error);
        return false;
    }
    if (fstat(out->byuid.get(), &out->byuid_st) != 0) {
        out->error = errno;
        *why = path + "/byuid: " + strerror(out->error);
        return false;
    }
    return true;
}

const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISLNK(mode))
        return "a symbolic link";
    // A regular file ends up here too, so read_rule_file tests S_ISREG before it asks.
    return "not a plain file";
}

RuleFile read_rule_file(int byuid_fd, const std::string &name)
{
    RuleFile out;
    // Looked at before it is opened, and found as itself when it is a symbolic link: a device
    // is never opened, a FIFO never waited on, a link never followed.
    int opened = -1;
    const int error = open_for_reading(byuid_fd, name.c_str(), O_NOFOLLOW, &opened, &out.st);
    const Descriptor fd(opened);
    // A real file's mode has type bits, so zero means that no status was obtained and the error is
    // all there is to go by.
    if (error != 0 && out.st.st_mode == 0) {
        out.error = error;
        if (out.error == ENOENT) {
            out.state = RuleFileState::absent;
        } else {
            out.state = RuleFileState::failed;
            out.problem = std::string("cannot be opened: ") + strerror(out.error);
        }
        return out;
    }
    if (S_ISLNK(out.st.st_mode)) {
        // As an open that does not follow it fails: what it leads to is not known here.
        out.error = ELOOP;
        out.state = RuleFileState::refused;
        out.problem = "a symbolic link, which the tools never follow";
    } else if (!S_ISREG(out.st.st_mode)) {
        out.state = RuleFileState::refused;
        out.problem = std::string(file_kind(out.st.st_mode)) + ", not a plain file";
    } else if (error != 0) {
        out.error = error;
        out.state = RuleFileState::failed;
        out.problem = std::string("cannot be opened: ") + strerror(out.error);
    } else if (out.st.st_nlink != 1) {
        // With a link count of 2 the problem reads "has 2 names (hard links), ...".
        out.state = RuleFileState::refused;
        out.problem = "has " + std::to_string(out.st.st_nlink) +
                      " names (hard links), so it may be another file as well";
    } else {
        out.state = RuleFileState::read;
        char buffer[8192];
        for (;;) {
            // An interrupted read matches no branch below and is simply tried again.
            const ssize_t n = read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                out.content.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                out.error = errno;
                out.state = RuleFileState::failed;
                out.problem = std::string("cannot be read: ") + strerror(out.error);
                // What was read before the error is dropped, so half a rule file never passes for
                // a whole one.
                out.content.clear();
                break;
            }
        }
    }
    return out;
}

std::string untrusted_because(const struct stat &st)
{
    // The first reason found wins: root's file with mode 0666 is "writable by everyone", with 0664
    // "writable by its group".
    if (st.st_uid != 0)
        return "not owned by root";
    if ((st.st_mode & S_IWOTH) != 0)
        return "writable by everyone";
    if ((st.st_mode & S_IWGRP) != 0)
        return "writable by its group";
    return "";
}
