/*
 * Checks the exact text that the entry-name formatters write into a caller's buffer, for ports,
 * rule files, and IPv4 and IPv6 addresses with a port.
 */
#include "entry_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(EntryNames, AreDecimalWithoutLeadingZeros)
{
    char name[WORKING_BUFFER_SIZE];
    format_port_entry(name, WORKING_BUFFER_FILL, 80);
    EXPECT_STREQ(name, "byport/80");
    // The largest 32-bit value, 2^32 - 1, must keep all ten digits and not turn negative.
    format_rule_file(name, WORKING_BUFFER_FILL, 4294967295ul);
    EXPECT_STREQ(name, "byuid/4294967295");
    in_addr address{};
    inet_pton(AF_INET, "127.0.0.1", &address);
    // The address goes in as inet_pton stores it, in network byte order, but the port in host
    // order.
    format_address_entry(name, WORKING_BUFFER_FILL, address.s_addr, 443);
    EXPECT_STREQ(name, "byaddr/127.0.0.1:443");
    format_address_entry(name, WORKING_BUFFER_FILL, 0, 0);
    EXPECT_STREQ(name, "byaddr/0.0.0.0:0");
}

// Different spellings of one address must give one name: "0:0::1" and "::1" both end as "[::1]".
TEST(EntryNames, UseTheCanonicalIpv6Text)
{
    const struct {
        const char *address;
        const char *name;
    } cases[] = {
        {"::1", "byaddr/[::1]:443"},
        {"::", "byaddr/[::]:443"},
        {"0:0::1", "byaddr/[::1]:443"},
        {"2001:DB8:0:0:0:0:0:5", "byaddr/[2001:db8::5]:443"},
        {"2001:db8:0:1:0:0:0:1", "byaddr/[2001:db8:0:1::1]:443"},
        {"2001:db8:0:0:1:0:0:1", "byaddr/[2001:db8::1:0:0:1]:443"},  // the first of equal runs
        {"2001:db8:1:1:1:1:0:1", "byaddr/[2001:db8:1:1:1:1:0:1]:443"},  // one zero group stays
        {"::1.2.3.4", "byaddr/[::1.2.3.4]:443"},
        {"::ffff:127.0.0.1", "byaddr/[::ffff:127.0.0.1]:443"},
        {"fe80::1", "byaddr/[fe80::1]:443"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "byaddr/[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:443"},
    };
    for (const auto &c : cases) {
        uint8_t address[16];
        // A bad table entry ends the test here, before the unset bytes are formatted.
        ASSERT_EQ(inet_pton(AF_INET6, c.address, address), 1) << c.address;
        char name[WORKING_BUFFER_SIZE];
        format_address6_entry(name, WORKING_BUFFER_FILL, address, 443);
        EXPECT_STREQ(name, c.name) << c.address;
    }
}

}  // namespace
