// One table of policies and requests that reaches every step of the judgement in both families,
// with the status the helper ends with. The helpers' end-to-end tests run it on the installed
// helpers; the tools' tests hold explain and --check to the same answers.
#pragma once

#include "requests.h"

#include <functional>
#include <string>
#include <vector>

namespace judgements {

struct Case {
    const char *what;
    std::function<void()> policy;  // laid out on a fresh permission directory
    const char *request;           // as people write it: "127.0.0.1:443", "[::1]:443"
    int status;                    // the helper's
    std::string diagnostic;        // what the helper writes on standard error; "" when silent
};

const std::vector<Case> &cases();

// Lays out the case's policy on a fresh permission directory; returns its request.
Request lay_out(const Case &c);

}  // namespace judgements
