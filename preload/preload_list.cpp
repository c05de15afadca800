#include "preload_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t without_this_library(const char *preload, char *kept)
{
    constexpr size_t NAME_LENGTH = sizeof LIBRARY_FILE_NAME - 1;
    size_t used = 0;
    for (const char *p = preload; *p != '\0';) {
        const size_t length = strcspn(p, ": ");
        const char *base = static_cast<const char *>(memrchr(p, '/', length));
        base = base != nullptr ? base + 1 : p;
        const bool ours = static_cast<size_t>(p + length - base) == NAME_LENGTH &&
                          memcmp(base, LIBRARY_FILE_NAME, NAME_LENGTH) == 0;
        if (!ours && length > 0) {
            if (used > 0)
                kept[used++] = ':';
            memcpy(kept + used, p, length);
            used += length;
        }
        p += length;
        if (*p != '\0')
            ++p;
    }
    kept[used] = '\0';
    return used;
}

DepthStep depth_step(const char *depth, char next[DEPTH_TEXT_SIZE])
{
    char *end = nullptr;
    const long levels = strtol(depth, &end, 10);
    if (end == depth || *end != '\0')
        return DepthStep::none;
    if (levels <= 1)
        return DepthStep::last;
    (void)snprintf(next, DEPTH_TEXT_SIZE, "%ld", levels - 1);
    return DepthStep::pass_on;
}
