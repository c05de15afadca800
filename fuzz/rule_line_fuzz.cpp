// Arbitrary bytes as a piece of a rule file: the helper's parse and match must agree with a slow
// reference of the grammar, written here independently from the rules in words.
#include "fuzz_target.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {

// C's isspace in the C locale.
const std::string W = "[ \\t\\n\\v\\f\\r]*";
const std::string N = W + "\\+?([0-9]+)";
const std::regex IPV4("^" + W + N + "\\." + N + "\\." + N + "\\." + N + "/" + N + ":" + N + "," + N + W + "$");
const std::regex IPV6("^" + W + "\\[([^\\]]*)\\]/" + N + ":" + N + "," + N + W + "$");

// A decimal text's value, or -1 when it is above 4294967295.
int64_t value_of(const std::string &digits)
{
    const size_t first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    if (significant.size() > 10 || (significant.size() == 10 && significant > "4294967295"))
        return -1;
    return std::stoll(significant);
}

bool bit(const uint8_t *bytes, uint32_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

// Covered when in range, within the ports, and every bit of the request's address below the
// prefix length equals the rule's, while the rule's own bits beyond it are all clear.
bool reference_covers(const uint8_t *rule, const uint8_t *request, uint32_t bits, int64_t len, int64_t first,
                      int64_t last, unsigned port)
{
    if (len > bits || first > 65535 || last > 65535 || port < first || port > last)
        return false;
    for (uint32_t i = 0; i < bits; ++i) {
        if (i < len ? bit(rule, i) != bit(request, i) : bit(rule, i))
            return false;
    }
    return true;
}

void check(bool condition)
{
    if (!condition)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The last 18 bytes make a request (16 of address, 2 of port); the rest, up to its first zero
    // byte, is the piece.
    uint8_t request_bytes[18] = {};
    if (size >= 18) {
        memcpy(request_bytes, data + size - 18, 18);
        size -= 18;
    }
    const std::string piece(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const unsigned port = static_cast<unsigned>(request_bytes[16] << 8 | request_bytes[17]) % 1100;

    std::smatch m;
    AddressRule rule{};
    const bool is_rule = parse_rule_line(piece.c_str(), &rule);
    bool reference_rule = std::regex_match(piece, m, IPV4);
    int64_t v[7] = {};
    for (size_t i = 0; reference_rule && i < 7; ++i) {
        v[i] = value_of(m[i + 1]);
        reference_rule = v[i] >= 0;
    }
    check(is_rule == reference_rule);
    check(rule.consumed == (is_rule ? static_cast<int32_t>(piece.size()) : -1));
    if (is_rule) {
        check(rule.octet[0] == v[0] && rule.octet[1] == v[1] && rule.octet[2] == v[2] && rule.octet[3] == v[3]);
        check(rule.prefix_len == v[4] && rule.first_port == v[5] && rule.last_port == v[6]);
        const bool octets_ok = v[0] <= 255 && v[1] <= 255 && v[2] <= 255 && v[3] <= 255;
        uint8_t rule_bytes[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                                 static_cast<uint8_t>(v[3])};
        // The fuzzed request, and the rule's own address, which reaches the covering cases.
        for (const uint8_t *address :
             {static_cast<const uint8_t *>(request_bytes), static_cast<const uint8_t *>(rule_bytes)}) {
            BindRequest request{};
            memcpy(&request.net_addr, address, 4);
            request.host_port = static_cast<uint16_t>(port);
            request.net_port = htons(request.host_port);
            const bool expected = octets_ok && reference_covers(rule_bytes, address, 32, v[4], v[5], v[6], port);
            check(rule_matches(rule, request) == expected);
        }
    }

    AddressRule6 rule6{};
    const bool is_rule6 = parse_rule6_line(piece.c_str(), &rule6);
    uint8_t address6[16];
    bool reference_rule6 = std::regex_match(piece, m, IPV6) && inet_pton(AF_INET6, m[1].str().c_str(), address6) == 1;
    int64_t w[3] = {};
    for (size_t i = 0; reference_rule6 && i < 3; ++i) {
        w[i] = value_of(m[i + 2]);
        reference_rule6 = w[i] >= 0;
    }
    check(is_rule6 == reference_rule6);
    check(!(is_rule && is_rule6));
    if (is_rule6) {
        check(memcmp(rule6.address, address6, 16) == 0);
        check(rule6.prefix_len == w[0] && rule6.first_port == w[1] && rule6.last_port == w[2]);
        for (const uint8_t *address :
             {static_cast<const uint8_t *>(request_bytes), static_cast<const uint8_t *>(address6)})
            check(rule6_matches(rule6, address, port) ==
                  reference_covers(address6, address, 128, w[0], w[1], w[2], port));
    }
    return 0;
}
