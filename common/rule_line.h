// One line of a per-user rule file, "a.b.c.d/len:first,last". Pure functions shared by the
// helper, the tests, the fuzzers and the policy tools.
#pragma once

#include "bind_request.h"

#include <cstddef>
#include <cstdint>

struct AddressRule {
    uint32_t octet[4];  // octet[0] is the most significant
    uint32_t prefix_len;
    uint32_t first_port;  // host order, inclusive
    uint32_t last_port;
    int32_t consumed;  // characters of the piece that the rule took up, -1 when it is no rule
};

// Why a piece is not a rule, for the policy tools; the helper passes over such pieces silently.
enum class RuleProblem {
    none,
    missing_number,     // a number was expected at `offset`
    minus_sign,         // a number carries a minus sign
    number_too_large,   // a number exceeds 4294967295
    missing_separator,  // `expected` was wanted at `offset`
    trailing_text,      // something follows the rule
    bad_address,        // the text in brackets is not an IPv6 address
};

struct RuleSyntax {
    RuleProblem problem;
    size_t offset;  // where in the piece the problem starts
    char expected;  // the separator wanted, for missing_separator
};

// Parses one piece: white space may stand before the rule, after it and before each number,
// nowhere else; a number is decimal with an optional plus sign. True when the whole piece is
// exactly one rule; its fields may still lie beyond their limits (see rule_in_range).
bool parse_rule_line(const char *piece, AddressRule *rule, RuleSyntax *syntax = nullptr);

// Each octet at most 255, the prefix length at most 32, both ports at most 65535.
bool rule_in_range(const AddressRule &rule);

// The 32-bit value with the `len` highest bits set; prefix_mask(0) is 0.
constexpr uint32_t prefix_mask(uint32_t len) { return len == 0 ? 0 : UINT32_MAX << (32 - len); }

// Byte `i` of the 128-bit value with the `len` highest bits set: the IPv6 prefix_mask, byte by
// byte as the address is stored.
constexpr uint8_t prefix6_mask_byte(uint32_t len, uint32_t i)
{
    const uint32_t bits = len >= 8 * (i + 1) ? 8 : (len > 8 * i ? len - 8 * i : 0);
    return static_cast<uint8_t>(0xff00u >> bits);
}

// The rule's address in host order, unmasked.
constexpr uint32_t rule_address(const AddressRule &rule)
{
    return rule.octet[0] << 24 | rule.octet[1] << 16 | rule.octet[2] << 8 | rule.octet[3];
}

// True when the parsed rule is in range and covers the request. The rule's address is not
// masked: one with bits set beyond its prefix covers nothing.
bool rule_matches(const AddressRule &rule, const BindRequest &request);

// One IPv6 line, "[ADDRESS]/LEN:FIRST,LAST": ADDRESS is whatever inet_pton takes for IPv6,
// written without blanks; the numbers and the white space follow the IPv4 line's rules.
struct AddressRule6 {
    uint8_t address[16];
    uint32_t prefix_len;
    uint32_t first_port;
    uint32_t last_port;
    int32_t consumed;
};

bool parse_rule6_line(const char *piece, AddressRule6 *rule, RuleSyntax *syntax = nullptr);

// The prefix length at most 128, both ports at most 65535.
bool rule6_in_range(const AddressRule6 &rule);

// True when the `len` highest bits of `address` equal the rule's address, which is not masked.
bool prefix6_covers(const uint8_t rule_address[16], uint32_t len, const uint8_t address[16]);

bool rule6_matches(const AddressRule6 &rule, const uint8_t address[16], unsigned host_port);

// True for ::ffff:a.b.c.d: such a request is judged as the IPv4 request for a.b.c.d, so no IPv6
// rule or entry ever judges it.
bool is_ipv4_mapped(const uint8_t address[16]);

// A decimal number of a rule line at `*pos`, after optional white space and an optional plus
// sign; advances `*pos` past it. False, with the problem in `syntax`, for anything else.
bool read_rule_number(const char *piece, size_t *pos, uint32_t *value, RuleSyntax *syntax);
