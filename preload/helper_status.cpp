/*
 * Takes a helper status as an errno, except 1 and 2, which stand for rule refusals and would
 * otherwise read as EPERM and ENOENT.
 */
#include "helper_status.h"

#include <cerrno>
#include <cstring>

int errno_for_helper_status(int status)
{
    // A status of 0 comes back as 0.
    if (status == 1 || status == 2)
        return EACCES;
    return status;
}

const char *helper_refusal_reason(int status)
{
    switch (status) {
    case 1:
        return "no rule file for you";
    case 2:
        return "no rule in your rule file covers it";
    case EACCES:
        return "a port or address entry exists but is not executable for you";
    default:
        return strerror(status);
    }
}

bool is_policy_refusal(int status)
{
    return status == 1 || status == 2 || status == EACCES;
}
