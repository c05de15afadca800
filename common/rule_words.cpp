/*
 * Puts rule pieces into words and says why a parsed rule can never grant a privileged bind. A
 * piece is tried as IPv4 first and then as IPv6; both cannot succeed, since the IPv6 form opens
 * with a bracket. The never_grants functions return the first reason found: limits, then stray
 * address bits, then ports. An empty string means that rule_words has no words for the piece, but
 * that never_grants has no objection to the rule.
 */
#include "rule_words.h"

#include "protocol.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>

std::string ports_text(unsigned first, unsigned last)
{
    return first == last ? "port " + std::to_string(first)
                         : "ports " + std::to_string(first) + "-" + std::to_string(last);
}

std::string rule_words(const std::string &piece)
{
    AddressRule four{};
    AddressRule6 six{};
    char text[INET6_ADDRSTRLEN] = "";
    if (parse_rule_line(piece.c_str(), &four) && rule_in_range(four)) {
        in_addr net{};
        net.s_addr = htonl(rule_address(four));
        inet_ntop(AF_INET, &net, text, sizeof text);
        return std::string(text) + "/" + std::to_string(four.prefix_len) + " " +
               ports_text(four.first_port, four.last_port);
    }
    if (parse_rule6_line(piece.c_str(), &six) && rule6_in_range(six)) {
        inet_ntop(AF_INET6, six.address, text, sizeof text);
        return "[" + std::string(text) + "]/" + std::to_string(six.prefix_len) + " " +
               ports_text(six.first_port, six.last_port);
    }
    return "";
}

namespace {

// Why a line's port range grants nothing whatever its address, or nullptr: the same for both
// families.
const char *range_never_grants(uint32_t first, uint32_t last)
{
    if (first > last)
        return "the first port is above the last: it covers no port";
    if (first > LAST_PRIVILEGED_PORT)
        return "every port in the range is 1024 or above: they need no privilege, the rule never matters";
    // first is not above last here, so this is the range 0,0 alone; 0,80 passes, as it still
    // covers 1 to 80.
    if (last == 0)
        return "port 0 needs no privilege: it lets the kernel choose a free port, the rule never matters";
    return nullptr;
}

}  // namespace

std::string never_grants(const AddressRule &r)
{
    static const char *const octet_names[] = {"first", "second", "third", "fourth"};
    for (int i = 0; i < 4; ++i)
        if (r.octet[i] > 255)
            return std::string("the ") + octet_names[i] + " octet, " + std::to_string(r.octet[i]) +
                   ", is above 255: the line is passed over";
    // Checked before the mask is formed: prefix_mask is undefined for lengths above 32.
    if (r.prefix_len > 32)
        return "the prefix length " + std::to_string(r.prefix_len) + " is above 32: the line is passed over";
    if (r.first_port > 65535 || r.last_port > 65535)
        return "a port above 65535: the line is passed over";
    if ((rule_address(r) & ~prefix_mask(r.prefix_len)) != 0) {
        in_addr network{};
        network.s_addr = htonl(rule_address(r) & prefix_mask(r.prefix_len));
        return "the address has bits set beyond /" + std::to_string(r.prefix_len) +
               ", so it covers no address (the network is " + inet_ntoa(network) + "/" + std::to_string(r.prefix_len) +
               ")";
    }
    if (const char *why = range_never_grants(r.first_port, r.last_port); why != nullptr)
        return why;
    return "";
}

std::string never_grants(const AddressRule6 &r)
{
    if (r.prefix_len > 128)
        return "the prefix length " + std::to_string(r.prefix_len) + " is above 128: the line is passed over";
    if (r.first_port > 65535 || r.last_port > 65535)
        return "a port above 65535: the line is passed over";
    uint8_t network[16];
    for (uint32_t i = 0; i < 16; ++i)
        network[i] = static_cast<uint8_t>(r.address[i] & prefix6_mask_byte(r.prefix_len, i));
    // A rule's address covers itself only when masking leaves it unchanged. fe80::1/64 fails on
    // its last byte, and the network shown is fe80::.
    if (!prefix6_covers(r.address, r.prefix_len, r.address)) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, network, text, sizeof text);
        return "the address has bits set beyond /" + std::to_string(r.prefix_len) +
               ", so it covers no address (the network is [" + text + "]/" + std::to_string(r.prefix_len) + ")";
    }
    if (const char *why = range_never_grants(r.first_port, r.last_port); why != nullptr)
        return why;
    // From /96 on the whole mapped prefix is fixed, so nothing else is covered. A shorter one,
    // such as ::/0, also covers addresses that are not mapped.
    if (r.prefix_len >= 96 && is_ipv4_mapped(r.address))
        return "an IPv4-mapped address never judges anything here: mapped requests are judged by the IPv4 lines";
    return "";
}

bool rule_grants(const std::string &piece)
{
    AddressRule four{};
    AddressRule6 six{};
    if (parse_rule_line(piece.c_str(), &four))
        return never_grants(four).empty();
    // A piece of neither form gives false here, before never_grants is asked.
    return parse_rule6_line(piece.c_str(), &six) && never_grants(six).empty();
}
