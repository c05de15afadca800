/*
 * Parses a request as typed and converts the result into text, a socket address, the helper's
 * arguments and the requests the helper decodes. Input is checked in the parsing; the conversions
 * take a Request as it stands, and their casts to 16 bits keep the port whole only up to 65535.
 * bind_address_of and request_text treat any family but AF_INET6 as IPv4. Addresses stay in
 * network byte order throughout, ports in host order until a conversion applies htons.
 */
#include "requests.h"

#include "decimal.h"
#include "helper_call.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool parse_port_number(const std::string &text, unsigned *port)
{
    // At most five digits, leading zeros among them: "00080" is a port, "000080" is not.
    unsigned long value = 0;
    if (text.size() > 5 || !read_decimal(text, 65535, &value))
        return false;
    *port = static_cast<unsigned>(value);
    return true;
}

// Brackets are looked for first, as an IPv6 address has colons of its own. Unbracketed "::1:80" is
// split at its last colon, and "::1" then fails as IPv4. The work is done on a local Request, so
// *request changes only on success.
bool parse_request(const std::string &text, int default_family, Request *request, std::string *why)
{
    Request r{};
    // With a port alone the zeroed address stays, which is the wildcard of either family.
    r.family = default_family;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // The bound is tested before the next character is looked at: "[::1]" ends at its bracket
        // and has no port.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *why = "an IPv6 request is written [ADDRESS]:PORT, not '" + text + "'";
            return false;
        }
        std::string address = text.substr(1, close - 1);
        if (const size_t percent = address.find('%'); percent != std::string::npos) {
            // The scope goes with the bind alone: the policy names no interface.
            const std::string scope = address.substr(percent + 1);
            unsigned long index = 0;
            // A scope that is no 32-bit number is looked up as a name. if_nametoindex gives 0 for
            // an unknown one, so 0 means failure unless "0" itself was written.
            if (!read_decimal(scope, UINT32_MAX, &index))
                index = scope.empty() ? 0 : if_nametoindex(scope.c_str());
            if (index == 0 && scope != "0") {
                *why = "not a scope (an interface's name or number): '" + scope + "' in '" + text + "'";
                return false;
            }
            r.scope_id = static_cast<uint32_t>(index);
            // inet_pton takes no scope, so the address must lose it first.
            address.resize(percent);
        }
        if (inet_pton(AF_INET6, address.c_str(), r.address6) != 1) {
            *why = "not an IPv6 address: '" + address + "'";
            return false;
        }
        r.family = AF_INET6;
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        const std::string address = text.substr(0, colon);
        in_addr four{};
        if (inet_pton(AF_INET, address.c_str(), &four) != 1) {
            *why = "not an IPv4 address: '" + address + "' (write IPv6 addresses in brackets)";
            return false;
        }
        r.family = AF_INET;
        r.net_addr = four.s_addr;
        port = text.substr(colon + 1);
    }
    if (!parse_port_number(port, &r.port)) {
        *why = "not a port (0 to 65535): '" + port + "'" + (port == text ? "" : " in '" + text + "'");
        return false;
    }
    *request = r;
    return true;
}

std::string request_text(const Request &request)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (request.family == AF_INET6) {
        inet_ntop(AF_INET6, request.address6, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(request.port);
    }
    in_addr four{};
    four.s_addr = request.net_addr;
    inet_ntop(AF_INET, &four, text, sizeof text);
    return std::string(text) + ":" + std::to_string(request.port);
}

BindAddress bind_address_of(const Request &request)
{
    BindAddress a{};
    a.family = request.family;
    a.port = request.port;
    if (request.family == AF_INET6) {
        a.address.six.sin6_family = AF_INET6;
        a.address.six.sin6_port = htons(static_cast<uint16_t>(request.port));
        memcpy(a.address.six.sin6_addr.s6_addr, request.address6, sizeof request.address6);
        a.address.six.sin6_scope_id = request.scope_id;
        a.length = sizeof(sockaddr_in6);
    } else {
        a.address.four.sin_family = AF_INET;
        a.address.four.sin_port = htons(static_cast<uint16_t>(request.port));
        a.address.four.sin_addr.s_addr = request.net_addr;
        a.length = sizeof(sockaddr_in);
    }
    return a;
}

std::vector<std::string> helper_arguments(const Request &request)
{
    HelperCommand command;
    form_helper_command(bind_address_of(request), &command);
    std::vector<std::string> args;
    // argv[0], the program's name, is skipped. The strings are copies, so they outlive the local
    // command.
    for (char *const *arg = command.argv + 1; *arg != nullptr; ++arg)
        args.emplace_back(*arg);
    return args;
}

BindRequest bind_request_of(const Request &request)
{
    BindRequest four{};
    four.net_addr = request.net_addr;
    four.host_port = static_cast<uint16_t>(request.port);
    // Both orders are kept: for port 80 a little-endian machine holds 80 in host_port and 20480 in
    // net_port.
    four.net_port = htons(four.host_port);
    return four;
}

BindRequest6 bind_request6_of(const Request &request)
{
    BindRequest6 six{};
    memcpy(six.address, request.address6, sizeof six.address);
    six.scope_id = request.scope_id;
    six.host_port = static_cast<uint16_t>(request.port);
    six.net_port = htons(six.host_port);
    return six;
}
