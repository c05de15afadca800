// The helpers' protocol from the side of whoever starts them (the preload library, the seccomp
// supervisor, brindlet --check): which binds go to a helper, the address in the form a helper
// takes it, its command line, the address as messages write it, and the status of a program
// that could not be executed. No heap, no exceptions, no locale: the library uses it inside
// programs it does not know.
#pragma once

#include "helper_arguments.h"
#include "protocol.h"

#include <cerrno>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

// True for the ports that only a privileged bind may take: 0 lets the kernel choose a free port
// and the ports above LAST_PRIVILEGED_PORT are anyone's, so neither goes to a helper.
constexpr bool port_needs_helper(unsigned port) { return port != 0 && port <= LAST_PRIVILEGED_PORT; }

// The old sockaddr_in6, from before sin6_scope_id: bind takes it, with a scope ID of 0.
constexpr size_t OLD_SOCKADDR_IN6_SIZE = 24;

// A bind's address as a helper takes it.
struct BindAddress {
    union {
        sockaddr_in four;
        sockaddr_in6 six;
    } address;         // zero beyond what bind was given
    socklen_t length;  // what the bind passes on: sizeof(sockaddr_in), or 24 to 28 for IPv6
    int family;        // AF_INET or AF_INET6: the family of the bind that the kernel makes
    unsigned port;     // host order
};

// Reads the `length` bytes that bind was given on a socket of family `domain` (its SO_DOMAIN;
// only the first sizeof(BindAddress::address) bytes are looked at) as the kernel reads them:
// 0 for a form the helpers take, with `*out` set; otherwise the errno that the kernel answers
// such a bind with, which stays the kernel's answer:
//   - on an IPv4 socket, AF_INET, and AF_UNSPEC with the address 0.0.0.0, which the kernel
//     binds as AF_INET 0.0.0.0 for old programs (then `*out` is that AF_INET address), each of
//     at least sizeof(sockaddr_in) bytes (EINVAL when shorter; EAFNOSUPPORT for any other
//     family, or AF_UNSPEC with another address);
//   - on an IPv6 socket, AF_INET6 alone, of at least OLD_SOCKADDR_IN6_SIZE bytes (EINVAL when
//     shorter; EAFNOSUPPORT for any other family, AF_INET and AF_UNSPEC among them). As for the
//     kernel, an address shorter than sockaddr_in6 has a scope ID of 0, even where it reaches
//     into the field;
//   - on a socket of any other family, EAFNOSUPPORT: no helper binds it.
int read_bind_address(const void *bytes, size_t length, int domain, BindAddress *out);

// True when the bind goes to a helper: a family it takes and a port that needs privilege.
inline bool needs_helper(const BindAddress &address) { return port_needs_helper(address.port); }

// What a bind whose helper left no exit status (killed by a signal, or reaped by someone else)
// achieved, told by the socket `fd` itself: STATUS_GRANTED when it is bound to the address and
// port asked for, -1 otherwise.
int status_from_socket(int fd, const BindAddress &asked);

// A helper's whole command line for one bind: its path, then the address and the port as the
// socket address holds them (native readings in hexadecimal), and for IPv6 the scope ID. `argv`
// points into the structure itself, so it is filled where it is used and never copied.
struct HelperCommand {
    char address[ADDRESS6_SIZE] = {};
    char port[HEX32_SIZE] = {};
    char scope[HEX32_SIZE] = {};
    char *argv[5] = {};  // path, address, port, scope (IPv6 only), then nullptr
    HelperCommand() = default;
    HelperCommand(const HelperCommand &) = delete;
    HelperCommand &operator=(const HelperCommand &) = delete;
};

// The command line of the helper for the address's family, as helper_path names it.
void form_helper_command(const BindAddress &address, HelperCommand *command);

// "127.0.0.1" or "[::1]": the address as every message writes it, without the port.
constexpr size_t ADDRESS_TEXT_SIZE = INET6_ADDRSTRLEN + 2;
void format_address_text(const BindAddress &address, char text[ADDRESS_TEXT_SIZE]);

// The status of a child that was to become a helper when it could not: the exec, or what comes
// before it, failed. No helper ends with it: nothing a helper does fails with errno 127
// (EKEYEXPIRED).
constexpr int HELPER_NOT_STARTED = 127;

// The exit status of a launcher whose program could not be executed with `error`, as a shell's:
// 126 for a file that is there but cannot be run, 127 for one that cannot be found or started.
constexpr int exec_failure_status(int error)
{
    return error == EACCES || error == ENOEXEC || error == EISDIR ? 126 : 127;
}
