// VAVUDAZUVAR_DEPTH=N keeps the library in LD_PRELOAD for N levels of exec: this process is one
// of them, and the last takes the library out for everything it starts.
#include "preload_list.h"

#include <cstdlib>
#include <cstring>

namespace {

bool last_level = false;
char passed_on[DEPTH_TEXT_SIZE] = "";  // what the next level is given, "" for no count

__attribute__((constructor)) void limit_depth()
{
    const char *depth = getenv("VAVUDAZUVAR_DEPTH");
    if (depth == nullptr)
        return;
    const DepthStep step = depth_step(depth, passed_on);
    if (step == DepthStep::none)
        return;
    if (step == DepthStep::pass_on) {
        setenv("VAVUDAZUVAR_DEPTH", passed_on, 1);
        return;
    }
    last_level = true;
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

bool last_library_level() { return last_level; }

const char *depth_passed_on() { return passed_on[0] != '\0' ? passed_on : nullptr; }
