// What brindlet says about its own command line, and of a PROGRAM that it cannot start.
#pragma once

#include <string_view>

// The text of --help.
extern const char USAGE[];

// Says what is wrong with the command line, and where to read more; returns the exit status
// for bad usage, 2.
int bad_usage(std::string_view why);

// The two halves of bad_usage, for a command line with several faults: each is named, then
// the pointer to --help follows once.
void say_bad_usage(std::string_view why);
int point_to_help();

// Says why PROGRAM could not be executed with `error` ("command not found" for ENOENT, as a
// shell says it); returns the exit status for it, 126 or 127.
int say_exec_failure(const char *program, int error);
