// vavudazuvar's helper: binds the socket on descriptor 0 to a privileged IPv4 port when the
// permission directory grants it to the real user. Runs set-user-ID root; the exit status is
// the answer. Every path ends the process; nothing returns to main.
#include "helper.h"

#include "arguments.h"
#include "outcome.h"
#include "permission_directory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

const char REVISION_ID[] = "helper.cpp " VAVUDAZUVAR_VERSION " 2026-12-18";

// Built before any lookup, so that whichever stage grants binds exactly what was asked.
static sockaddr_in socket_address;

void bind_and_finish()
{
    if (bind(0, reinterpret_cast<const sockaddr *>(&socket_address), sizeof socket_address) == 0)
        _exit(0);
    finish_with(static_cast<unsigned>(errno));
}

int main(int argc, char **argv)
{
    if (argc != 3)
        report_bad_usage();

    uint64_t addr = 0;
    if (!decode_hex_argument(argv[1], UINT32_MAX, &addr))
        report_bad_usage();
    uint64_t port = 0;
    if (!decode_hex_argument(argv[2], UINT16_MAX, &port))
        report_bad_usage();

    BindRequest request{};
    request.net_addr = static_cast<uint32_t>(addr);
    request.net_port = static_cast<uint16_t>(port);
    request.host_port = ntohs(request.net_port);
    if (request.host_port > LAST_PRIVILEGED_PORT)
        finish_with(1);

    socket_address.sin_family = AF_INET;
    socket_address.sin_port = request.net_port;
    socket_address.sin_addr.s_addr = request.net_addr;

    consult_permission_directory(request);
}
