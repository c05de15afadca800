/*
 * Picks the helper's path by address family, and writes numbers and address bytes as hexadecimal
 * text into the caller's arrays.
 */
#include "helper_arguments.h"

#include <cstddef>

#include <cstdlib>
#include <sys/socket.h>

namespace {
const char DIGITS[] = "0123456789abcdef";
}

const char *helper_path(int family)
{
    const char *path = getenv(family == AF_INET6 ? "VAVUDAZUVAR_HELPER6" : "VAVUDAZUVAR_HELPER");
    // A variable set to the empty string counts as unset.
    if (path != nullptr && path[0] != '\0')
        return path;
    return family == AF_INET6 ? VAVUDAZUVAR_LIBEXEC_DIR "/helper6" : VAVUDAZUVAR_LIBEXEC_DIR "/helper";
}

void format_hex(uint32_t value, char text[HEX32_SIZE])
{
    // Digits come out lowest first, so 0x1f is gathered as "f1" and then reversed.
    char reversed[HEX32_SIZE];
    int n = 0;
    do {
        reversed[n++] = DIGITS[value & 15];
        value >>= 4;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        text[i] = reversed[n - 1 - i];
    text[n] = '\0';
}

void format_address6(const uint8_t address[16], char text[ADDRESS6_SIZE])
{
    for (size_t i = 0; i < 16; ++i) {
        text[2 * i] = DIGITS[address[i] >> 4];
        text[2 * i + 1] = DIGITS[address[i] & 15];
    }
    text[32] = '\0';
}
