// The helpers' command-line arguments, formed from a socket address's fields: the native
// unsigned readings in lower-case hexadecimal without a prefix, and for IPv6 the 16 address
// bytes as 32 digits. No allocation and no locale, so the library may use it anywhere.
#pragma once

#include <cstdint>

constexpr int HEX32_SIZE = 9;      // up to 8 digits and the terminating zero
constexpr int ADDRESS6_SIZE = 33;  // 32 digits and the terminating zero

// The helper for AF_INET or AF_INET6 binds. The paths are fixed at build time; the variables
// VAVUDAZUVAR_HELPER and VAVUDAZUVAR_HELPER6 name others for tests. Whoever reads them runs with
// the user's own rights, so they grant nothing.
const char *helper_path(int family);

// `value` in lower-case hexadecimal, without leading zeros ("0" for zero).
void format_hex(uint32_t value, char text[HEX32_SIZE]);

// The 16 bytes, two digits each, in order.
void format_address6(const uint8_t address[16], char text[ADDRESS6_SIZE]);
