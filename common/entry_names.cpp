/*
 * Turns ports, addresses and user IDs into the relative paths of permission entries, each cut to
 * the caller's buffer size by snprintf.
 */
#include "entry_names.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>

void format_port_entry(char *buffer, size_t size, unsigned host_port)
{
    (void)snprintf(buffer, size, "byport/%u", host_port);
}

void format_address_entry(char *buffer, size_t size, uint32_t net_addr, unsigned host_port)
{
    in_addr address{};
    address.s_addr = net_addr;
    (void)snprintf(buffer, size, "byaddr/%s:%u", inet_ntoa(address), host_port);
}

void format_address6_entry(char *buffer, size_t size, const uint8_t address[16], unsigned host_port)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, address, text, sizeof text);
    (void)snprintf(buffer, size, "byaddr/[%s]:%u", text, host_port);
}

void format_rule_file(char *buffer, size_t size, unsigned long uid) { (void)snprintf(buffer, size, "byuid/%lu", uid); }
