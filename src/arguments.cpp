#include "arguments.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

bool decode_hex_argument(const char *text, uint64_t limit, uint64_t *value)
{
    // strtoul negates a negative number, so "-ffffffffffffffff" would read as 1: a minus
    // sign is refused outright, whatever follows it.
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return false;

    char *end = nullptr;
    errno = 0;
    const unsigned long converted = strtoul(text, &end, 16);
    if (*end != '\0' || errno == ERANGE || converted > limit)
        return false;
    *value = converted;
    return true;
}
