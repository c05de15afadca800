// The sockets of this network namespace that hold a privileged port, as the kernel itself
// records them: asked through the netlink socket-diagnostics interface, never parsed from text.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct DiagSocket {
    int protocol;         // IPPROTO_TCP or IPPROTO_UDP
    int family;           // AF_INET or AF_INET6
    uint8_t address[16];  // the local address, network order; IPv4 in the first four bytes
    unsigned port;        // the local port, host order
    uid_t uid;            // who made the socket
    unsigned long inode;  // the socket's inode, as /proc/PID/fd names it
    bool listening;       // TCP: listening rather than bound and idle
};

// Every TCP socket that is listening or bound and idle, and every UDP socket, of both families,
// whose local port is 1 to 1023. Connections, accepted or made, are left out: an accepted one
// shares its listener's port, and what granted the port is the listener's. False with `*why`
// when the kernel cannot be asked; a protocol the kernel cannot report on (udp_diag missing) is
// named in `*missing` and the rest is still listed.
bool privileged_sockets(std::vector<DiagSocket> *out, std::vector<std::string> *missing, std::string *why);

// "127.0.0.1:80", "[::1]:80": the address as the requests and the entry names write it.
std::string socket_address_text(const DiagSocket &socket);
