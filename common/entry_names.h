// Names of the permission directory's entries, relative to the directory. Pure, so that the
// policy tools name exactly what the helper looks up.
#pragma once

#include <cstddef>
#include <cstdint>

// Every name fits the working buffer with room to spare; the longest, an address entry,
// has 27 characters for IPv4 and 60 for IPv6.
constexpr size_t WORKING_BUFFER_SIZE = 100;
constexpr size_t WORKING_BUFFER_FILL = WORKING_BUFFER_SIZE - 1;

void format_port_entry(char *buffer, size_t size, unsigned host_port);
void format_address_entry(char *buffer, size_t size, uint32_t net_addr, unsigned host_port);
void format_rule_file(char *buffer, size_t size, unsigned long uid);

// "byaddr/[TEXT]:PORT", TEXT as inet_ntop writes the address (lower case, the longest run of
// zero groups compressed). The scope ID is no part of the name.
void format_address6_entry(char *buffer, size_t size, const uint8_t address[16], unsigned host_port);
