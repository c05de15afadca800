// libvavudazuvar.so: preloaded into a program, it lets the program's bind of a privileged port
// go through the set-user-ID helper when the kernel refuses it. Every other bind behaves exactly
// as without the library. Linked to nothing but the C library: no C++ runtime in every program.
#include "helper_call.h"
#include "helper_status.h"
#include "protocol.h"
#include "report.h"
#include "spawn.h"
#include "standard_error.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bind_function = int (*)(int, const sockaddr *, socklen_t);
std::atomic<bind_function> next_bind{nullptr};

// Found once; racing threads find the same definition, so a lost race costs nothing.
bind_function real_bind()
{
    bind_function f = next_bind.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<bind_function>(dlsym(RTLD_NEXT, "bind"));
        next_bind.store(f, std::memory_order_release);
    }
    return f;
}

// A line on standard error for every privileged bind under VAVUDAZUVAR_VERBOSE=1, for each one
// that did not succeed under VAVUDAZUVAR_REPORT=refusals (brindlet's default), and none without
// either: the library alone stays silent.
void report(int socket_fd, const BindAddress &address, const char *path, int status)
{
    if (!is_reported(bind_report_from_environment(), status))
        return;
    char line[800];
    const unsigned long length = format_bind_line(line, sizeof line, address, path, status);
    write_to_standard_error(line, length, socket_fd);
}

// The helper's exit status for a privileged bind; where it left none, what the socket shows, so
// that bind's result always agrees with the socket.
int bind_through_helper(int fd, const BindAddress &address)
{
    HelperCommand command;
    form_helper_command(address, &command);
    int status = run_helper(command.argv, fd);
    if (status < 0)
        status = status_from_socket(fd, address);
    report(fd, address, command.argv[0], status);
    return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const sockaddr *addr, socklen_t len)
{
    const int caller_errno = errno;
    const bind_function next = real_bind();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(fd, addr, len);
    if (result == 0 || errno != EACCES)
        return result;
    // The socket's family decides how the kernel read the address (AF_UNSPEC on an IPv4 socket
    // is an IPv4 bind of 0.0.0.0).
    int domain = 0;
    socklen_t domain_length = sizeof domain;
    BindAddress address;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_length) != 0 ||
        read_bind_address(addr, len, domain, &address) != 0 || !needs_helper(address)) {
        errno = EACCES;
        return result;
    }
    const int status = bind_through_helper(fd, address);
    if (status == STATUS_GRANTED) {
        errno = caller_errno;
        return 0;
    }
    errno = status < 0 ? EACCES : errno_for_helper_status(status);
    return -1;
}
