// brindlet --check: asks the helper, as the user, whether binds would be granted, without binding
// anything; with no request, lists what grants the user.
#pragma once

#include <string>
#include <vector>

// Answers each request ("[ADDRESS:]PORT", ADDRESS a name in /etc/hosts too) on standard output
// and returns brindlet's exit status.
int check(const std::vector<std::string> &requests);
