/*
 * Splits LD_PRELOAD text at colons and blanks, matches entries by file name alone, and counts the
 * depth down. Both list walks must split alike, so that whatever one finds the other removes.
 */
#include "preload_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether the LD_PRELOAD entry of `length` bytes at `entry` names this library, in any directory.
bool is_this_library(const char *entry, size_t length)
{
    constexpr size_t NAME_LENGTH = sizeof LIBRARY_FILE_NAME - 1;
    // The search is bounded by `length` because an entry ends at a separator, not at a NUL.
    const char *base = static_cast<const char *>(memrchr(entry, '/', length));
    base = base != nullptr ? base + 1 : entry;
    return static_cast<size_t>(entry + length - base) == NAME_LENGTH &&
           memcmp(base, LIBRARY_FILE_NAME, NAME_LENGTH) == 0;
}

}  // namespace

size_t without_this_library(const char *preload, char *kept)
{
    size_t used = 0;
    for (const char *p = preload; *p != '\0';) {
        const size_t length = strcspn(p, ": ");
        if (!is_this_library(p, length) && length > 0) {
            // A colon goes in only between kept entries, so `kept` never outgrows `preload`:
            // "a.so::b.so" becomes "a.so:b.so".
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

bool preloads_this_library(const char *preload)
{
    for (const char *p = preload; *p != '\0';) {
        const size_t length = strcspn(p, ": ");
        if (is_this_library(p, length))
            return true;
        p += length;
        if (*p != '\0')
            ++p;
    }
    return false;
}

DepthStep depth_step(const char *depth, char next[DEPTH_TEXT_SIZE])
{
    char *end = nullptr;
    const long levels = strtol(depth, &end, 10);
    if (end == depth || *end != '\0')
        return DepthStep::none;
    // "3" gives the next level "2"; 1, 0 and negative counts end here.
    if (levels <= 1)
        return DepthStep::last;
    (void)snprintf(next, DEPTH_TEXT_SIZE, "%ld", levels - 1);
    return DepthStep::pass_on;
}
