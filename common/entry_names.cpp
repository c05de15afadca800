#include "entry_names.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

// A name written into `buffer` of `size` bytes, cut short and ended by a zero byte as snprintf
// would, by hand: the tools name an entry for each of thousands of sockets, where the formatted
// printing cost more than all the rest of their judgement.
struct NameWriter {
    char *buffer;
    size_t size;
    size_t at = 0;

    void put(char c)
    {
        if (at + 1 < size)
            buffer[at++] = c;
    }
    void text(const char *s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void number(unsigned long value)
    {
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0)
            put(digits[--n]);
    }
    void end() const
    {
        if (size > 0)
            buffer[at] = '\0';
    }
};

}  // namespace

void format_port_entry(char *buffer, size_t size, unsigned host_port)
{
    NameWriter name{buffer, size};
    name.text("byport/");
    name.number(host_port);
    name.end();
}

void format_address_entry(char *buffer, size_t size, uint32_t net_addr, unsigned host_port)
{
    // Network order: the first byte in memory is the first of the dotted quad.
    unsigned char bytes[4];
    memcpy(bytes, &net_addr, sizeof bytes);
    NameWriter name{buffer, size};
    name.text("byaddr/");
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i > 0)
            name.put('.');
        name.number(bytes[i]);
    }
    name.put(':');
    name.number(host_port);
    name.end();
}

void format_address6_entry(char *buffer, size_t size, const uint8_t address[16], unsigned host_port)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, address, text, sizeof text);
    (void)snprintf(buffer, size, "byaddr/[%s]:%u", text, host_port);
}

void format_rule_file(char *buffer, size_t size, unsigned long uid)
{
    NameWriter name{buffer, size};
    name.text("byuid/");
    name.number(uid);
    name.end();
}
