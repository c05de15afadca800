// What a helper's exit status means: one table for every program that reads a status and every
// test that prints one, and the words for each status. Shared by the preload library, the
// supervisor, brindlet and brindlet-policy; depends on nothing but the C library. What is said
// of each bind is in report.h.
#pragma once

#include "judge.h"
#include "protocol.h"

#include <cerrno>
#include <cstdint>

// The bit of `stage` in StatusMeaning::stages.
constexpr uint16_t stage_bit(Stage stage) { return static_cast<uint16_t>(1u << static_cast<unsigned>(stage)); }

// One answer that a helper gives by its status.
struct StatusMeaning {
    int status;
    const char *name;      // as protocol.h names it
    uint16_t stages;       // the steps of the judgement that end with it (stage_bit); 0 for none
    int bind_errno;        // what the caller's bind fails with, 0 when it succeeds
    bool also_from_bind;   // a bind that the system refused (a security module, say) ends with it too
    const char *for_user;  // the policy's answer, to the user whose bind it is
    const char *for_root;  // the same, to root explaining that user's case
};

constexpr uint16_t ENTRY_STAGES = stage_bit(Stage::port_entry) | stage_bit(Stage::address_entry);

// The answers, the first of each status being what the status stands for when nothing else is
// known: callers never ask a helper about the ports that need no privilege, and a permission
// directory that is missing leaves the helper's diagnostic as well.
inline constexpr StatusMeaning STATUS_MEANINGS[] = {
    {STATUS_GRANTED, "STATUS_GRANTED", ENTRY_STAGES | stage_bit(Stage::rule_line), 0, false, "granted", "granted"},
    {STATUS_NO_RULE_FILE, "STATUS_NO_RULE_FILE", stage_bit(Stage::rule_file), EACCES, true, "no rule file for you",
     "no rule file for this user"},
    {STATUS_NO_PRIVILEGE_NEEDED, "STATUS_NO_PRIVILEGE_NEEDED", stage_bit(Stage::unprivileged_port), EACCES, true,
     "the port needs no privilege", "the port needs no privilege"},
    {STATUS_NOT_COVERED, "STATUS_NOT_COVERED", stage_bit(Stage::rule_end), EACCES, false,
     "no rule in your rule file covers it", "no rule in this user's rule file covers it"},
    {STATUS_NO_DIRECTORY, "STATUS_NO_DIRECTORY", stage_bit(Stage::directory), EACCES, false,
     "the permission directory is missing", "the permission directory is missing"},
    {STATUS_NOT_EXECUTABLE, "STATUS_NOT_EXECUTABLE", ENTRY_STAGES, EACCES, true,
     "a port or address entry exists but is not executable for you",
     "a port or address entry exists but is not executable for this user"},
    {STATUS_RULE_FILE_IS_DIRECTORY, "STATUS_RULE_FILE_IS_DIRECTORY", stage_bit(Stage::rule_read), EISDIR, false,
     "your rule file is a directory, which the helper does not read",
     "this user's rule file is a directory, which the helper does not read"},
    {STATUS_RULE_FILE_NOT_REGULAR, "STATUS_RULE_FILE_NOT_REGULAR", stage_bit(Stage::rule_read), EINVAL, true,
     "your rule file is not a regular file, which the helper does not read",
     "this user's rule file is not a regular file, which the helper does not read"},
    {STATUS_BAD_USAGE, "STATUS_BAD_USAGE", 0, ENOSYS, false,
     "the helper was started with a wrong command line, or failed with an errno above 127",
     "the helper was started with a wrong command line, or failed with an errno above 127"},
};

// The first answer with `status`; nullptr for a status that is the errno of a failure.
const StatusMeaning *status_meaning(int status);

// The answer with `status` that `stage` ends with; nullptr when no step ends so.
const StatusMeaning *status_meaning(int status, Stage stage);

// "STATUS_NOT_COVERED", ..., or nullptr: what status_meaning(status) is called.
const char *status_name(int status);

// "unprivileged_port", "rule_end", ...: the stage as judge.h names it.
const char *stage_name(Stage stage);

// What the library's bind reports for a helper status: 0 for a bind, otherwise the errno. The
// policy refusals STATUS_NO_RULE_FILE and STATUS_NOT_COVERED read as EACCES, as the kernel's own
// refusal would.
int errno_for_helper_status(int status);

// Why the helper did not bind, for the user, where no bind was tried (brindlet --check): the
// policy's answer, or any other errno by its text.
const char *status_words_for_user(int status);

// The same for root, of another user's case (brindlet-policy explain).
const char *status_words_for_root(int status);

// Why the helper did not bind, for the user, after a real bind: where the bind itself can have
// ended with the same errno, both readings ("no rule file for you, or the bind itself failed:
// Operation not permitted"). Written into `text`; returns the length.
unsigned long format_bind_refusal(char *text, unsigned long size, int status);

// The length of what snprintf left in a buffer of `size` bytes, from what it returned (`n`):
// the text up to its end, or up to the last byte when it was cut short; 0 on an error.
unsigned long written_length(int n, unsigned long size);

// True for the statuses by which the policy refuses, as against failures of the bind itself.
bool is_policy_refusal(int status);

// What is wrong with the helper at `path` as installed, in words, written into `text` (with the
// fix, where there is one); false when it is a set-user-ID root program that the user may run.
// Every caller that explains a refusal asks this first: a helper that cannot have its privilege
// refuses everything, whatever the policy says.
bool describe_helper_problem(const char *path, char *text, unsigned long size);
