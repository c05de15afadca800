// The last stage of the permission directory: the real user's rule file.
#pragma once

#include "helper.h"

#include <cstdio>

// Reads the rule file piece by piece and binds on the first line that covers the request.
// Ends with the read diagnostic on a read error and with status 2 when no line covers it.
[[noreturn]] void scan_user_rules(FILE *file, const BindRequest &request);
