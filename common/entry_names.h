// Names of the permission directory's entries, relative to the directory. Pure, so that the
// policy tools name exactly what the helper looks up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Every name fits the working buffer with room to spare; the longest, an address entry,
// has 27 characters for IPv4 and 60 for IPv6.
constexpr size_t WORKING_BUFFER_SIZE = 100;
constexpr size_t WORKING_BUFFER_FILL = WORKING_BUFFER_SIZE - 1;

// Why a name found in the permission directory is none that the helper ever looks up; the
// helpers only write names, and these readings of them are for everyone who lists the directory.
enum class NameProblem : uint8_t {
    none,               // the helper looks it up
    not_a_number,       // a port or user ID that is not decimal digits alone, or too large
    leading_zeros,      // the helper writes no leading zeros; the number read is still given
    unprivileged_port,  // above LAST_PRIVILEGED_PORT: the helper turns such a port away first
    no_port,            // an address entry without ":PORT"
    not_an_address,     // the address part is no IPv4 dotted quad or bracketed IPv6 address
    not_as_written,     // an address written otherwise than the helper writes it
    ipv4_mapped,        // judged as its IPv4 address, under that address's name
};

void format_port_entry(char *buffer, size_t size, unsigned host_port);
// The name of byport/NAME, as format_port_entry writes it for `*host_port`.
NameProblem parse_port_entry(std::string_view name, unsigned *host_port);

void format_address_entry(char *buffer, size_t size, uint32_t net_addr, unsigned host_port);

// What the name of an address entry stands for.
struct AddressEntry {
    int family;           // AF_INET or AF_INET6
    uint8_t address[16];  // IPv4 in the first four bytes, network order
    unsigned host_port;
};
// The name of byaddr/NAME, as format_address_entry or format_address6_entry writes it. For
// not_as_written and ipv4_mapped, `*entry` holds what was read, so that the name the helper
// does write can be given.
NameProblem parse_address_entry(std::string_view name, AddressEntry *entry);

void format_rule_file(char *buffer, size_t size, unsigned long uid);
// The name of byuid/NAME, as format_rule_file writes it for a user ID that getuid can return
// (0 to 4294967294).
NameProblem parse_rule_file(std::string_view name, unsigned long *uid);

// "byaddr/[TEXT]:PORT", TEXT as inet_ntop writes the address (lower case, the longest run of
// zero groups compressed). The scope ID is no part of the name.
void format_address6_entry(char *buffer, size_t size, const uint8_t address[16], unsigned host_port);
