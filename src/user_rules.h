// The last stage of the permission directory: the real user's rule file.
#pragma once

#include "helper.h"

#include <cstdio>

// Judges one piece of a rule file: true when it is a rule that covers the request in `context`.
using PieceJudge = bool (*)(const char *piece, const void *context);

// Reads the rule file piece by piece, at most 98 characters each, until a piece covers the
// request: true then, false when no piece does. A read error ends the run with its diagnostic.
bool rule_file_grants(FILE *file, PieceJudge judge, const void *context);

// Judges an IPv4 request: `context` is its BindRequest.
bool piece_covers_ipv4(const char *piece, const void *context);

// Binds on the first line that covers the IPv4 request; ends with status 2 when none does.
[[noreturn]] void scan_user_rules(FILE *file, const BindRequest &request);
