// What the next program's LD_PRELOAD holds: VAVUDAZUVAR_DEPTH counts the levels of exec that
// keep the library, and the last of them takes the library's own entries out. Pure: no heap, no
// environment, no C++ runtime.
#pragma once

#include <cstddef>

// The file name by which an LD_PRELOAD entry names this library, in any directory.
inline constexpr char LIBRARY_FILE_NAME[] = "libvavudazuvar.so";

// `preload` without the entries whose file name is LIBRARY_FILE_NAME, the others kept in their
// order and joined by colons, written into `kept`, which has room for strlen(preload) + 1
// bytes. The dynamic loader separates entries by colons or blanks, and skips empty ones.
// Returns the length written; 0 when no entry is left.
size_t without_this_library(const char *preload, char *kept);

// Whether an entry of `preload` names this library: the next program would load it.
bool preloads_this_library(const char *preload);

// What this level does for the value of VAVUDAZUVAR_DEPTH.
enum class DepthStep {
    none,     // not a whole number: the variable is left as it is
    pass_on,  // more than 1: the next level gets one fewer, written into `next`
    last,     // 1 or less: this level is the last; the library and the variable go
};
constexpr size_t DEPTH_TEXT_SIZE = 24;
DepthStep depth_step(const char *depth, char next[DEPTH_TEXT_SIZE]);

// True in the process that is the last of the levels VAVUDAZUVAR_DEPTH gave: it took the library
// out for what it starts, as the caller chose.
bool last_library_level();

// The count of levels that the next program is given, as VAVUDAZUVAR_DEPTH's value; nullptr
// when no count is kept (none was given, or this level is the last).
const char *depth_passed_on();
