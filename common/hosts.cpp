/*
 * Turns the text of a request into one or more Request values, resolving host names through
 * /etc/hosts alone. parse_requests splits the text at its last colon; a front part that
 * is_host_name accepts goes through host_addresses to host_addresses_in, and each address found is
 * put back before the port and given to parse_request. Text of another form goes to parse_request
 * unchanged.
 */
#include "hosts.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>

bool is_host_name(std::string_view text)
{
    return !text.empty() &&
           text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
               std::string_view::npos &&
           std::any_of(text.begin(), text.end(), [](char c) { return isalpha(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string> host_addresses(std::string_view name)
{
    // A file that cannot be opened leaves the content empty, so the caller sees the same as for an
    // unknown name.
    std::ifstream in("/etc/hosts");
    std::stringstream content;
    content << in.rdbuf();
    return host_addresses_in(content.str(), name);
}

std::vector<std::string> host_addresses_in(std::string_view content, std::string_view name)
{
    std::vector<std::string> out;
    const std::string wanted(name);
    std::istringstream in{std::string(content)};
    std::string line;
    while (std::getline(in, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string address, alias;
        if (!(words >> address))
            continue;
        bool named = false;
        // Every word after the address counts, so the name may be the first one or a later alias.
        while (words >> alias)
            named = named || strcasecmp(alias.c_str(), wanted.c_str()) == 0;
        if (!named)
            continue;
        // The canonical text, so that each address is asked once however it is written.
        // An IPv4-mapped address is judged as its IPv4 address in every way, and so is written.
        unsigned char bytes[16];
        char text[INET6_ADDRSTRLEN] = "";
        // IPv4 is tried first, so at most one of `four` and `six` is true, and `bytes` holds 4 or
        // 16 valid bytes accordingly.
        const bool four = inet_pton(AF_INET, address.c_str(), bytes) == 1;
        const bool six = !four && inet_pton(AF_INET6, address.c_str(), bytes) == 1;
        const bool mapped = six && is_ipv4_mapped(bytes);
        std::string shown;
        if ((four || mapped) && inet_ntop(AF_INET, mapped ? bytes + 12 : bytes, text, sizeof text) != nullptr)
            shown = text;
        else if (six && inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr)
            shown = "[" + std::string(text) + "]";
        if (!shown.empty() && std::find(out.begin(), out.end(), shown) == out.end())
            out.push_back(shown);
    }
    return out;
}

bool parse_requests(const std::string &text, int default_family, std::vector<Request> *requests, std::string *why)
{
    // The last colon is the one before the port. Bracketed IPv6 text such as "[::1]:80" is left to
    // parse_request.
    const size_t colon = text.rfind(':');
    if (text.empty() || text[0] == '[' || colon == std::string::npos || !is_host_name(text.substr(0, colon))) {
        Request request{};
        if (!parse_request(text, default_family, &request, why))
            return false;
        *requests = {request};
        return true;
    }
    const std::string name = text.substr(0, colon);
    const std::vector<std::string> addresses = host_addresses(name);
    if (addresses.empty()) {
        *why = "'" + name + "' is no address, and /etc/hosts has no such name (names are looked up there alone)";
        return false;
    }
    std::vector<Request> out;
    for (const std::string &address : addresses) {
        Request request{};
        if (!parse_request(address + text.substr(colon), default_family, &request, why))
            return false;
        out.push_back(request);
    }
    *requests = out;
    return true;
}
