// Requests as people write them: "[ADDRESS:]PORT", ADDRESS being A.B.C.D or [IPV6].
#pragma once

#include "bind_request.h"
#include "helper_call.h"
#include "judge.h"
#include "rule_line.h"

#include <cstdint>
#include <sys/socket.h>
#include <string>
#include <vector>

struct Request {
    int family;            // AF_INET or AF_INET6
    uint32_t net_addr;     // IPv4, network byte order
    uint8_t address6[16];  // IPv6
    unsigned port;
    uint32_t scope_id;  // IPv6: the scope a bind carries ("[fe80::1%lo]"); no part of any judgement
};

// Parses "PORT", "A.B.C.D:PORT" or "[IPV6]:PORT", IPV6 with a scope as a bind may carry one,
// "%NAME" or "%NUMBER" of an interface ("[fe80::1%lo]:80"); without an address, `default_family`'s
// wildcard. False, with what is wrong in words in `*why`, when the text is none of those.
bool parse_request(const std::string &text, int default_family, Request *request, std::string *why);

// "127.0.0.1:443", "[::1]:443": the address as the entry names write it.
std::string request_text(const Request &request);

// A port as people write it: decimal, 0 to 65535, nothing else.
bool parse_port_number(const std::string &text, unsigned *port);

// The request as bind would be given it: the wildcard or the address, the port, its scope ID.
BindAddress bind_address_of(const Request &request);

// The helper's arguments for the request, after the program's name, as every caller forms
// them: address and port for IPv4; address, port and its scope ID for IPv6.
std::vector<std::string> helper_arguments(const Request &request);

// The request as the helper decodes it from those arguments.
BindRequest bind_request_of(const Request &request);
BindRequest6 bind_request6_of(const Request &request);

// The helper's verdict on the request: IPv4 or IPv6 by its family.
template <PolicyAccess Access> Verdict judge_request_of(const Request &request, Access &access)
{
    if (request.family == AF_INET6)
        return judge_request6(bind_request6_of(request), access);
    return judge_request(bind_request_of(request), access);
}
