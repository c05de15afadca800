#include "requests.h"

#include "helper_arguments.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

bool parse_port_number(const std::string &text, unsigned *port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    *port = static_cast<unsigned>(value);
    return true;
}

std::string parse_request(const std::string &text, int default_family, Request *request)
{
    Request r{};
    r.family = default_family;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return "an IPv6 request is written [ADDRESS]:PORT, not '" + text + "'";
        const std::string address = text.substr(1, close - 1);
        if (inet_pton(AF_INET6, address.c_str(), r.address6) != 1)
            return "not an IPv6 address: '" + address + "'";
        r.family = AF_INET6;
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        const std::string address = text.substr(0, colon);
        in_addr four{};
        if (inet_pton(AF_INET, address.c_str(), &four) != 1)
            return "not an IPv4 address: '" + address + "' (write IPv6 addresses in brackets)";
        r.family = AF_INET;
        r.net_addr = four.s_addr;
        port = text.substr(colon + 1);
    }
    if (!parse_port_number(port, &r.port))
        return "not a port (0 to 65535): '" + port + "'" + (port == text ? "" : " in '" + text + "'");
    *request = r;
    return "";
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

std::vector<std::string> helper_arguments(const Request &request)
{
    char port[HEX32_SIZE];
    format_hex(htons(static_cast<uint16_t>(request.port)), port);
    if (request.family == AF_INET6) {
        char address[ADDRESS6_SIZE];
        format_address6(request.address6, address);
        return {address, port, "0"};
    }
    char address[HEX32_SIZE];
    format_hex(request.net_addr, address);
    return {address, port};
}

BindRequest bind_request_of(const Request &request)
{
    BindRequest four{};
    four.net_addr = request.net_addr;
    four.host_port = static_cast<uint16_t>(request.port);
    four.net_port = htons(four.host_port);
    return four;
}

BindRequest6 bind_request6_of(const Request &request)
{
    BindRequest6 six{};
    memcpy(six.address, request.address6, sizeof six.address);
    six.host_port = static_cast<uint16_t>(request.port);
    six.net_port = htons(six.host_port);
    return six;
}

Verdict judge_request_of(const Request &request, const PolicyAccess &access)
{
    if (request.family == AF_INET6)
        return judge_request6(bind_request6_of(request), access);
    return judge_request(bind_request_of(request), access);
}
