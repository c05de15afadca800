// What the kernel lets a process bind by itself, without a helper: every port from
// net.ipv4.ip_unprivileged_port_start up (one value per network namespace, which IPv6 obeys
// too), and every port to a holder of CAP_NET_BIND_SERVICE. The tools name these grants, so that
// a bind the kernel allows is never shown as refused.
#pragma once

#include <string>
#include <sys/types.h>

// A network namespace as the kernel tells them apart: the device and inode of /proc/PID/ns/net.
struct NetNamespace {
    dev_t device;
    ino_t inode;
};

inline bool same_namespace(const NetNamespace &a, const NetNamespace &b)
{
    return a.device == b.device && a.inode == b.inode;
}

// The network namespace of process `pid`; 0 stands for the caller. Returns 0 or the errno.
int network_namespace_of(pid_t pid, NetNamespace *ns);

// The first port that needs no privilege in the caller's network namespace. Returns 0 or the
// errno.
int read_unprivileged_port_start(unsigned *first);

// The same in the network namespace of process `pid` (0: the caller): read directly when it is
// the caller's own, otherwise by a short-lived child that enters it, which needs CAP_SYS_ADMIN
// over it (EPERM otherwise). The sysctl is read in the namespace of whoever opens it, so no path
// under /proc/PID reaches another namespace's value. A caller with many processes to judge reads
// it once per namespace (network_namespace_of tells them apart). Returns 0 or the errno.
int read_unprivileged_port_start_of(pid_t pid, unsigned *first);

// True when the kernel lets anyone bind `port` where the threshold is `first`.
inline bool kernel_grants_port(unsigned first, unsigned port) { return port == 0 || port >= first; }

// Whether process `pid` (0: the caller) may bind privileged ports by CAP_NET_BIND_SERVICE: the
// capability in its effective set, and its user namespace the owner of its network namespace
// or an ancestor of that owner (a capability counts in the namespaces of its own user
// namespace and below). Returns 0 or the errno.
int holds_bind_capability(pid_t pid, bool *held);

// "granted by the kernel: ports from N up need no privilege here".
std::string kernel_threshold_words(unsigned first);

// "privilege the helper does not give: ports below 2000 need privilege here, and the helper
// binds only ports up to 1023": what a port above the helper's range needs where the threshold
// `first` keeps it privileged. Every tool says it so: ports of a socket held, explain and
// --check of a bind asked about.
std::string unhelped_privilege_words(unsigned first);

// "held by " and the same: what holds a socket on such a port, without a holder of the
// capability.
std::string beyond_helper_words(unsigned first);

// What a socket held by a holder of the capability is granted by.
constexpr const char KERNEL_CAPABILITY_WORDS[] = "granted by the kernel: the holder has CAP_NET_BIND_SERVICE";
