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
