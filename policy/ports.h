// Who holds privileged ports now, and what the policy says today about each: revoking a grant
// closes no socket, so a port can outlive the rule that let it be bound.
#pragma once

#include "decision.h"
#include "socket_diag.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// A process that holds any of the sockets, named once for them all.
struct HoldingProcess {
    pid_t pid;
    std::string program;  // as the kernel names the process (/proc/PID/comm)
};

// One descriptor by which a process holds a socket.
struct Holding {
    uint32_t process;  // in PortsReport::processes
    int descriptor;
};

// What grants a socket now, or why it is refused: sockets judged alike share one.
struct Judgement {
    Explanation explanation;  // the judgement now, for the owner and the socket's address
    std::string standing;     // standing_text of it, the kernel's grant, or "root: no grant needed"
};

// What the kernel grants by itself, before any helper is asked.
enum class KernelGrant {
    none,
    port_start,  // the port is at or above net.ipv4.ip_unprivileged_port_start here
    capability,  // a holder has CAP_NET_BIND_SERVICE
};

// One socket, in a few words of its own: names, holders and judgements are kept once in the
// report, since thousands of sockets share them.
struct HeldPort {
    DiagSocket socket;
    uint32_t owner;           // in PortsReport::owners
    uint32_t first_holding;   // its holdings, PortsReport::holdings from here on, by process ID and,
    uint32_t holdings;        // within one process, in the order of the descriptors; how many
    uint32_t judgement;       // in PortsReport::judgements
    bool by_root;             // root's: no grant needed, none judged
    KernelGrant kernel;       // the kernel's own grant; the policy is then not judged
    bool capability_unknown;  // no holder seen, or one unread: the capability is not ruled out
    bool beyond_helper;       // a port from LAST_PRIVILEGED_PORT + 1 up below the threshold: it needs
                              // privilege here that no helper gives, and the policy is not judged
};

struct PortsReport {
    std::vector<HeldPort> ports;            // by port, then protocol, then address
    std::vector<std::string> owners;        // the users' names; empty when the user ID has no account
    std::vector<HoldingProcess> processes;  // every process that holds one of the sockets
    std::vector<Holding> holdings;          // each socket's, one after the other
    std::vector<Judgement> judgements;
    std::vector<std::string> notes;  // what could not be seen, in words
    unsigned port_start;             // the first port that needs no privilege in this namespace
};

// The privileged sockets of this network namespace with their owners and holders, each granted
// by the kernel (a port from net.ipv4.ip_unprivileged_port_start up, read in this namespace,
// whose sockets the kernel reports; a holder with CAP_NET_BIND_SERVICE) or judged by the policy
// in `dir` for its owner and address. The privileged ports are 1 to 1023 and, where that
// threshold is higher, every port below it: one from 1024 up needs privilege that no helper gives,
// so only the kernel can grant it. Where the policy alone refuses but no holder can be seen
// (a process that gained the capability at exec cannot be read by its own user), or a holder's
// capabilities cannot be read, the judgement is undecided. Root's sockets only when `all`. Run by
// anyone but root, only that user's own sockets, since the holders of others' cannot be seen.
// False with `*why` when nothing can be listed.
bool held_ports(const std::string &dir, bool all, PortsReport *report, std::string *why);

// True when the kernel, the policy, or root's ownership grants the socket now.
bool held_port_granted(const PortsReport &report, const HeldPort &port);

// Every socket's line, each ended by a line end:
// "tcp  127.0.0.1:80  tester (uid 4242)  812 python3 (fd 3)  granted by byuid/4242 line 1".
std::string held_port_lines(const PortsReport &report);

// Calls `f(process, first, last)` for each process that holds `port`, by process ID, with the
// holdings [first, last) by which it holds it.
template <typename F> void for_each_holder(const PortsReport &report, const HeldPort &port, F f)
{
    const Holding *at = report.holdings.data() + port.first_holding;
    const Holding *const end = at + port.holdings;
    while (at != end) {
        const Holding *last = at;
        while (last != end && last->process == at->process)
            ++last;
        f(report.processes[at->process], at, last);
        at = last;
    }
}

// "tcp" or "udp".
const char *protocol_name(const DiagSocket &socket);
