// How the tests print the judgement's stages and the helpers' statuses when an expectation
// fails: by their names, from the shared status table, rather than as bytes or bare numbers.
#pragma once

#include "helper_status.h"
#include "judge.h"

#include <cstring>
#include <ostream>

// GoogleTest looks for PrintTo in the namespace of the type printed, the global one for Stage.
inline void PrintTo(Stage stage, std::ostream *out) { *out << "Stage::" << stage_name(stage); }

// A helper's exit status, with every name that it has: the statuses of the policy's answers
// share their numbers with each other and with errnos. Compare statuses as HelperStatus for it.
inline void PrintTo(HelperStatus status, std::ostream *out)
{
    *out << static_cast<int>(status) << " (";
    const char *separator = "";
    for (const StatusMeaning &meaning : STATUS_MEANINGS) {
        if (meaning.status == status) {
            *out << separator << meaning.name;
            separator = ", ";
        }
    }
    if (const char *name = strerrorname_np(status); name != nullptr)
        *out << separator << name;
    *out << ')';
}
