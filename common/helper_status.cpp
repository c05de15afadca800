#include "helper_status.h"

#include "protocol.h"

#include <cerrno>
#include <cstring>

int errno_for_helper_status(int status)
{
    if (status == STATUS_NO_RULE_FILE || status == STATUS_NOT_COVERED)
        return EACCES;
    return status;
}

const char *helper_refusal_reason(int status)
{
    switch (status) {
    case STATUS_NO_RULE_FILE:
        return "no rule file for you";
    case STATUS_NOT_COVERED:
        return "no rule in your rule file covers it";
    case STATUS_NOT_EXECUTABLE:
        return "a port or address entry exists but is not executable for you";
    default:
        return strerror(status);
    }
}

bool is_policy_refusal(int status)
{
    return status == STATUS_NO_RULE_FILE || status == STATUS_NOT_COVERED || status == STATUS_NOT_EXECUTABLE;
}
