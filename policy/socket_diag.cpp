#include "socket_diag.h"

#include "requests.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unordered_map>

namespace {

// A TCP socket that is bound and neither listening nor connected: reported since Linux 6.5, and
// a request for it is ignored by older kernels, which keep such sockets out of their dumps.
constexpr unsigned TCP_STATE_BOUND_INACTIVE = 13;

// Kept to the privileged range by the kernel itself, so that the thousands of other sockets of
// a busy machine are never copied out: local port >= 1 and <= the last. Each comparison takes two
// operations, the second holding the port; a failed one jumps past the end, which rejects.
struct PortFilter {
    inet_diag_bc_op at_least, low;
    inet_diag_bc_op at_most, high;
};

PortFilter privileged_port_filter(unsigned last)
{
    PortFilter f{};
    const auto length = static_cast<uint16_t>(sizeof f);
    constexpr auto step = static_cast<unsigned char>(2 * sizeof(inet_diag_bc_op));
    f.at_least = {INET_DIAG_BC_S_GE, step, static_cast<uint16_t>(length + 4)};
    f.low = {0, 0, 1};
    f.at_most = {INET_DIAG_BC_S_LE, step, static_cast<uint16_t>(length - step + 4)};
    f.high = {0, 0, static_cast<uint16_t>(last)};
    return f;
}

struct Dump {
    int protocol;
    int family;
    unsigned last;  // the last port listed
    std::vector<DiagSocket> *out;
};

// The attributes that say more than the message itself: whether an IPv6 socket is v6-only.
int on_attribute(const nlattr *attr, void *data)
{
    auto &s = *static_cast<DiagSocket *>(data);
    if (mnl_attr_get_type(attr) == INET_DIAG_SKV6ONLY && mnl_attr_validate(attr, MNL_TYPE_U8) == 0)
        s.v6only = mnl_attr_get_u8(attr) != 0;
    return MNL_CB_OK;
}

constexpr uint8_t WILDCARD[16] = {};

// TCP states in which a socket is connected, or on its way to or from a connection.
bool tcp_connected(unsigned state)
{
    return state != TCP_LISTEN && state != TCP_CLOSE && state != TCP_STATE_BOUND_INACTIVE;
}

int on_message(const nlmsghdr *nlh, void *data)
{
    const Dump &dump = *static_cast<const Dump *>(data);
    if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY || mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg))
        return MNL_CB_OK;
    const auto *msg = static_cast<const inet_diag_msg *>(mnl_nlmsg_get_payload(nlh));
    DiagSocket s{};
    s.protocol = dump.protocol;
    s.family = msg->idiag_family;
    const size_t length = s.family == AF_INET ? 4 : 16;
    memcpy(s.address, msg->id.idiag_src, length);
    s.port = ntohs(msg->id.idiag_sport);
    // A TCP socket in the middle of a connection has its peer even before it is established; a
    // UDP socket has one once it is connected.
    if (dump.protocol == IPPROTO_UDP || tcp_connected(msg->idiag_state)) {
        memcpy(s.peer, msg->id.idiag_dst, length);
        s.peer_port = ntohs(msg->id.idiag_dport);
    }
    s.uid = msg->idiag_uid;
    s.inode = msg->idiag_inode;
    s.listening = dump.protocol == IPPROTO_TCP && msg->idiag_state == TCP_LISTEN;
    if (s.family == AF_INET6)
        (void)mnl_attr_parse(nlh, sizeof *msg, on_attribute, &s);
    // The kernel filters, but one that ignored the filter would still not widen the answer. A
    // socket without an inode (one waiting out TIME-WAIT, a half-open request) is held by no one.
    if (s.port >= 1 && s.port <= dump.last && s.inode != 0)
        dump.out->push_back(s);
    return MNL_CB_OK;
}

// One dump of one protocol and family. Returns 0 or the errno.
int dump_sockets(mnl_socket *nl, unsigned seq, const Dump &dump)
{
    std::vector<char> buffer(1 << 16);
    nlmsghdr *nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    auto *req = static_cast<inet_diag_req_v2 *>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
    req->sdiag_family = static_cast<uint8_t>(dump.family);
    req->sdiag_protocol = static_cast<uint8_t>(dump.protocol);
    // Every state: a connection holds its port as a listener does, and those that a listener
    // accepted are told apart afterwards, once every listener is known.
    req->idiag_states = ~0u;
    const PortFilter filter = privileged_port_filter(dump.last);
    mnl_attr_put(nlh, INET_DIAG_REQ_BYTECODE, sizeof filter, &filter);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
        return errno;
    const unsigned portid = mnl_socket_get_portid(nl);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
        if (n < 0)
            return errno;
        const int ret = mnl_cb_run(buffer.data(), static_cast<size_t>(n), seq, portid, on_message,
                                   const_cast<Dump *>(&dump));
        if (ret == MNL_CB_ERROR)
            return errno != 0 ? errno : EIO;
        if (ret == MNL_CB_STOP)
            return 0;
    }
}

}  // namespace

bool privileged_sockets(unsigned last, std::vector<DiagSocket> *out, std::vector<std::string> *missing,
                        std::string *why)
{
    mnl_socket *nl = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int error = errno;
        if (nl != nullptr)
            mnl_socket_close(nl);
        *why = std::string("the kernel's socket diagnostics cannot be asked: ") + strerror(error);
        return false;
    }
    unsigned seq = 1;
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        for (const int family : {AF_INET, AF_INET6}) {
            const int error = dump_sockets(nl, seq++, Dump{protocol, family, last, out});
            if (error == 0)
                continue;
            const std::string what = std::string(protocol == IPPROTO_TCP ? "TCP" : "UDP") +
                                     (family == AF_INET ? "" : " over IPv6");
            // No diagnostics module for the protocol or the family: the others still answer.
            if (error == ENOENT || error == EOPNOTSUPP || error == EINVAL) {
                missing->push_back(what + " sockets cannot be listed: the kernel does not report them (" +
                                   strerror(error) + ")");
                continue;
            }
            mnl_socket_close(nl);
            *why = what + " sockets cannot be listed: " + strerror(error);
            return false;
        }
    }
    mnl_socket_close(nl);
    leave_out_accepted(out);
    return true;
}

void leave_out_accepted(std::vector<DiagSocket> *sockets)
{
    const auto connection = [](const DiagSocket &s) {
        return s.protocol == IPPROTO_TCP && !s.listening && s.peer_port != 0;
    };
    // Thousands of listeners and no connection, as a server holds them, need no table.
    if (std::none_of(sockets->begin(), sockets->end(), connection))
        return;
    std::vector<const DiagSocket *> listeners;
    for (const DiagSocket &s : *sockets)
        if (s.listening)
            listeners.push_back(&s);
    if (listeners.empty())
        return;
    // By port, so that 10,000 connections on as many listeners are matched without a square.
    std::unordered_multimap<unsigned, const DiagSocket *> by_port;
    for (const DiagSocket *l : listeners)
        by_port.emplace(l->port, l);
    const auto accepted = [&by_port, &connection](const DiagSocket &s) {
        if (!connection(s))
            return false;
        const size_t length = s.family == AF_INET ? 4 : 16;
        const auto [first, last] = by_port.equal_range(s.port);
        return std::any_of(first, last, [&s, length](const auto &entry) {
            const DiagSocket &l = *entry.second;
            return l.family == s.family &&
                   (memcmp(l.address, s.address, length) == 0 || memcmp(l.address, WILDCARD, length) == 0);
        });
    };
    // The listeners are pointed to from the table: the marks are made before anything moves.
    std::vector<bool> drop(sockets->size());
    for (size_t i = 0; i < sockets->size(); ++i)
        drop[i] = accepted((*sockets)[i]);
    size_t kept = 0;
    for (size_t i = 0; i < sockets->size(); ++i)
        if (!drop[i])
            (*sockets)[kept++] = (*sockets)[i];
    sockets->resize(kept);
}

namespace {

Request request_of(int family, const uint8_t address[16], unsigned port)
{
    Request request{};
    request.family = family;
    memcpy(&request.net_addr, address, sizeof request.net_addr);
    memcpy(request.address6, address, sizeof request.address6);
    request.port = port;
    return request;
}

}  // namespace

Request socket_request(const DiagSocket &socket) { return request_of(socket.family, socket.address, socket.port); }

std::string socket_address_text(const DiagSocket &socket) { return request_text(socket_request(socket)); }

std::string peer_address_text(const DiagSocket &socket)
{
    return request_text(request_of(socket.family, socket.peer, socket.peer_port));
}
