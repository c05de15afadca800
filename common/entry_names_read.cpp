// The names of entries and rule files read back, as entry_names.h declares them: apart from the
// formats, so that a helper, which only writes names, links none of this.
#include "entry_names.h"

#include "protocol.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

// Decimal digits alone, up to `most`; the value read even with leading zeros.
NameProblem parse_decimal(std::string_view text, unsigned long most, unsigned long *value)
{
    // Ten characters are enough for 4294967294, the largest limit passed in, and keep v far from
    // overflowing 64 bits. A longer name is refused even if the extra digits are zeros.
    if (text.empty() || text.size() > 10)
        return NameProblem::not_a_number;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return NameProblem::not_a_number;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > most)
        return NameProblem::not_a_number;
    *value = static_cast<unsigned long>(v);
    // "080" stores 80 and reports leading_zeros, while a lone "0" is well formed.
    return text.size() > 1 && text[0] == '0' ? NameProblem::leading_zeros : NameProblem::none;
}

}  // namespace

NameProblem parse_port_entry(std::string_view name, unsigned *host_port)
{
    unsigned long port = 0;
    const NameProblem problem = parse_decimal(name, 65535, &port);
    if (problem == NameProblem::not_a_number)
        return problem;
    *host_port = static_cast<unsigned>(port);
    if (problem != NameProblem::none)
        return problem;
    return port > LAST_PRIVILEGED_PORT ? NameProblem::unprivileged_port : NameProblem::none;
}

NameProblem parse_address_entry(std::string_view name, AddressEntry *entry)
{
    // The last colon is the one before the port, since an IPv6 address has colons of its own.
    const size_t colon = name.rfind(':');
    const bool six = !name.empty() && name[0] == '[';
    if (colon == std::string_view::npos || (six && (colon == 0 || name[colon - 1] != ']')))
        return NameProblem::no_port;
    if (const NameProblem port = parse_port_entry(name.substr(colon + 1), &entry->host_port); port != NameProblem::none)
        return port;
    // In "[::1]:80" the colon is at 5, so three characters from index 1 give "::1". The bracket
    // test above ensures colon is at least 2, so the subtraction cannot wrap.
    const std::string_view address = six ? name.substr(1, colon - 2) : name.substr(0, colon);
    char text[INET6_ADDRSTRLEN];
    if (address.size() >= sizeof text)
        return NameProblem::not_an_address;
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    *entry = {six ? AF_INET6 : AF_INET, {}, entry->host_port};
    if (inet_pton(entry->family, text, entry->address) != 1)
        return NameProblem::not_an_address;
    char written[WORKING_BUFFER_SIZE];
    if (six) {
        format_address6_entry(written, sizeof written, entry->address, entry->host_port);
    } else {
        uint32_t net_addr = 0;
        memcpy(&net_addr, entry->address, sizeof net_addr);
        format_address_entry(written, sizeof written, net_addr, entry->host_port);
    }
    // Writing the parsed address back and comparing catches every other spelling: "[0:0::1]:80"
    // parses, but is written "[::1]:80".
    if (std::string_view(written).substr(strlen("byaddr/")) != name)
        return NameProblem::not_as_written;
    // Tested after the spelling, so a mapped address written differently is reported as
    // not_as_written.
    if (six && is_ipv4_mapped(entry->address))
        return NameProblem::ipv4_mapped;
    return NameProblem::none;
}

NameProblem parse_rule_file(std::string_view name, unsigned long *uid)
{
    return parse_decimal(name, 4294967294ul, uid);
}
