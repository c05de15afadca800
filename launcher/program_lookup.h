// Finding PROGRAM as the exec of execvp would, and what kind of program it is.
#pragma once

#include "program_kind.h"

#include <string>
#include <string_view>

// PROGRAM as the exec of execvp would find it; "" when no file on PATH is executable.
std::string find_program(std::string_view name);

// What the exec of the file at `path` runs (for a script, its interpreter), read without waiting
// on it; NOT_ELF for anything but a file that can be read.
ProgramKind kind_of(const std::string &path);
