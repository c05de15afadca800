// A request as a helper judges it, decoded from its command line.
#pragma once

#include <cstdint>

struct BindRequest {
    uint32_t net_addr;   // as the socket address holds it: network byte order
    uint16_t net_port;   // network byte order
    uint16_t host_port;  // ntohs(net_port)
};

struct BindRequest6 {
    uint8_t address[16];  // as sin6_addr holds it
    uint16_t net_port;
    uint16_t host_port;
    uint32_t scope_id;  // no part of any judgement; only the bind uses it
};
