#include "request.h"

#include "protocol.h"
#include "seccomp_filter.h"
#include "target.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>

bool still_waiting(int listener, uint64_t id)
{
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

Decoded decode_request(int listener, const seccomp_notif &n)
{
    Decoded d{Decoded::KERNEL, -1, {}};
    const pid_t tid = static_cast<pid_t>(n.pid);
    BindCall call = bind_call(n.data);
    if (call.kind == BindCall::SOCKETCALL) {
        uint32_t block[3];
        if (!read_target(tid, call.address, block, sizeof block))
            return d;
        if (!still_waiting(listener, n.id))
            return {Decoded::GONE, -1, {}};
        call = {BindCall::BIND, static_cast<int>(block[0]), block[1], block[2]};
    }
    // A length beyond any socket address the kernel refuses itself (EINVAL), as it refuses a
    // null address: its answer is the right one.
    if (call.kind != BindCall::BIND || call.address == 0 || call.length > sizeof(sockaddr_storage))
        return d;
    Request &request = d.request;
    const size_t wanted =
        call.length < sizeof request.address ? static_cast<size_t>(call.length) : sizeof request.address;
    if (wanted < sizeof(sockaddr_in) || !read_target(tid, call.address, &request.address, wanted))
        return d;  // too short for either family, or unreadable (not dumpable, a bad pointer)
    request.family = request.address.four.sin_family;
    if (request.family == AF_INET) {
        request.length = sizeof(sockaddr_in);
        request.port = ntohs(request.address.four.sin_port);
    } else if (request.family == AF_INET6 && wanted >= 24) {
        // 24 is the old sockaddr_in6 without a scope ID, which counts as 0.
        request.length = static_cast<socklen_t>(wanted);
        request.port = ntohs(request.address.six.sin6_port);
    } else {
        request.port = 0;
    }
    if (request.port == 0 || request.port > LAST_PRIVILEGED_PORT)
        return still_waiting(listener, n.id) ? d : Decoded{Decoded::GONE, -1, {}};
    d.kind = Decoded::PRIVILEGED;
    d.fd = call.fd;
    return d;
}
