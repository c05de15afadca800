// A line written where the program writes its errors, without ever waiting for whoever reads
// them: the supervisor serves every bind of the tree, and a stopped terminal, a full pipe or a
// socket nobody reads must not hold it up. A line that cannot go out at once is dropped.
#pragma once

#include <cstddef>

// Writes `length` bytes of `text` to `fd` at once, whole or in part, or drops them.
void write_now(int fd, const char *text, size_t length);
