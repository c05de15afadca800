#include "helper_call.h"

#include <arpa/inet.h>
#include <cstring>

int read_bind_address(const void *bytes, size_t length, int domain, BindAddress *out)
{
    if (domain != AF_INET && domain != AF_INET6)
        return EAFNOSUPPORT;
    // The kernel checks the length before the family.
    if (bytes == nullptr || length < (domain == AF_INET ? sizeof(sockaddr_in) : OLD_SOCKADDR_IN6_SIZE))
        return EINVAL;
    BindAddress a{};
    const size_t taken = length < sizeof a.address ? length : sizeof a.address;
    memcpy(&a.address, bytes, taken);
    const int family = a.address.four.sin_family;
    if (domain == AF_INET) {
        // AF_UNSPEC is taken for AF_INET only with INADDR_ANY, for compatibility.
        if (family != AF_INET && (family != AF_UNSPEC || a.address.four.sin_addr.s_addr != htonl(INADDR_ANY)))
            return EAFNOSUPPORT;
        a.address.four.sin_family = AF_INET;
        a.family = AF_INET;
        a.length = sizeof(sockaddr_in);
        a.port = ntohs(a.address.four.sin_port);
        // Nothing beyond sockaddr_in is passed on: the helper gets what the kernel reads.
        memset(reinterpret_cast<char *>(&a.address) + sizeof(sockaddr_in), 0, sizeof a.address - sizeof(sockaddr_in));
    } else {
        if (family != AF_INET6)
            return EAFNOSUPPORT;
        a.family = AF_INET6;
        a.length = static_cast<socklen_t>(taken);
        a.port = ntohs(a.address.six.sin6_port);
        // The kernel reads the scope ID only from a whole sockaddr_in6; the part of one that
        // a shorter address reaches is no scope ID either.
        if (taken < sizeof(sockaddr_in6))
            a.address.six.sin6_scope_id = 0;
    }
    *out = a;
    return 0;
}

int status_from_socket(int fd, const BindAddress &asked)
{
    sockaddr_in6 name{};
    socklen_t length = sizeof name;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length) != 0 || name.sin6_family != asked.family)
        return -1;
    if (asked.family == AF_INET) {
        const sockaddr_in &v4 = asked.address.four;
        const auto *bound = reinterpret_cast<const sockaddr_in *>(&name);
        return bound->sin_port == v4.sin_port && bound->sin_addr.s_addr == v4.sin_addr.s_addr ? STATUS_GRANTED : -1;
    }
    const sockaddr_in6 &v6 = asked.address.six;
    // The kernel keeps a scope ID for link-local addresses alone, and reports 0 for any other.
    const bool same_scope = !IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr) || name.sin6_scope_id == v6.sin6_scope_id;
    return name.sin6_port == v6.sin6_port && memcmp(&name.sin6_addr, &v6.sin6_addr, sizeof name.sin6_addr) == 0 &&
                   same_scope
               ? STATUS_GRANTED
               : -1;
}

void form_helper_command(const BindAddress &address, HelperCommand *command)
{
    command->argv[0] = const_cast<char *>(helper_path(address.family));
    command->argv[1] = command->address;
    command->argv[2] = command->port;
    command->argv[3] = nullptr;
    command->argv[4] = nullptr;
    if (address.family == AF_INET6) {
        format_address6(address.address.six.sin6_addr.s6_addr, command->address);
        format_hex(address.address.six.sin6_port, command->port);
        format_hex(address.address.six.sin6_scope_id, command->scope);
        command->argv[3] = command->scope;
    } else {
        format_hex(address.address.four.sin_addr.s_addr, command->address);
        format_hex(address.address.four.sin_port, command->port);
    }
}

void format_address_text(const BindAddress &address, char text[ADDRESS_TEXT_SIZE])
{
    if (address.family == AF_INET6) {
        text[0] = '[';
        // Cannot fail for AF_INET6 with room for the longest address.
        (void)inet_ntop(AF_INET6, &address.address.six.sin6_addr, text + 1, INET6_ADDRSTRLEN);
        const size_t length = strlen(text);
        text[length] = ']';
        text[length + 1] = '\0';
    } else {
        (void)inet_ntop(AF_INET, &address.address.four.sin_addr, text, INET_ADDRSTRLEN);
    }
}
