// The sockets of this network namespace that hold a privileged port, as the kernel itself
// records them: asked through the netlink socket-diagnostics interface, never parsed from text.
#pragma once

#include "requests.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct DiagSocket {
    int protocol;         // IPPROTO_TCP or IPPROTO_UDP
    int family;           // AF_INET or AF_INET6
    uint8_t address[16];  // the local address, network order; IPv4 in the first four bytes
    unsigned port;        // the local port, host order
    uint8_t peer[16];     // the remote address of a connected socket, as `address`
    unsigned peer_port;   // its remote port; 0 when the socket is not connected
    uid_t uid;            // who made the socket
    unsigned long inode;  // the socket's inode, as /proc/PID/fd names it
    bool listening;       // TCP: listening
    bool v6only;          // IPv6: takes IPv6 alone, never the IPv4 half of its address
};

// Every socket of both families, TCP and UDP, whose local port is 1 to `last`: TCP listeners,
// sockets that are bound and idle, and connections, connected ones included, except those
// accepted from a listener on the same port (they share its port, and what granted the port is
// the listener's). False with `*why` when the kernel cannot be asked; a protocol or family it
// cannot report on (udp_diag missing) is named in `*missing` and the rest is still listed.
bool privileged_sockets(unsigned last, std::vector<DiagSocket> *out, std::vector<std::string> *missing,
                        std::string *why);

// Leaves out of `sockets` the TCP connections that a listener among them accepted: those on the
// port of a listener of their family whose address is theirs or the wildcard.
void leave_out_accepted(std::vector<DiagSocket> *sockets);

// The bind that made the socket, as a request to judge.
Request socket_request(const DiagSocket &socket);

// "127.0.0.1:80", "[::1]:80": the address as the requests and the entry names write it.
std::string socket_address_text(const DiagSocket &socket);

// The remote end of a connected socket, written the same way.
std::string peer_address_text(const DiagSocket &socket);
