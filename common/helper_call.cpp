#include "helper_call.h"

#include <arpa/inet.h>
#include <cstring>

bool read_bind_address(const void *bytes, size_t length, BindAddress *out)
{
    BindAddress a{};
    const size_t taken = length < sizeof a.address ? length : sizeof a.address;
    if (bytes == nullptr || taken < sizeof(sa_family_t))
        return false;
    memcpy(&a.address, bytes, taken);
    a.family = a.address.four.sin_family;
    if (a.family == AF_INET && taken >= sizeof(sockaddr_in)) {
        a.length = sizeof(sockaddr_in);
        a.port = ntohs(a.address.four.sin_port);
    } else if (a.family == AF_INET6 && taken >= OLD_SOCKADDR_IN6_SIZE) {
        a.length = static_cast<socklen_t>(taken);
        a.port = ntohs(a.address.six.sin6_port);
        // The kernel reads the scope ID only from a whole sockaddr_in6; the part of one that
        // a shorter address reaches is no scope ID either.
        if (taken < sizeof(sockaddr_in6))
            a.address.six.sin6_scope_id = 0;
    } else {
        return false;
    }
    *out = a;
    return true;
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
