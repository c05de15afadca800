/*
 * Checks the names of directory entries in both directions: the format functions turn numbers and
 * address bytes into "byport/", "byuid/" and "byaddr/" paths, and the parse functions turn a bare
 * entry name, without that prefix, back into values or a NameProblem. The tables pair each input
 * with its exact expected result, so a change in the accepted spelling shows up as a failing row.
 * The last test joins both halves by formatting again what was parsed, which ties the reader to
 * the writer.
 */
#include "entry_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

TEST(EntryNames, AreDecimalWithoutLeadingZeros)
{
    char name[WORKING_BUFFER_SIZE];
    format_port_entry(name, WORKING_BUFFER_FILL, 80);
    EXPECT_STREQ(name, "byport/80");
    // The largest 32-bit value is written in full, although parse_rule_file refuses the same
    // number when it reads it back.
    format_rule_file(name, WORKING_BUFFER_FILL, 4294967295ul);
    EXPECT_STREQ(name, "byuid/4294967295");
    in_addr address{};
    inet_pton(AF_INET, "127.0.0.1", &address);
    // The address goes in as network-order bytes, the port as a plain host-order number: 443, not
    // htons(443).
    format_address_entry(name, WORKING_BUFFER_FILL, address.s_addr, 443);
    EXPECT_STREQ(name, "byaddr/127.0.0.1:443");
    format_address_entry(name, WORKING_BUFFER_FILL, 0, 0);
    EXPECT_STREQ(name, "byaddr/0.0.0.0:0");
}

TEST(EntryNames, UseTheCanonicalIpv6Text)
{
    // The brackets keep the port's colon apart from those of the address. Input spelling must not
    // matter: "0:0::1" and "::1" are the same 16 bytes and so must give the same name.
    const struct {
        const char *address;
        const char *name;
    } cases[] = {
        {"::1", "byaddr/[::1]:443"},
        {"::", "byaddr/[::]:443"},
        {"0:0::1", "byaddr/[::1]:443"},
        {"2001:DB8:0:0:0:0:0:5", "byaddr/[2001:db8::5]:443"},
        {"2001:db8:0:1:0:0:0:1", "byaddr/[2001:db8:0:1::1]:443"},
        {"2001:db8:0:0:1:0:0:1", "byaddr/[2001:db8::1:0:0:1]:443"},     // the first of equal runs
        {"2001:db8:1:1:1:1:0:1", "byaddr/[2001:db8:1:1:1:1:0:1]:443"},  // one zero group stays
        {"::1.2.3.4", "byaddr/[::1.2.3.4]:443"},
        {"::ffff:127.0.0.1", "byaddr/[::ffff:127.0.0.1]:443"},
        {"fe80::1", "byaddr/[fe80::1]:443"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "byaddr/[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:443"},
    };
    for (const auto &c : cases) {
        uint8_t address[16];
        // Asserted rather than expected, because a failed conversion leaves the array
        // uninitialised and the name below would be made from it.
        ASSERT_EQ(inet_pton(AF_INET6, c.address, address), 1) << c.address;
        char name[WORKING_BUFFER_SIZE];
        format_address6_entry(name, WORKING_BUFFER_FILL, address, 443);
        EXPECT_STREQ(name, c.name) << c.address;
    }
}

// Every name found in the directory is read back exactly as the helper writes names: anything
// else is a name the helper never looks up, and the tools must not take it for one.
TEST(EntryNames, ReadBackOnlyWhatTheHelperWrites)
{
    // A problem does not always mean that no value was read: "1024" and "080" report one and still
    // give 1024 and 80, while "65536" is out of range and gives 0.
    const struct {
        const char *name;
        NameProblem problem;
        unsigned value;  // the port or user ID read, where one is
    } ports[] = {
        {"80", NameProblem::none, 80},
        {"0", NameProblem::none, 0},
        {"1023", NameProblem::none, 1023},
        {"1024", NameProblem::unprivileged_port, 1024},
        {"65535", NameProblem::unprivileged_port, 65535},
        {"65536", NameProblem::not_a_number, 0},
        {"080", NameProblem::leading_zeros, 80},
        {"00", NameProblem::leading_zeros, 0},
        {"", NameProblem::not_a_number, 0},
        {"+80", NameProblem::not_a_number, 0},
        {"80 ", NameProblem::not_a_number, 0},
        {"http", NameProblem::not_a_number, 0},
        {"$(id)", NameProblem::not_a_number, 0},
        {"99999999999", NameProblem::not_a_number, 0},
    };
    for (const auto &c : ports) {
        // Starts at 0, the value expected for names that are not numbers, so those rows pass
        // whether the parser leaves it alone or writes 0.
        unsigned port = 0;
        EXPECT_EQ(parse_port_entry(c.name, &port), c.problem) << c.name;
        EXPECT_EQ(port, c.value) << c.name;
    }

    const struct {
        const char *name;
        NameProblem problem;
        unsigned long uid;
    } rule_files[] = {
        {"4242", NameProblem::none, 4242},
        {"0", NameProblem::none, 0},
        {"4294967294", NameProblem::none, 4294967294ul},
        {"4294967295", NameProblem::not_a_number, 0},  // (uid_t)-1, which no process has
        {"0042", NameProblem::leading_zeros, 42},
        {"tester", NameProblem::not_a_number, 0},
        {".4242.tmp", NameProblem::not_a_number, 0},
        {"-1", NameProblem::not_a_number, 0},
    };
    for (const auto &c : rule_files) {
        unsigned long uid = 0;
        EXPECT_EQ(parse_rule_file(c.name, &uid), c.problem) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
    }

    // Numeric rows test the port, the others the address text. "127.1" is refused although some
    // address readers take such short forms, and "[0::1]" is a valid address but not its canonical
    // text. The IPv4-mapped row is canonical, yet has a problem of its own.
    const struct {
        const char *name;
        NameProblem problem;
    } addresses[] = {
        {"127.0.0.1:80", NameProblem::none},
        {"0.0.0.0:0", NameProblem::none},
        {"[::1]:80", NameProblem::none},
        {"[2001:db8::5]:443", NameProblem::none},
        {"[::1.2.3.4]:443", NameProblem::none},
        {"127.0.0.1", NameProblem::no_port},
        {"[::1]", NameProblem::no_port},
        {"127.0.0.1:080", NameProblem::leading_zeros},
        {"127.0.0.1:8080", NameProblem::unprivileged_port},
        {"127.0.0.1:x", NameProblem::not_a_number},
        {"127.1:80", NameProblem::not_an_address},
        {"::1:80", NameProblem::not_an_address},
        {"localhost:80", NameProblem::not_an_address},
        {"[::1%lo]:80", NameProblem::not_an_address},
        {"127.0.0.01:80", NameProblem::not_an_address},
        {"[0::1]:80", NameProblem::not_as_written},
        {"[2001:DB8::5]:443", NameProblem::not_as_written},
        {"[::ffff:127.0.0.1]:80", NameProblem::ipv4_mapped},
    };
    for (const auto &c : addresses) {
        AddressEntry entry{};
        EXPECT_EQ(parse_address_entry(c.name, &entry), c.problem) << c.name;
    }

    // What is read back is what the helper formats again.
    AddressEntry entry{};
    ASSERT_EQ(parse_address_entry("[2001:db8::5]:443", &entry), NameProblem::none);
    char name[WORKING_BUFFER_SIZE];
    format_address6_entry(name, WORKING_BUFFER_FILL, entry.address, entry.host_port);
    EXPECT_STREQ(name, "byaddr/[2001:db8::5]:443");
    ASSERT_EQ(parse_address_entry("10.1.2.3:22", &entry), NameProblem::none);
    EXPECT_EQ(entry.family, AF_INET);
    uint32_t net_addr = 0;
    memcpy(&net_addr, entry.address, sizeof net_addr);
    format_address_entry(name, WORKING_BUFFER_FILL, net_addr, entry.host_port);
    EXPECT_STREQ(name, "byaddr/10.1.2.3:22");
}

}  // namespace
