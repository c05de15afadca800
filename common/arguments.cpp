#include "arguments.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>

bool decode_hex_argument(const char *text, uint64_t limit, uint64_t *value)
{
    // strtoul negates a negative number, so "-ffffffffffffffff" would read as 1: a minus
    // sign is refused outright, whatever follows it.
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '-')
        return false;

    char *end = nullptr;
    errno = 0;
    const unsigned long converted = strtoul(text, &end, 16);
    if (*end != '\0' || errno == ERANGE || converted > limit)
        return false;
    *value = converted;
    return true;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool decode_address6_argument(const char *text, uint8_t bytes[16])
{
    uint8_t decoded[16];
    for (size_t i = 0; i < 16; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = high < 0 ? -1 : hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        decoded[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (text[32] != '\0')
        return false;
    for (int i = 0; i < 16; ++i)
        bytes[i] = decoded[i];
    return true;
}

namespace {

// The port argument, kept as the socket address holds it and turned to host order.
bool decode_port_argument(const char *text, uint16_t *net_port, uint16_t *host_port)
{
    uint64_t port = 0;
    if (!decode_hex_argument(text, UINT16_MAX, &port))
        return false;
    *net_port = static_cast<uint16_t>(port);
    *host_port = ntohs(*net_port);
    return true;
}

}  // namespace

bool decode_request(int argc, char **argv, BindRequest *request)
{
    uint64_t addr = 0;
    // The address is wholly validated before the port is looked at.
    if (argc != 3 || !decode_hex_argument(argv[1], UINT32_MAX, &addr) ||
        !decode_port_argument(argv[2], &request->net_port, &request->host_port))
        return false;
    request->net_addr = static_cast<uint32_t>(addr);
    return true;
}

bool decode_request6(int argc, char **argv, BindRequest6 *request)
{
    uint64_t scope = 0;
    if (argc != 4 || !decode_address6_argument(argv[1], request->address) ||
        !decode_port_argument(argv[2], &request->net_port, &request->host_port) ||
        !decode_hex_argument(argv[3], UINT32_MAX, &scope))
        return false;
    request->scope_id = static_cast<uint32_t>(scope);
    return true;
}
