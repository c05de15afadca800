// What the helper's exit status means, in words, and what a bind should report for it. Shared by
// the preload library and the launcher; depends on nothing but the C library.
#pragma once

// What the library's bind reports for a helper status: 0 for a bind, otherwise the errno. The
// policy refusals STATUS_NO_RULE_FILE and STATUS_NOT_COVERED read as EACCES, as the kernel's own
// refusal would.
int errno_for_helper_status(int status);

// Why the helper did not bind, in words, for a status other than 0: "no rule file for you", ...;
// any other errno by its text.
const char *helper_refusal_reason(int status);

// True for the statuses by which the policy refuses, as against failures of the bind itself.
bool is_policy_refusal(int status);

// What is wrong with the helper at `path` as installed, in words, written into `text` (with the
// fix, where there is one); false when it is a set-user-ID root program that the user may run.
// Every caller that explains a refusal asks this first: a helper that cannot have its privilege
// refuses everything, whatever the policy says.
bool describe_helper_problem(const char *path, char *text, unsigned long size);

// The library's line for one request under VAVUDAZUVAR_VERBOSE, written into `line` with its
// newline: "vavudazuvar: ADDRESS:PORT granted", or refused or failed with the reason.
// `address` is the address as text, `status` the helper's exit status or -1 when it could not
// run. Returns the length written.
unsigned long format_verbose_line(char *line, unsigned long size, const char *address, unsigned port,
                                  const char *path, int status);
