// The library's own entries taken out of an LD_PRELOAD value, for the last level of exec that
// is to keep the library (VAVUDAZUVAR_DEPTH). Pure: no heap, no environment, no C++ runtime.
#pragma once

#include <cstddef>

// The file name by which an LD_PRELOAD entry names this library, in any directory.
inline constexpr char LIBRARY_FILE_NAME[] = "libvavudazuvar.so";

// `preload` without the entries whose file name is LIBRARY_FILE_NAME, the others kept in their
// order and joined by colons, written into `kept`, which has room for strlen(preload) + 1
// bytes. The dynamic loader separates entries by colons or blanks, and skips empty ones.
// Returns the length written; 0 when no entry is left.
size_t without_this_library(const char *preload, char *kept);
