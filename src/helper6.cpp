// vavudazuvar's IPv6 helper: binds the IPv6 socket on descriptor 0 to a privileged port when
// the permission directory grants it to the real user. An IPv4-mapped address is judged as
// the IPv4 request, and the dual-stack wildcard only when both its halves are granted. Runs
// set-user-ID root; the exit status is the answer. Every path ends the process.
#include "arguments.h"
#include "helper.h"
#include "outcome.h"
#include "permission_directory.h"
#include "rule_line.h"
#include "user_rules.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

const char REVISION_ID[] = "helper6.cpp " VAVUDAZUVAR_VERSION " 2026-12-18";

namespace {

struct BindRequest6 {
    uint8_t address[16];  // as sin6_addr holds it
    uint16_t host_port;
};

// Built before any lookup, so that whichever stage grants binds exactly what was asked.
sockaddr_in6 socket_address;

bool piece_covers_ipv6(const char *piece, const void *context)
{
    const auto *request = static_cast<const BindRequest6 *>(context);
    AddressRule6 rule{};
    return parse_rule6_line(piece, &rule) && rule6_matches(rule, request->address, request->host_port);
}

bool is_unspecified(const uint8_t a[16])
{
    static const uint8_t zero[16] = {};
    return memcmp(a, zero, sizeof zero) == 0;
}

// The wildcard on a socket that also accepts IPv4 binds the IPv4 wildcard too. When the option
// cannot be read, descriptor 0 is no IPv6 socket, and the stricter reading holds.
bool takes_ipv4_too()
{
    int v6only = 0;
    socklen_t length = sizeof v6only;
    if (getsockopt(0, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) != 0)
        return true;
    return v6only == 0;
}

// The IPv6 stages: port entry (which grants both families, so it binds at once), address
// entry, rule file. Returns when they grant; ends the run when they refuse.
void judge_ipv6(const BindRequest6 &request)
{
    enter_permission_directory();

    format_port_entry(working_buffer, WORKING_BUFFER_FILL, request.host_port);
    if (entry_grants(working_buffer))
        bind_and_finish();

    format_address6_entry(working_buffer, WORKING_BUFFER_FILL, request.address, request.host_port);
    if (entry_grants(working_buffer))
        return;
    if (!rule_file_grants(open_user_rules(), piece_covers_ipv6, &request))
        finish_with(2);
}

// The IPv4 half of a dual-stack wildcard, once the IPv6 half has granted: the address entry
// and the rule file's IPv4 lines for 0.0.0.0, the file read again from its start.
void judge_ipv4_wildcard(uint16_t net_port, uint16_t host_port)
{
    const BindRequest request{0, net_port, host_port};
    format_address_entry(working_buffer, WORKING_BUFFER_FILL, 0, host_port);
    if (entry_grants(working_buffer))
        return;
    if (!rule_file_grants(open_user_rules(), piece_covers_ipv4, &request))
        finish_with(2);
}

}  // namespace

void bind_and_finish()
{
    if (bind(0, reinterpret_cast<const sockaddr *>(&socket_address), sizeof socket_address) == 0)
        _exit(0);
    finish_with(static_cast<unsigned>(errno));
}

int main(int argc, char **argv)
{
    if (argc != 4)
        report_bad_usage();

    BindRequest6 request{};
    if (!decode_address6_argument(argv[1], request.address))
        report_bad_usage();
    uint64_t port = 0;
    if (!decode_hex_argument(argv[2], UINT16_MAX, &port))
        report_bad_usage();
    uint64_t scope = 0;
    if (!decode_hex_argument(argv[3], UINT32_MAX, &scope))
        report_bad_usage();

    const uint16_t net_port = static_cast<uint16_t>(port);
    request.host_port = ntohs(net_port);
    if (request.host_port > LAST_PRIVILEGED_PORT)
        finish_with(1);

    socket_address.sin6_family = AF_INET6;
    socket_address.sin6_port = net_port;
    socket_address.sin6_flowinfo = 0;
    memcpy(&socket_address.sin6_addr, request.address, sizeof request.address);
    socket_address.sin6_scope_id = static_cast<uint32_t>(scope);

    if (is_ipv4_mapped(request.address)) {
        BindRequest mapped{};
        memcpy(&mapped.net_addr, request.address + 12, sizeof mapped.net_addr);
        mapped.net_port = net_port;
        mapped.host_port = request.host_port;
        consult_permission_directory(mapped);
    }

    judge_ipv6(request);
    if (is_unspecified(request.address) && takes_ipv4_too())
        judge_ipv4_wildcard(net_port, request.host_port);
    bind_and_finish();
}
