// Rule lines in the words that brindlet-policy list and brindlet --check show, and which of
// them grant anything at all.
#include "rule_words.h"

#include <gtest/gtest.h>

namespace {

TEST(RuleWords, SayWhatTheLineGrants)
{
    const struct {
        const char *piece;
        const char *words;  // "" for a line the helper passes over
        bool grants;
    } cases[] = {
        {"127.0.0.0/8:80,80\n", "127.0.0.0/8 port 80", true},
        {"0.0.0.0/0:80,90", "0.0.0.0/0 ports 80-90", true},
        {"127. 0. 0. 0/ 8: 400, 450", "127.0.0.0/8 ports 400-450", true},
        {"[::1]/128:443,443", "[::1]/128 port 443", true},
        {"[::]/0:1,1023", "[::]/0 ports 1-1023", true},
        {"0.0.0.0/0:1000,2000", "0.0.0.0/0 ports 1000-2000", true},
        // Shown by list as written, but they cover no privileged bind.
        {"10.0.0.1/8:22,22", "10.0.0.1/8 port 22", false},  // bits beyond the prefix: covers nothing
        {"[::1]/64:22,22", "[::1]/64 port 22", false},
        {"0.0.0.0/0:1024,2000", "0.0.0.0/0 ports 1024-2000", false},
        {"0.0.0.0/0:0,0", "0.0.0.0/0 port 0", false},
        {"0.0.0.0/0:90,80", "0.0.0.0/0 ports 90-80", false},
        // Mapped requests are judged by the IPv4 lines: a mapped prefix covers nothing.
        {"[::ffff:0.0.0.0]/96:80,80", "[::ffff:0.0.0.0]/96 port 80", false},
        {"[::ffff:127.0.0.1]/128:80,80", "[::ffff:127.0.0.1]/128 port 80", false},
        {"[::]/96:80,80", "[::]/96 port 80", true},
        // Passed over by the helper.
        {"0.0.0.0/33:80,80", "", false},
        {"[::]/129:80,80", "", false},
        {"0.0.0.0/0:80,70000", "", false},
        {"# 0.0.0.0/0:80,80", "", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.piece);
        EXPECT_EQ(rule_words(c.piece), c.words);
        EXPECT_EQ(rule_grants(c.piece), c.grants);
    }
}

}  // namespace
