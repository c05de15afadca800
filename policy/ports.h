// Who holds privileged ports now, and what the policy says today about each: revoking a grant
// closes no socket, so a port can outlive the rule that let it be bound.
#pragma once

#include "decision.h"
#include "socket_diag.h"

#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct Holder {
    pid_t pid;
    std::string program;           // as the kernel names the process (/proc/PID/comm)
    std::vector<int> descriptors;  // by which it holds the socket, in order
};

// The processes that hold each of `inodes` open, found through /proc/PID/fd, each named once for
// a socket with every descriptor by which it holds it; processes whose descriptors cannot be read
// are passed over.
std::unordered_map<unsigned long, std::vector<Holder>> socket_holders(const std::unordered_set<unsigned long> &inodes);

// What the kernel grants by itself, before any helper is asked.
enum class KernelGrant {
    none,
    port_start,  // the port is at or above net.ipv4.ip_unprivileged_port_start here
    capability,  // a holder has CAP_NET_BIND_SERVICE
};

struct HeldPort {
    DiagSocket socket;
    std::string owner;  // the user's name; empty when the user ID has no account
    std::vector<Holder> holders;
    bool by_root;             // root's: no grant needed, none judged
    KernelGrant kernel;       // the kernel's own grant; the policy is then not judged
    bool capability_unknown;  // no holder seen, or one unread: the capability is not ruled out
    Explanation explanation;  // the judgement now, for the owner and the socket's address
    std::string standing;     // standing_text of it, the kernel's grant, or "root: no grant needed"
};

struct PortsReport {
    std::vector<HeldPort> ports;     // by port, then protocol, then address
    std::vector<std::string> notes;  // what could not be seen, in words
    unsigned port_start;             // the first port that needs no privilege in this namespace
};

// The privileged sockets of this network namespace with their owners and holders, each granted
// by the kernel (a port from net.ipv4.ip_unprivileged_port_start up, read in this namespace,
// whose sockets the kernel reports; a holder with CAP_NET_BIND_SERVICE) or judged by the policy
// in `dir` for its owner and address. Where the policy alone refuses but no holder can be seen
// (a process that gained the capability at exec cannot be read by its own user), or a holder's
// capabilities cannot be read, the judgement is undecided. Root's sockets only when `all`. Run by
// anyone but root, only that user's own sockets, since the holders of others' cannot be seen.
// False with `*why` when nothing can be listed.
bool held_ports(const std::string &dir, bool all, PortsReport *report, std::string *why);

// True when the kernel, the policy, or root's ownership grants the socket now.
bool held_port_granted(const HeldPort &port);

// "tcp  127.0.0.1:80  tester (uid 4242)  812 python3 (fd 3)  granted by byuid/4242 line 1".
std::string held_port_line(const HeldPort &port);

// "tcp" or "udp".
const char *protocol_name(const DiagSocket &socket);
