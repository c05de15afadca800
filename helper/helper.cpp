// vavudazuvar's helper: binds the socket on descriptor 0 to a privileged IPv4 port when the
// permission directory grants it to the real user. Runs set-user-ID root; the exit status is
// the answer.
#include "arguments.h"
#include "judge.h"
#include "outcome.h"
#include "system.h"

#include <netinet/in.h>

namespace {
const char REVISION_ID[] = "helper.cpp " VAVUDAZUVAR_VERSION " " VAVUDAZUVAR_RELEASE_DATE;
}

int main(int argc, char **argv)
{
    BindRequest request{};
    if (!decode_request(argc, argv, &request))
        report_bad_usage(REVISION_ID);

    // Built before any lookup, so that whichever stage grants binds exactly what was asked.
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = request.net_port;
    socket_address.sin_addr.s_addr = request.net_addr;

    SystemAccess access;
    const Verdict verdict = judge_request(request, access);
    bind_and_finish(verdict, reinterpret_cast<const sockaddr *>(&socket_address), sizeof socket_address);
}
