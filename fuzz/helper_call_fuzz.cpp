// Arbitrary bytes as a program hands them to bind: whatever the callers take for a helper, the
// helper decodes back from the command line that they form, and the message text reads back as
// the same address.
#include "fuzz_target.h"
#include "arguments.h"
#include "helper_call.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte chooses the socket's family; the rest is the address.
    if (size == 0)
        return 0;
    const int domain = (data[0] & 1) != 0 ? AF_INET6 : AF_INET;
    ++data;
    --size;
    BindAddress a{};
    if (read_bind_address(data, size, domain, &a) != 0)
        return 0;
    check(a.family == domain);
    check(a.length <= sizeof a.address && a.length <= size);
    HelperCommand command;
    form_helper_command(a, &command);
    int argc = 0;
    while (command.argv[argc] != nullptr)
        ++argc;
    char text[ADDRESS_TEXT_SIZE];
    format_address_text(a, text);
    check(memchr(text, '\0', sizeof text) != nullptr);
    if (a.family == AF_INET) {
        check(a.length == sizeof(sockaddr_in) && argc == 3);
        BindRequest r{};
        check(decode_request(argc, command.argv, &r));
        check(r.net_addr == a.address.four.sin_addr.s_addr && r.net_port == a.address.four.sin_port);
        check(r.host_port == a.port);
        in_addr back{};
        check(inet_pton(AF_INET, text, &back) == 1 && back.s_addr == a.address.four.sin_addr.s_addr);
    } else {
        check(a.family == AF_INET6 && a.length >= OLD_SOCKADDR_IN6_SIZE && argc == 4);
        BindRequest6 r{};
        check(decode_request6(argc, command.argv, &r));
        check(memcmp(r.address, a.address.six.sin6_addr.s6_addr, 16) == 0 && r.net_port == a.address.six.sin6_port);
        check(r.host_port == a.port && r.scope_id == a.address.six.sin6_scope_id);
        // The scope ID is the caller's only when the bytes reach it.
        check(size >= sizeof(sockaddr_in6) || a.address.six.sin6_scope_id == 0);
        const size_t length = strlen(text);
        check(length > 2 && text[0] == '[' && text[length - 1] == ']');
        text[length - 1] = '\0';
        in6_addr back{};
        check(inet_pton(AF_INET6, text + 1, &back) == 1 && memcmp(&back, &a.address.six.sin6_addr, 16) == 0);
    }
    return 0;
}
