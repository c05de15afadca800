// VAVUDAZUVAR_DEPTH=N keeps the library in LD_PRELOAD for N levels of exec: this process is one
// of them, and the last takes the library out for everything it starts.
#include "preload_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void limit_depth()
{
    const char *depth = getenv("VAVUDAZUVAR_DEPTH");
    if (depth == nullptr)
        return;
    char *end = nullptr;
    const long levels = strtol(depth, &end, 10);
    if (end == depth || *end != '\0')
        return;
    if (levels > 1) {
        char text[24];
        (void)snprintf(text, sizeof text, "%ld", levels - 1);
        setenv("VAVUDAZUVAR_DEPTH", text, 1);
        return;
    }
    unsetenv("VAVUDAZUVAR_DEPTH");
    const char *preload = getenv("LD_PRELOAD");
    if (preload == nullptr)
        return;
    // The program has not started yet, so allocating here is safe, and no length is too long.
    char *kept = static_cast<char *>(malloc(strlen(preload) + 1));
    if (kept == nullptr)
        return;
    if (without_this_library(preload, kept) == 0)
        unsetenv("LD_PRELOAD");
    else
        setenv("LD_PRELOAD", kept, 1);
    free(kept);
}

}  // namespace
