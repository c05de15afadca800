// The policy tools' pure parts: requests, rule lines from words, the edits, the line findings.
#include "hosts.h"
#include "lint_checks.h"
#include "listing.h"
#include "requests.h"
#include "rule_edit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace {

TEST(ParseRequest, TakesBothFamiliesAndSaysWhatIsWrong)
{
    const struct {
        const char *text;
        const char *shown;  // "" when refused
    } cases[] = {
        {"80", "0.0.0.0:80"},
        {"127.0.0.1:443", "127.0.0.1:443"},
        {"[::1]:443", "[::1]:443"},
        {"[0:0::1]:443", "[::1]:443"},
        {"[::]:0", "[::]:0"},
        {"65535", "0.0.0.0:65535"},
        {"65536", ""},
        {"-1", ""},
        {"", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.256:80", ""},
        {"::1:443", ""},
        {"[::1]443", ""},
        {"[::1", ""},
        {"localhost:80", ""},
    };
    for (const auto &c : cases) {
        Request r{};
        std::string why;
        const bool parsed = parse_request(c.text, AF_INET, &r, &why);
        if (*c.shown == '\0') {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_NE(why, "") << c.text;
        } else {
            EXPECT_TRUE(parsed) << c.text << ": " << why;
            EXPECT_EQ(request_text(r), c.shown) << c.text;
        }
    }
}

TEST(RuleLinesFor, WritesWhatTheHelperTakes)
{
    const struct {
        const char *words;
        std::vector<std::string> lines;  // empty when refused
    } cases[] = {
        {"80", {"0.0.0.0/0:80,80", "[::]/0:80,80"}},
        {"80-90", {"0.0.0.0/0:80,90", "[::]/0:80,90"}},
        {"127.0.0.1:443", {"127.0.0.1/32:443,443"}},
        {"10.0.0.0/8:1-1023", {"10.0.0.0/8:1,1023"}},
        {"[::1]:443", {"[::1]/128:443,443"}},
        {"[2001:DB8::]/32:80", {"[2001:db8::]/32:80,80"}},
        // The full prefix length written out is the same as none.
        {"10.0.0.1/32:80", {"10.0.0.1/32:80,80"}},
        {"[::1]/128:80", {"[::1]/128:80,80"}},
        {"0.0.0.0/0:80", {"0.0.0.0/0:80,80"}},
        // The top of the privileged range is privileged, alone or at the start of a range.
        {"1023", {"0.0.0.0/0:1023,1023", "[::]/0:1023,1023"}},
        {"1023-1024", {"0.0.0.0/0:1023,1024", "[::]/0:1023,1024"}},
        {"127.0.0.1:1023-2000", {"127.0.0.1/32:1023,2000"}},
        {"0", {}},  // needs no privilege
        {"0-80", {"0.0.0.0/0:0,80", "[::]/0:0,80"}},
        {"10.1.2.3/8:80", {}},  // bits beyond the prefix
        {"[::1]/64:80", {}},
        {"90-80", {}},
        {"1024", {}},
        {"8080-9000", {}},
        {"70000", {}},
        {"10.0.0.0/33:80", {}},
        {"[::1]/129:80", {}},
        {"[::ffff:10.0.0.1]:80", {}},  // judged by IPv4 rules
        {"host:80", {}},
        {"80,81", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines;
        std::string error;
        EXPECT_EQ(rule_lines_for(c.words, &lines, &error), !c.lines.empty()) << c.words << ": " << error;
        EXPECT_EQ(lines, c.lines) << c.words;
    }
}

TEST(HostAddresses, ComeFromTheHostsFileAlone)
{
    const std::string hosts = "127.0.0.1\tlocalhost\n"
                              "::1     localhost ip6-localhost # loopback\n"
                              "# 10.0.0.1 localhost\n"
                              "127.0.0.1 LocalHost.localdomain\n"
                              "::ffff:10.0.0.2 mapped\n"
                              "0:0::1 localhost\n"
                              "fe80::1%eth0 scoped\n"
                              "192.0.2.7 web www\n";
    const struct {
        const char *name;
        std::vector<std::string> addresses;
    } cases[] = {
        {"localhost", {"127.0.0.1", "[::1]"}},
        {"LOCALHOST", {"127.0.0.1", "[::1]"}},
        {"localhost.localdomain", {"127.0.0.1"}},
        {"www", {"192.0.2.7"}},
        {"mapped", {"10.0.0.2"}},
        {"scoped", {}},
        {"loopback", {}},
        {"nowhere", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host_addresses_in(hosts, c.name), c.addresses) << c.name;
    for (const char *text : {"localhost", "www.example", "a-b"})
        EXPECT_TRUE(is_host_name(text)) << text;
    for (const char *text : {"", "127.0.0.1", "80", "::1", "[::1]", "a b", "a_b"})
        EXPECT_FALSE(is_host_name(text)) << text;
}

TEST(GrantAndRevoke, KeepEveryOtherByte)
{
    const std::string before = "# the shop\r\n10.0.0.0/8:80,80\n\n  weird line  \n[::1]/128:22,22";
    const Edit granted = grant_rules(before, {"127.0.0.1/32:443,443"});
    EXPECT_TRUE(granted.changed);
    EXPECT_EQ(granted.content, before + "\n127.0.0.1/32:443,443\n");

    const Edit again = grant_rules(granted.content, {"127.0.0.1/32:443,443"});
    EXPECT_FALSE(again.changed);
    const Edit covered = grant_rules(granted.content, {"10.1.0.0/16:80,80"});
    EXPECT_FALSE(covered.changed);
    ASSERT_EQ(covered.notes.size(), 1u);
    EXPECT_NE(covered.notes[0].find("already granted by line 2"), std::string::npos) << covered.notes[0];

    const Edit revoked = revoke_rules(granted.content, {"127.0.0.1/32:443,443"});
    EXPECT_TRUE(revoked.changed);
    EXPECT_EQ(revoked.content, before + "\n");  // the line end added before the rule stays

    const Edit nothing = revoke_rules(before, {"127.0.0.1/32:443,443"});
    EXPECT_FALSE(nothing.changed);
    EXPECT_EQ(nothing.content, before);

    // Revoking a narrower rule that a broader one still covers says so.
    const Edit still = revoke_rules("0.0.0.0/0:1,1023\n127.0.0.1/32:80,80\n", {"127.0.0.1/32:80,80"});
    EXPECT_EQ(still.content, "0.0.0.0/0:1,1023\n");
    EXPECT_NE(still.notes.back().find("still granted by '0.0.0.0/0:1,1023'"), std::string::npos);

    // A rule written with blanks or a plus sign is the same rule.
    EXPECT_EQ(revoke_rules(" 127.0.0.1/ 32:+443, 443\n", {"127.0.0.1/32:443,443"}).content, "");
}

TEST(LintRuleLine, SaysWhyALineNeverGrants)
{
    const struct {
        const char *line;
        const char *finding;  // a part of it; "" when the line is fine
    } cases[] = {
        {"127.0.0.0/8:400,450", ""},
        {"# commentary", ""},
        {"commentary without a mark", ""},
        {"", ""},
        {"[::1]/128:443,443", ""},
        {"127 .0.0.0/8:1,2", "a blank before '.' at column 4"},
        {"127.0.0.0/8:1,2 # web", "something follows the rule at column 17"},
        {"127.0.0.0/8:-1,2", "a minus sign at column 13"},
        {"0.0.0.0/4294967296:1,1023", "above 4294967295"},
        {"256.0.0.0/8:1,2", "the first octet, 256, is above 255"},
        {"10.0.0.0/33:1,2", "prefix length 33 is above 32"},
        {"10.0.0.0/8:1,65536", "a port above 65535"},
        {"10.1.2.3/8:1,1023", "the network is 10.0.0.0/8"},
        {"10.0.0.0/8:500,400", "the first port is above the last"},
        {"10.0.0.0/8:8000,9000", "1024 or above"},
        {"10.0.0.0/8;1,2", "':' is wanted at column 11, found ';'"},
        {"10.0.0.0/8:1", "',' is wanted at column 13, found the end of the line"},
        {"[::1]/64:80,80", "the network is [::]/64"},
        {"[::ffff:10.0.0.1]/128:80,80", "IPv4-mapped"},
        {"[::1 ]/128:80,80", "not an IPv6 address"},
        {"[::1]/129:80,80", "above 128"},
        // Whatever holds a number or a rule's marks is meant as a rule, and is named.
        {"::/0:80,80", "not a rule: '::' is not a dotted-quad IPv4 address (IPv6 addresses go in brackets)"},
        {"2001:db8::1/128:53,53",
         "not a rule: '2001:db8::1' is not a dotted-quad IPv4 address (IPv6 addresses go in brackets)"},
        {"alice 80",
         "not a rule: a rule starts with an address, A.B.C.D/LEN or [IPV6]/LEN (commentary starts with '#')"},
        {"*:80", "not a rule: a rule starts with an address"},
        // A piece as the helper reads it keeps its line end, which is no blank.
        {"10.0.0.0/8:1\n", "not a rule: ',' is wanted at column 13, found the end of the line"},
        {"10.0.0.0/8:1\r\n", "not a rule: ',' is wanted at column 13, found the end of the line"},
        {"10.0.0.0/8:1,\n", "not a rule: a number is wanted at column 14, found the end of the line"},
    };
    for (const auto &c : cases) {
        const std::string finding = lint_rule_line(c.line);
        if (*c.finding == '\0') {
            EXPECT_EQ(finding, "") << c.line;
        } else {
            EXPECT_NE(finding.find(c.finding), std::string::npos) << c.line << " -> " << finding;
        }
    }
}

// The helper reads at most 98 characters of a line, its line end among them, as one piece; lint
// warns about exactly the lines that arrive in more than one.
TEST(LintRuleLines, WarnWhereALineNoLongerFitsOnePiece)
{
    const std::string rule = "0.0.0.0/0:80,80";
    const struct {
        std::string content;
        std::vector<unsigned> long_lines;
    } cases[] = {
        {std::string(97 - rule.size(), ' ') + rule + "\n", {}},
        {std::string(98 - rule.size(), ' ') + rule + "\n", {1}},
        {std::string(98 - rule.size(), ' ') + rule, {}},  // the last line, without its line end
        {std::string(99 - rule.size(), ' ') + rule, {1}},
        {"# a\n" + std::string(97, '#') + "\n" + std::string(98, '#') + "\n", {3}},
    };
    for (const auto &c : cases) {
        std::vector<unsigned> long_lines;
        for (const LineFinding &f : lint_rule_lines(c.content))
            if (f.what.find("longer than 97 characters") != std::string::npos)
                long_lines.push_back(f.line);
        EXPECT_EQ(long_lines, c.long_lines) << c.content;
    }
}

// Each finding about a line says what kind of problem it is, for programs that read lint.
TEST(LintRuleLines, NameTheKindOfEachProblem)
{
    const struct {
        const char *content;
        std::vector<std::string> kinds;
    } cases[] = {
        {"# only commentary\n\n", {}},
        {"0.0.0.0/0:80,80\n", {}},
        {"127.0.0.1/32:80\n", {"not_a_rule"}},
        {"[::1]/128:80\n", {"not_a_rule"}},
        {"10.0.0.1/8:80,80\n[::1]/129:80,80\n", {"never_grants", "never_grants"}},
        {"#########################################################################################################"
         "\n0.0.0.0/0:80,80 x\n",
         {"long_line", "not_a_rule"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> kinds;
        for (const LineFinding &f : lint_rule_lines(c.content))
            kinds.emplace_back(f.kind);
        EXPECT_EQ(kinds, c.kinds) << c.content;
    }
}

// An entry name that the helper never asks for is named with the name it does ask for.
TEST(EntryNameFindings, SayWhatTheHelperAsksFor)
{
    const struct {
        bool address;
        const char *name;
        const char *finding;
    } cases[] = {
        {false, "80", ""},
        {false, "080", "the port '080' has leading zeros; the helper asks for 80"},
        {false, "0443", "the port '0443' has leading zeros; the helper asks for 443"},
        {true, "127.0.0.1:80", ""},
        {true, "127.0.0.1:080", "the port '080' has leading zeros; the helper asks for 80"},
        {true, "[::1]:0443", "the port '0443' has leading zeros; the helper asks for 443"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.address ? address_entry_finding(c.name) : port_entry_finding(c.name), c.finding) << c.name;
}

// list shows each piece as the helper judges it: a rule, or a line that covers nothing.
TEST(RuleFileListing, ShowsWhatEachLineGrants)
{
    const std::string content = "# web\n10.0.0.0/8:80,90\n  \n[::1]/128:22,22\n10.1.2.3/8:25,25\n"
                                "10.0.0.0/8:90,80\nnot a rule\n127 .0.0.1/32:80,80\n10.0.0.0/8:8000,9000\n";
    const std::string who = "byuid/4242  user tester";
    const std::vector<std::string> expected = {
        who + " may bind 10.0.0.0/8 ports 80-90",
        who + " may bind [::1]/128 port 22",
        who + ": line 5 covers nothing: the address has bits set beyond /8, so it covers no address (the network is "
              "10.0.0.0/8)",
        who + ": line 6 covers nothing: the first port is above the last: it covers no port",
        who + ": line 8 covers nothing: not a rule: a blank before '.' at column 4 (blanks may stand only before "
              "numbers)",
        who + ": line 9 covers nothing: every port in the range is 1024 or above: they need no privilege, the rule "
              "never matters",
    };
    EXPECT_EQ(rule_file_listing("byuid/4242", "tester", content), expected);
}

}  // namespace
