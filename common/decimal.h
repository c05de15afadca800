// A number written in plain decimal digits, as people type ports, depths, uids and prefix lengths.
//
// Header-only and free of the C++ runtime, the heap and the locale, so every program can read its
// numbers the same way. Only the digits 0-9 count: no sign, no blanks, no base prefix, none of what
// strtoul would skip or take (leading blanks, '+', '-', which it negates). Leading zeros are
// digits like any other; a caller that refuses them says so itself.
#pragma once

#include <string_view>

// True with *value set when text is one or more digits whose value is at most max; false, with
// *value untouched, when text is empty, holds anything but a digit or is above max. The value is
// checked before each step, so no run of digits, however long, can wrap around.
constexpr bool read_decimal(std::string_view text, unsigned long max, unsigned long *value)
{
    if (text.empty())
        return false;
    unsigned long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<unsigned long>(c - '0');
        if (digit > max || v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}
