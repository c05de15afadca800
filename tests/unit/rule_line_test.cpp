/*
 * Checks the two rule-line grammars, IPv4 and bracketed IPv6, and the matching of a parsed rule
 * against an address and port. Parsing and matching are tested as separate stages: the parser
 * settles whether a line has the form of a rule and names the problem if not, while numbers that
 * fit 32 bits but exceed a limit pass it and are refused by the matcher. The matching tests
 * therefore feed their lines through the parser first. The IPv4 parser is also compared with
 * sscanf, and the prefix masks are checked on their own at their edges.
 */
#include "rule_line.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The address is stored in network byte order, as inet_pton writes it, and the port in both
// orders, so that the two port fields agree. The remaining fields stay zero.
BindRequest request_for(const char *address, unsigned port)
{
    BindRequest request{};
    inet_pton(AF_INET, address, &request.net_addr);
    request.host_port = static_cast<uint16_t>(port);
    request.net_port = htons(request.host_port);
    return request;
}

// The grammar, against what the helper must accept as one whole rule.
TEST(ParseRuleLine, AcceptsExactlyOneWholeRule)
{
    // Blanks are taken at the start, before a number and at the end, but not before a separator:
    // "400, 450" is a rule and "400 ,450" is not. The problem names the first thing that stops the
    // parse, so an empty line and a "#" line both report missing_number.
    const struct {
        const char *line;
        bool is_rule;
        RuleProblem problem;
    } cases[] = {
        {"127.0.0.0/8:400,450", true, RuleProblem::none},
        {"127.0.0.0/8:400,450\n", true, RuleProblem::none},
        {"127.0.0.0/8:400,450\r\n", true, RuleProblem::none},
        {"  \t127.0.0.0/8:400,450  \n", true, RuleProblem::none},
        {"127. 0. 0. 0/ 8: 400, 450", true, RuleProblem::none},  // blanks before numbers
        {"+127.+0.+0.+0/+8:+400,+450", true, RuleProblem::none},
        {"0127.000.0.0/08:0400,0450", true, RuleProblem::none},  // leading zeros are decimal
        {"127 .0.0.0/8:400,450", false, RuleProblem::missing_separator},
        {"127.0.0.0 /8:400,450", false, RuleProblem::missing_separator},
        {"127.0.0.0/8 :400,450", false, RuleProblem::missing_separator},
        {"127.0.0.0/8:400 ,450", false, RuleProblem::missing_separator},
        {"127.0.0.0/8:400,450 web", false, RuleProblem::trailing_text},
        {"127.0.0.0/8:400,450#", false, RuleProblem::trailing_text},
        {"127.0.0.0/8:400", false, RuleProblem::missing_separator},
        {"127.0.0.0/8:400,", false, RuleProblem::missing_number},
        {"127.0.0/8:400,450", false, RuleProblem::missing_separator},
        {"", false, RuleProblem::missing_number},
        {"\n", false, RuleProblem::missing_number},
        {"# 127.0.0.0/8:400,450", false, RuleProblem::missing_number},
        {"+ 127.0.0.0/8:400,450", false, RuleProblem::missing_number},
        {"0x7f.0.0.0/8:400,450", false, RuleProblem::missing_separator},
        // A minus sign, or a number above 4294967295, would wrap into range under %u.
        {"127.0.0.0/8:-1,450", false, RuleProblem::minus_sign},
        {"-4294967295.0.0.0/0:1,1023", false, RuleProblem::minus_sign},
        {"0.0.0.0/4294967296:1,1023", false, RuleProblem::number_too_large},
        {"4294967297.0.0.0/0:1,1023", false, RuleProblem::number_too_large},
        {"0.0.0.0/0:1,99999999999999999999999", false, RuleProblem::number_too_large},
        {"0.0.0.0/4294967295:1,1023", true, RuleProblem::none},  // a rule, out of range
    };
    for (const auto &c : cases) {
        AddressRule rule{};
        // The syntax argument is optional; other tests here call the parser without it when the
        // reason for a refusal does not matter.
        RuleSyntax syntax{};
        EXPECT_EQ(parse_rule_line(c.line, &rule, &syntax), c.is_rule) << '"' << c.line << '"';
        EXPECT_EQ(syntax.problem, c.problem) << '"' << c.line << '"';
        EXPECT_EQ(rule.consumed, c.is_rule ? static_cast<int32_t>(strlen(c.line)) : -1) << c.line;
    }
}

TEST(ParseRuleLine, ReadsTheFields)
{
    AddressRule rule{};
    ASSERT_TRUE(parse_rule_line(" 10.1.2.3/24:80,8080\n", &rule));
    EXPECT_EQ(rule.octet[0], 10u);
    EXPECT_EQ(rule.octet[1], 1u);
    EXPECT_EQ(rule.octet[2], 2u);
    EXPECT_EQ(rule.octet[3], 3u);
    EXPECT_EQ(rule.prefix_len, 24u);
    EXPECT_EQ(rule.first_port, 80u);
    EXPECT_EQ(rule.last_port, 8080u);
    // The first octet lands in the highest byte: 10, 1, 2, 3 become 0x0a, 0x01, 0x02, 0x03. This
    // is the same layout as prefix_mask, whose bits also start at the top.
    EXPECT_EQ(rule_address(rule), 0x0a010203u);
}

// Where no sign and no overflow is involved, the hand-written parse must agree with the
// sscanf format that defines the rule-line grammar.
TEST(ParseRuleLine, AgreesWithTheScanfFormat)
{
    const char *lines[] = {
        "1.2.3.4/5:6,7",
        " 1.2.3.4/5:6,7 \n",
        "1.2.3.4/5:6,7x",
        "1 .2.3.4/5:6,7",
        "1.2.3.4/5:6, 7",
        "1.2.3.4/5:6,7\r\n",
        "\v1.2.3.4/5:6,7",
        "1.2.3.4/5:6",
        "1.2.3.4/5:6,7,8",
        "1.2.3.4/5 :6,7",
        "a.2.3.4/5:6,7",
        "1.2.3.4/5:6,7 8",
        "255.255.255.255/32:65535,65535",
        "1.2.3.4/5:+6,+7",
        "",
        " \t\n",
        "1.2.3.4/5:6,\n7",
        "1.2.3.4//5:6,7",
        "1.2.3.4/5:6.7",
    };
    for (const char *line : lines) {
        unsigned f[7];
        // sscanf stores to %n only if it gets that far, so -1 marks a line that failed earlier.
        // Starting from 0 would make the empty line, whose length is 0, look like a rule.
        int consumed = -1;
        // NOLINTNEXTLINE(cert-err33-c,cert-err34-c): the format that defines the grammar is the point here
        sscanf(line, " %u.%u.%u.%u/%u:%u,%u %n", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &consumed);
        const bool scanf_rule = consumed == static_cast<int>(strlen(line));
        AddressRule rule{};
        ASSERT_EQ(parse_rule_line(line, &rule), scanf_rule) << '"' << line << '"';
        // The array f has no initial values, so it may be read only here, where reaching %n proves
        // that all seven numbers were stored.
        if (scanf_rule) {
            const uint32_t ours[7] = {rule.octet[0],   rule.octet[1],   rule.octet[2], rule.octet[3],
                                      rule.prefix_len, rule.first_port, rule.last_port};
            for (int i = 0; i < 7; ++i)
                EXPECT_EQ(ours[i], f[i]) << line << " field " << i;
        }
    }
}

// Length 0 is an edge of its own: shifting a 32-bit value by 32 is undefined in C++, so a plain
// shift by 32 minus the length would not do for it.
TEST(PrefixMask, SetsTheHighestBits)
{
    EXPECT_EQ(prefix_mask(0), 0u);
    EXPECT_EQ(prefix_mask(1), 0x80000000u);
    EXPECT_EQ(prefix_mask(8), 0xff000000u);
    EXPECT_EQ(prefix_mask(31), 0xfffffffeu);
    EXPECT_EQ(prefix_mask(32), 0xffffffffu);
}

TEST(PrefixMask, Ipv6ByteByByte)
{
    // Each byte of the address gets its own mask, with byte 0 the first in network order. For /9,
    // byte 0 is fully covered and byte 1 has one bit left, 0x80; for /127, byte 15 has 127 - 120 =
    // 7 bits, 0xfe. Bytes past the prefix give 0.
    const struct {
        uint32_t len;
        uint32_t byte;
        uint8_t mask;
    } cases[] = {{0, 0, 0x00},  {1, 0, 0x80},  {8, 0, 0xff},    {8, 1, 0x00},    {9, 1, 0x80},
                 {64, 7, 0xff}, {64, 8, 0x00}, {127, 15, 0xfe}, {128, 15, 0xff}, {128, 0, 0xff}};
    for (const auto &c : cases)
        EXPECT_EQ(prefix6_mask_byte(c.len, c.byte), c.mask) << "/" << c.len << " byte " << c.byte;
}

TEST(RuleMatches, CoversByPrefixAndPortRange)
{
    const struct {
        const char *line;
        const char *address;
        unsigned port;
        bool granted;
    } cases[] = {
        {"0.0.0.0/0:1,1023", "192.0.2.7", 1, true},
        {"0.0.0.0/0:1,1023", "10.0.0.1", 1023, true},
        {"0.0.0.0/0:1,1023", "0.0.0.0", 0, false},  // port 0 needs a first port of 0
        {"0.0.0.0/0:0,0", "0.0.0.0", 0, true},
        {"127.0.0.1/32:443,443", "127.0.0.1", 443, true},
        {"127.0.0.1/32:443,443", "127.0.0.1", 444, false},
        {"127.0.0.1/32:443,443", "127.0.0.2", 443, false},
        {"127.0.0.0/8:1,1023", "127.255.3.4", 80, true},
        {"127.0.0.0/8:1,1023", "128.0.0.1", 80, false},
        {"127.0.0.0/8:400,450", "127.0.0.1", 443, true},
        {"10.1.2.3/8:1,1023", "10.1.2.3", 80, false},  // bits beyond the prefix
        {"10.1.2.3/32:1,1023", "10.1.2.3", 80, true},
        {"10.0.0.0/0:1,1023", "10.0.0.0", 80, false},  // /0 covers only with 0.0.0.0
        {"128.0.0.0/1:80,80", "200.1.1.1", 80, true},
        {"128.0.0.0/1:80,80", "127.1.1.1", 80, false},
        {"10.0.0.2/31:80,80", "10.0.0.3", 80, true},
        {"10.0.0.2/31:80,80", "10.0.0.4", 80, false},
        {"0.0.0.0/0:500,400", "127.0.0.1", 450, false},  // first port above last
        {"0.0.0.0/0:1,65535", "127.0.0.1", 1023, true},
        {"0.0.0.0/0:1,65536", "127.0.0.1", 80, false},  // each limit, one past it
        {"0.0.0.0/0:65536,1", "127.0.0.1", 80, false},
        {"0.0.0.0/33:1,1023", "127.0.0.1", 80, false},
        {"256.0.0.0/0:1,1023", "127.0.0.1", 80, false},
        {"0.256.0.0/0:1,1023", "127.0.0.1", 80, false},
        {"0.0.256.0/0:1,1023", "127.0.0.1", 80, false},
        {"0.0.0.256/0:1,1023", "127.0.0.1", 80, false},
        {"255.255.255.255/32:0,65535", "255.255.255.255", 0, true},
        {"0.0.0.0/4294967295:1,1023", "127.0.0.1", 80, false},
    };
    for (const auto &c : cases) {
        AddressRule rule{};
        // Out-of-range rows must parse too, so that a false result below comes from the matcher
        // and not from a line that was never read.
        ASSERT_TRUE(parse_rule_line(c.line, &rule)) << c.line;
        EXPECT_EQ(rule_matches(rule, request_for(c.address, c.port)), c.granted)
            << c.line << " for " << c.address << ":" << c.port;
    }
}

TEST(ParseRule6Line, AcceptsExactlyOneWholeRule)
{
    const struct {
        const char *line;
        bool is_rule;
        RuleProblem problem;
    } cases[] = {
        {"[::1]/128:443,443", true, RuleProblem::none},
        {"  [2001:db8::]/32:1,1023 \r\n", true, RuleProblem::none},
        {"[::]/ 0: +80, 80\n", true, RuleProblem::none},
        {"[::ffff:127.0.0.1]/128:80,80", true, RuleProblem::none},
        {"[2001:DB8::1]/128:80,80", true, RuleProblem::none},
        {"[ ::1]/128:443,443", false, RuleProblem::bad_address},
        {"[::1 ]/128:443,443", false, RuleProblem::bad_address},
        {"[::1] /128:443,443", false, RuleProblem::missing_separator},
        {"[::1]/128 :443,443", false, RuleProblem::missing_separator},
        {"[::1]/128:443 ,443", false, RuleProblem::missing_separator},
        {"[fe80::1%lo]/128:443,443", false, RuleProblem::bad_address},
        {"[::1/128:443,443", false, RuleProblem::missing_separator},
        {"::1/128:443,443", false, RuleProblem::missing_separator},
        {"[127.0.0.1]/32:443,443", false, RuleProblem::bad_address},
        {"[::1]/128:443,443 x", false, RuleProblem::trailing_text},
        {"[::1]/-128:443,443", false, RuleProblem::minus_sign},
        {"[::1]/4294967296:443,443", false, RuleProblem::number_too_large},
        {"[1:2:3:4:5:6:7:8:9]/128:1,2", false, RuleProblem::bad_address},
        {"[0000:0000:0000:0000:0000:0000:0000:0000:0000]/0:1,2", false, RuleProblem::bad_address},
    };
    for (const auto &c : cases) {
        AddressRule6 rule{};
        RuleSyntax syntax{};
        EXPECT_EQ(parse_rule6_line(c.line, &rule, &syntax), c.is_rule) << '"' << c.line << '"';
        EXPECT_EQ(syntax.problem, c.problem) << '"' << c.line << '"';
        // Neither grammar takes the other's lines, so one file may hold both.
        AddressRule four{};
        EXPECT_FALSE(parse_rule_line(c.line, &four)) << c.line;
    }
    AddressRule6 rule{};
    // The other direction of the same separation: an IPv4 line is no rule to the IPv6 parser.
    EXPECT_FALSE(parse_rule6_line("127.0.0.1/32:443,443", &rule));
}

TEST(Rule6Matches, CoversByPrefixAndPortRange)
{
    // The prefix edges fall both on and inside a byte. Under /64 the last compared byte is byte 7,
    // so 2001:db8:0:1:: and 2001:db8:0:2:: differ there. Under /127 the last bit is ignored in the
    // request, so "[::]" covers ::1, but "[::1]" sets that bit itself and covers nothing. A prefix
    // of 129 or a port of 65536 voids the rule.
    const struct {
        const char *line;
        const char *address;
        unsigned port;
        bool granted;
    } cases[] = {
        {"[::1]/128:443,443", "::1", 443, true},
        {"[::1]/128:443,443", "::1", 444, false},
        {"[::1]/128:443,443", "::2", 443, false},
        {"[::]/0:80,80", "2001:db8::7", 80, true},
        {"[::1]/0:80,80", "::1", 80, false},  // bits beyond the prefix
        {"[8000::]/1:80,80", "ffff::1", 80, true},
        {"[8000::]/1:80,80", "7fff::1", 80, false},
        {"[2001:db8::]/32:1,1023", "2001:db8:ffff::1", 22, true},
        {"[2001:db8::]/32:1,1023", "2001:db9::1", 22, false},
        {"[2001:db8:0:1::]/64:80,80", "2001:db8:0:1:ffff:ffff:ffff:ffff", 80, true},
        {"[2001:db8:0:1::]/64:80,80", "2001:db8:0:2::", 80, false},
        {"[::]/127:80,80", "::1", 80, true},
        {"[::]/127:80,80", "::2", 80, false},
        {"[::1]/127:80,80", "::1", 80, false},
        {"[::1]/129:80,80", "::1", 80, false},  // limits
        {"[::1]/128:80,65536", "::1", 80, false},
        {"[::1]/128:90,80", "::1", 85, false},  // first port above last
    };
    for (const auto &c : cases) {
        AddressRule6 rule{};
        ASSERT_TRUE(parse_rule6_line(c.line, &rule)) << c.line;
        uint8_t address[16];
        // Stops the test if the text is not an address, since the array would then be compared
        // without having been filled.
        ASSERT_EQ(inet_pton(AF_INET6, c.address, address), 1);
        // The matcher takes the 16 bytes in network order but the port as a plain number, so no
        // htons is applied here.
        EXPECT_EQ(rule6_matches(rule, address, c.port), c.granted) << c.line << " for " << c.address;
    }
}

}  // namespace
