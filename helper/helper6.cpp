// vavudazuvar's IPv6 helper: binds the IPv6 socket on descriptor 0 to a privileged port when
// the permission directory grants it to the real user. An IPv4-mapped address is judged as the
// IPv4 request, and `::` only when both its halves are granted. Runs set-user-ID root; the exit
// status is the answer.
#include "arguments.h"
#include "judge.h"
#include "outcome.h"
#include "system.h"

#include <cstring>
#include <netinet/in.h>

namespace {
const char REVISION_ID[] = "helper6.cpp " VAVUDAZUVAR_VERSION " " VAVUDAZUVAR_RELEASE_DATE;
}

int main(int argc, char **argv)
{
    BindRequest6 request{};
    if (!decode_request6(argc, argv, &request))
        report_bad_usage(REVISION_ID);

    // Built before any lookup, so that whichever stage grants binds exactly what was asked.
    sockaddr_in6 socket_address{};
    socket_address.sin6_family = AF_INET6;
    socket_address.sin6_port = request.net_port;
    socket_address.sin6_flowinfo = 0;
    memcpy(&socket_address.sin6_addr, request.address, sizeof request.address);
    socket_address.sin6_scope_id = request.scope_id;

    SystemAccess access;
    const Verdict verdict = judge_request6(request, access);
    bind_and_finish(verdict, reinterpret_cast<const sockaddr *>(&socket_address), sizeof socket_address);
}
