// What brindlet says about its own command line.
#pragma once

#include <string_view>

// The text of --help.
extern const char USAGE[];

// Says what is wrong with the command line, and where to read more; returns the exit status
// for bad usage, 2.
int bad_usage(std::string_view why);
