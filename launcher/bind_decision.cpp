#include "bind_decision.h"

#include "helper_call.h"
#include "helper_start.h"
#include "helper_status.h"
#include "report.h"
#include "target.h"
#include "write_now.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>

namespace {

// The library's --verbose line, written where the program writes its own errors.
void report(int error_fd, const BindAddress &request, const char *path, int status)
{
    if (error_fd < 0)
        return;
    char line[800];
    const unsigned long length = format_bind_line(line, sizeof line, request, path, status);
    write_now(error_fd, line, length);
}

}  // namespace

Reply decide(const Settings &s, const seccomp_notif &n, const Decoded &d, Bind *held)
{
    if (d.kind == Decoded::GONE)
        return {Reply::DROP, 0};
    if (d.kind != Decoded::PRIVILEGED)
        return {Reply::CONTINUE, 0};
    TargetIds ids;
    Descriptor target;
    const int opened = open_target(static_cast<pid_t>(n.pid), &target, &ids);
    // The address, the IDs and the descriptor belong to the target only if it still waits: then
    // it has not died since the notification came, and its thread ID is nobody else's.
    if (!still_waiting(s.listener, n.id))
        return {Reply::DROP, 0};
    if (opened != 0)
        return {Reply::CONTINUE, 0};
    // Only for the supervisor's own user: a target that changed its IDs gets the kernel's answer.
    if (ids.uid_real != static_cast<long>(s.uid) || ids.uid_effective != static_cast<long>(s.uid) ||
        ids.gid_real != static_cast<long>(s.gid) || ids.gid_effective != static_cast<long>(s.gid))
        return {Reply::CONTINUE, 0};
    Descriptor socket;
    if (copy_descriptor(target, d.fd, &socket) != 0)
        return {Reply::CONTINUE, 0};
    // The address as the kernel reads it on this socket's family: AF_UNSPEC with 0.0.0.0 is an
    // IPv4 bind on an IPv4 socket alone, and a family that the socket does not take, or a socket
    // that is none, gets the kernel's own errno.
    int domain = AF_UNSPEC;
    socklen_t size = sizeof domain;
    BindAddress request{};
    if (getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
        read_bind_address(d.bytes, d.length, domain, &request) != 0 || !needs_helper(request))
        return {Reply::CONTINUE, 0};
    // Root, a capability or a lowered ip_unprivileged_port_start lets the kernel grant it.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&request.address), request.length) == 0)
        return {Reply::RESULT, 0};
    if (errno != EACCES)
        return {Reply::RESULT, -errno};
    held->id = n.id;
    held->request = request;
    held->socket = std::move(socket);
    (void)copy_descriptor(target, 2, &held->error);
    // A program that closed its standard error may be binding the very socket it got as 2: then
    // neither the helper's diagnostics nor the report line may be written into it.
    if (held->error && helper_output_for(held->error.get(), held->socket.get()) < 0)
        held->error.reset();
    return {Reply::HELPER, 0};
}

int conclude(const Settings &s, Bind *bind, int status)
{
    if (status == HELPER_NOT_STARTED)
        status = -1;
    if (status < 0)
        status = status_from_socket(bind->socket.get(), bind->request);
    bind->socket.reset();
    if (is_reported(s.report, status))
        report(bind->error.get(), bind->request, helper_path(bind->request.family), status);
    bind->error.reset();
    if (status == 0)
        return 0;
    return -(status < 0 ? EACCES : errno_for_helper_status(status));
}

bool send_reply(const Settings &s, uint64_t id, Reply reply)
{
    if (reply.kind == Reply::DROP || reply.kind == Reply::HELPER)
        return false;
    alignas(8) unsigned char out[1024] = {};
    seccomp_notif_resp &response = *reinterpret_cast<seccomp_notif_resp *>(out);
    response.id = id;
    if (reply.kind == Reply::CONTINUE)
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
        response.error = reply.result;
    return ioctl(s.listener, SECCOMP_IOCTL_NOTIF_SEND, out) == 0;  // ENOENT: killed while it waited
}
