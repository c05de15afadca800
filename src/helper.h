// The request that one run of the IPv4 helper judges, and its one privileged action.
#pragma once

#include <cstdint>

constexpr unsigned LAST_PRIVILEGED_PORT = 1023;

struct BindRequest {
    uint32_t net_addr;   // as the socket address holds it: network byte order
    uint16_t net_port;   // network byte order
    uint16_t host_port;  // ntohs(net_port)
};

// Binds descriptor 0 to the request's socket address and ends the run: 0 when bound,
// otherwise the bind's errno.
[[noreturn]] void bind_and_finish();
