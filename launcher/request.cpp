#include "request.h"

#include "seccomp_filter.h"
#include "target.h"

#include <cstring>
#include <sys/ioctl.h>

bool still_waiting(int listener, uint64_t id) { return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0; }

Decoded read_notified_bind(int listener, const seccomp_notif &n)
{
    Decoded d{Decoded::KERNEL, -1, {}, {}, 0};
    const pid_t tid = static_cast<pid_t>(n.pid);
    BindCall call = bind_call(n.data);
    if (call.kind == BindCall::SOCKETCALL) {
        uint32_t block[3];
        if (read_target(tid, call.address, block, sizeof block) != 0)
            return d;
        if (!still_waiting(listener, n.id))
            return {Decoded::GONE, -1, {}, {}, 0};
        call = {BindCall::BIND, static_cast<int>(block[0]), block[1], block[2]};
    }
    // A length beyond any socket address the kernel refuses itself (EINVAL), as it refuses a
    // null address: its answer is the right one.
    if (call.kind != BindCall::BIND || call.address == 0 || call.length > sizeof(sockaddr_storage))
        return d;
    // The address as bind was given it, to the size of the largest that a helper takes.
    unsigned char bytes[sizeof(BindAddress::address)] = {};
    const size_t wanted = call.length < sizeof bytes ? static_cast<size_t>(call.length) : sizeof bytes;
    if (read_target(tid, call.address, bytes, wanted) != 0)
        return d;  // unreadable (not dumpable, a bad pointer): the kernel decides
    // The socket's own family is known only once the socket is copied: until then the family
    // that the address names stands for it, and AF_UNSPEC for IPv4, whose sockets alone take it.
    sa_family_t named = AF_UNSPEC;
    memcpy(&named, bytes, sizeof named);
    const bool taken = read_bind_address(bytes, wanted, named == AF_UNSPEC ? AF_INET : named, &d.request) == 0;
    // What the kernel carries out it reads again itself: whether the call still waits changes
    // nothing about it (an answer to one that is gone fails, harmlessly).
    if (!taken || !needs_helper(d.request))
        return d;
    d.kind = Decoded::PRIVILEGED;
    d.fd = call.fd;
    memcpy(d.bytes, bytes, sizeof d.bytes);
    d.length = wanted;
    return d;
}
