// Decoding of the helper's numeric command-line arguments. Pure: no output, no exit.
#pragma once

#include <cstdint>

// Reads `text` as a native unsigned integer in hexadecimal, the way strtoul in base 16 does
// (leading white space, a plus sign and a 0x prefix are accepted; an empty text is 0).
// Returns false, leaving `value` alone, when the text is not wholly such a number, carries a
// minus sign, or exceeds `limit`.
bool decode_hex_argument(const char *text, uint64_t limit, uint64_t *value);

// Reads an IPv6 address argument: exactly 32 hexadecimal digits of either case, two for each
// of the 16 bytes in order; no sign, prefix or blank. Returns false, leaving `bytes` alone,
// for anything else.
bool decode_address6_argument(const char *text, uint8_t bytes[16]);

#include "bind_request.h"

// The IPv4 helper's command line, the program's name first: exactly the address and the port.
// False for anything else. The port is not judged here.
bool decode_request(int argc, char **argv, BindRequest *request);

// The IPv6 helper's: the address, the port and the scope ID, each decoded in turn.
bool decode_request6(int argc, char **argv, BindRequest6 *request);
