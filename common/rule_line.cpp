/*
 * Parses rule lines of both families and decides whether a rule covers a request. The parsers move
 * one position through a zero-terminated piece; each step advances it on success, or records the
 * problem and ends the parse. The terminator is neither blank nor digit, so the scans stop there
 * without a length. Parsing accepts any 32-bit number, so rule_matches and rule6_matches test the
 * ranges before they use the fields.
 */
#include "rule_line.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// isspace and isdigit of the C locale, the helper's, whatever locale a tool runs in; written
// out so that the scan of a long rule file makes no call per character.
inline bool is_blank(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

// The value of a decimal digit; above 9 for anything else.
inline unsigned digit_value(char c) { return static_cast<unsigned char>(c - '0'); }

// White space is not skipped here, so "1 .2.3.4/8:80,80" fails at offset 1 with '.' expected,
// while "1. 2.3.4/8:80,80" passes.
bool read_separator(const char *piece, size_t *pos, char wanted, RuleSyntax *syntax)
{
    if (piece[*pos] != wanted) {
        *syntax = {RuleProblem::missing_separator, *pos, wanted};
        return false;
    }
    ++*pos;
    return true;
}

// The closing white space, line end included, and then nothing.
bool read_end(const char *piece, size_t *pos, RuleSyntax *syntax)
{
    while (is_blank(piece[*pos]))
        ++*pos;
    if (piece[*pos] != '\0') {
        *syntax = {RuleProblem::trailing_text, *pos, 0};
        return false;
    }
    return true;
}

// A decimal number as a %u conversion takes it, except that a minus sign or a value above
// 4294967295 (which %u would wrap into range) makes the piece no rule. Inlined into the
// parsers: a rule file's scan spends its time here.
[[gnu::always_inline]] inline bool take_number(const char *piece, size_t *pos, uint32_t *value, RuleSyntax *syntax)
{
    size_t p = *pos;
    while (is_blank(piece[p]))
        ++p;
    unsigned d = digit_value(piece[p]);
    // The unsigned difference puts characters below '0' above 9 too: '/' gives 255. One comparison
    // therefore rejects both sides.
    if (d > 9) {
        if (piece[p] == '-') {
            *syntax = {RuleProblem::minus_sign, p, 0};
            return false;
        }
        if (piece[p] == '+')
            d = digit_value(piece[++p]);
        if (d > 9) {
            *syntax = {RuleProblem::missing_number, p, 0};
            return false;
        }
    }
    const size_t start = p;
    uint64_t v = d;
    while ((d = digit_value(piece[++p])) <= 9) {
        // v is at most 4294967295 before each step, so ten times it plus 9 fits 64 bits. For
        // "4294967296" the last step gives 429496729 * 10 + 6, one above the limit, and the number
        // is refused before it can wrap.
        v = v * 10 + d;
        if (v > UINT32_MAX) {
            *syntax = {RuleProblem::number_too_large, start, 0};
            return false;
        }
    }
    *value = static_cast<uint32_t>(v);
    *pos = p;
    return true;
}

}  // namespace

bool read_rule_number(const char *piece, size_t *pos, uint32_t *value, RuleSyntax *syntax)
{
    return take_number(piece, pos, value, syntax);
}

bool parse_rule_line(const char *piece, AddressRule *rule, RuleSyntax *syntax)
{
    RuleSyntax ignored{};
    RuleSyntax *s = syntax != nullptr ? syntax : &ignored;
    *s = {RuleProblem::none, 0, 0};
    rule->consumed = -1;

    uint32_t *const fields[7] = {&rule->octet[0],   &rule->octet[1],   &rule->octet[2], &rule->octet[3],
                                 &rule->prefix_len, &rule->first_port, &rule->last_port};
    // The separator that follows each field but the last.
    static const char separators[6] = {'.', '.', '.', '/', ':', ','};

    size_t pos = 0;
    for (int i = 0; i < 7; ++i) {
        if (!take_number(piece, &pos, fields[i], s))
            return false;
        if (i < 6 && !read_separator(piece, &pos, separators[i], s))
            return false;
    }
    if (!read_end(piece, &pos, s))
        return false;
    rule->consumed = static_cast<int32_t>(pos);
    return true;
}

bool rule_in_range(const AddressRule &rule)
{
    for (uint32_t octet : rule.octet)
        if (octet > 255)
            return false;
    return rule.prefix_len <= 32 && rule.first_port <= 65535 && rule.last_port <= 65535;
}

bool rule_matches(const AddressRule &rule, const BindRequest &request)
{
    // Has to come first: prefix_mask shifts by 32 - len, which is undefined for a length above 32,
    // and an octet above 255 would spill into its neighbour's bits.
    if (!rule_in_range(rule))
        return false;
    if (request.host_port < rule.first_port || request.host_port > rule.last_port)
        return false;
    return (ntohl(request.net_addr) & prefix_mask(rule.prefix_len)) == rule_address(rule);
}

bool parse_rule6_line(const char *piece, AddressRule6 *rule, RuleSyntax *syntax)
{
    RuleSyntax ignored{};
    RuleSyntax *s = syntax != nullptr ? syntax : &ignored;
    *s = {RuleProblem::none, 0, 0};
    rule->consumed = -1;

    size_t pos = 0;
    while (is_blank(piece[pos]))
        ++pos;
    if (!read_separator(piece, &pos, '[', s))
        return false;
    const char *close = strchr(piece + pos, ']');
    char text[INET6_ADDRSTRLEN];
    const size_t length = close == nullptr ? 0 : static_cast<size_t>(close - (piece + pos));
    // The length must leave room in text for the terminator that inet_pton needs; without this
    // test the copy below could overrun it.
    if (close == nullptr || length >= sizeof text) {
        *s = {close == nullptr ? RuleProblem::missing_separator : RuleProblem::bad_address, pos,
              close == nullptr ? ']' : '\0'};
        return false;
    }
    memcpy(text, piece + pos, length);
    text[length] = '\0';
    if (inet_pton(AF_INET6, text, rule->address) != 1) {
        *s = {RuleProblem::bad_address, pos, 0};
        return false;
    }
    pos += length + 1;
    if (!read_separator(piece, &pos, '/', s) || !take_number(piece, &pos, &rule->prefix_len, s) ||
        !read_separator(piece, &pos, ':', s) || !take_number(piece, &pos, &rule->first_port, s) ||
        !read_separator(piece, &pos, ',', s) || !take_number(piece, &pos, &rule->last_port, s) ||
        !read_end(piece, &pos, s))
        return false;
    rule->consumed = static_cast<int32_t>(pos);
    return true;
}

bool is_ipv4_mapped(const uint8_t address[16])
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(address, prefix, sizeof prefix) == 0;
}

bool rule6_in_range(const AddressRule6 &rule)
{
    return rule.prefix_len <= 128 && rule.first_port <= 65535 && rule.last_port <= 65535;
}

bool prefix6_covers(const uint8_t rule_address[16], uint32_t len, const uint8_t address[16])
{
    // For len 10 the masks are 0xff, 0xc0 and then zeros, so a rule byte wholly past the prefix
    // must be 0 to match.
    for (uint32_t i = 0; i < 16; ++i)
        if ((address[i] & prefix6_mask_byte(len, i)) != rule_address[i])
            return false;
    return true;
}

bool rule6_matches(const AddressRule6 &rule, const uint8_t address[16], unsigned host_port)
{
    // Without the range test, a length such as 200 would mask like 128.
    return rule6_in_range(rule) && rule.first_port <= host_port && host_port <= rule.last_port &&
           prefix6_covers(rule.address, rule.prefix_len, address);
}
