// libvavudazuvar.so: preloaded into a program, it lets the program's bind of a privileged port
// go through the set-user-ID helper when the kernel refuses it. Every other bind behaves exactly
// as without the library. Linked to nothing but the C library: no C++ runtime in every program.
#include "helper_arguments.h"
#include "helper_status.h"
#include "protocol.h"
#include "spawn.h"

#include <arpa/inet.h>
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

// What a bind whose helper left no exit status achieved, told by the socket itself: granted
// when it is bound to the address and port asked for, -1 otherwise.
int status_from_socket(int fd, const sockaddr *asked)
{
    sockaddr_in6 name{};
    socklen_t length = sizeof name;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length) != 0 || name.sin6_family != asked->sa_family)
        return -1;
    if (asked->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(asked);
        const auto *bound = reinterpret_cast<const sockaddr_in *>(&name);
        return bound->sin_port == v4->sin_port && bound->sin_addr.s_addr == v4->sin_addr.s_addr ? STATUS_GRANTED : -1;
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(asked);
    // The kernel keeps a scope ID for link-local addresses alone, and reports 0 for any other.
    const bool same_scope = !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) || name.sin6_scope_id == v6->sin6_scope_id;
    return name.sin6_port == v6->sin6_port && memcmp(&name.sin6_addr, &v6->sin6_addr, sizeof name.sin6_addr) == 0 &&
                   same_scope
               ? STATUS_GRANTED
               : -1;
}

// The helper's exit status; where it left none, what the socket shows, so that bind's result
// always agrees with the socket.
int bind_as_asked(const char *path, int fd, const sockaddr *asked, char *arg1, char *arg2, char *arg3)
{
    char *argv[] = {const_cast<char *>(path), arg1, arg2, arg3, nullptr};
    const int status = run_helper(argv, fd);
    return status >= 0 ? status : status_from_socket(fd, asked);
}

void report(const char *address, unsigned port, const char *path, int status)
{
    const char *verbose = getenv("VAVUDAZUVAR_VERBOSE");
    if (verbose == nullptr || strcmp(verbose, "1") != 0)
        return;
    char line[800];
    const unsigned long length = format_verbose_line(line, sizeof line, address, port, path, status);
    (void)!write(2, line, length);
}

// The helper's status for a privileged IPv4 bind.
int bind_ipv4(int fd, const sockaddr_in &address)
{
    char addr_arg[HEX32_SIZE], port_arg[HEX32_SIZE];
    format_hex(address.sin_addr.s_addr, addr_arg);
    format_hex(address.sin_port, port_arg);
    const char *path = helper_path(AF_INET);
    const int status = bind_as_asked(path, fd, reinterpret_cast<const sockaddr *>(&address), addr_arg, port_arg, nullptr);
    char text[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);  // cannot fail for AF_INET
    report(text, ntohs(address.sin_port), path, status);
    return status;
}

// The same for IPv6: the address as 32 hexadecimal digits, byte by byte, and the scope ID.
int bind_ipv6(int fd, const sockaddr_in6 &address)
{
    char addr_arg[ADDRESS6_SIZE], port_arg[HEX32_SIZE], scope_arg[HEX32_SIZE];
    format_address6(address.sin6_addr.s6_addr, addr_arg);
    format_hex(address.sin6_port, port_arg);
    format_hex(address.sin6_scope_id, scope_arg);
    const char *path = helper_path(AF_INET6);
    const int status = bind_as_asked(path, fd, reinterpret_cast<const sockaddr *>(&address), addr_arg, port_arg, scope_arg);
    char text[INET6_ADDRSTRLEN + 2] = "[";
    if (inet_ntop(AF_INET6, &address.sin6_addr, text + 1, INET6_ADDRSTRLEN) == nullptr)
        text[1] = '\0';
    const size_t length = strlen(text);
    text[length] = ']';
    text[length + 1] = '\0';
    report(text, ntohs(address.sin6_port), path, status);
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
    if (result == 0 || errno != EACCES || addr == nullptr)
        return result;

    int status;
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in address;
        memcpy(&address, addr, sizeof address);
        const unsigned port = ntohs(address.sin_port);
        if (port == 0 || port > LAST_PRIVILEGED_PORT) {
            errno = EACCES;
            return result;
        }
        status = bind_ipv4(fd, address);
    } else if (addr->sa_family == AF_INET6 && len >= 24) {
        // A length of 24 is the old sockaddr_in6 without a scope ID, which counts as 0.
        sockaddr_in6 address{};
        memcpy(&address, addr, len < sizeof address ? len : sizeof address);
        const unsigned port = ntohs(address.sin6_port);
        if (port == 0 || port > LAST_PRIVILEGED_PORT) {
            errno = EACCES;
            return result;
        }
        status = bind_ipv6(fd, address);
    } else {
        errno = EACCES;
        return result;
    }
    if (status == STATUS_GRANTED) {
        errno = caller_errno;
        return 0;
    }
    errno = status < 0 ? EACCES : errno_for_helper_status(status);
    return -1;
}
