// The one decimal reader takes plain digits up to a maximum and nothing else: what strtoul
// would skip or accept (blanks, signs, a base prefix) is refused, and no run of digits wraps.
#include "decimal.h"

#include <climits>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct DecimalCase {
    std::string_view text;
    unsigned long max;
    bool read;
    unsigned long value;  // what is read, when it is
};

std::string case_text(const DecimalCase &c) { return "'" + std::string(c.text) + "' up to " + std::to_string(c.max); }

TEST(ReadDecimal, TakesPlainDigitsUpToTheMaximumAndNothingElse)
{
    const DecimalCase cases[] = {
        {"0", 65535, true, 0},
        {"80", 65535, true, 80},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"0080", 65535, true, 80},  // leading zeros are digits; callers that refuse them check
        {"000000000000000000000000000001", 1, true, 1},
        {"9", 8, false, 0},  // a single digit above a maximum below ten
        {"8", 8, true, 8},
        {"0", 0, true, 0},
        {"1", 0, false, 0},
        {"18446744073709551615", ULONG_MAX, true, ULONG_MAX},
        {"18446744073709551616", ULONG_MAX, false, 0},  // one more would wrap to 0
        {"99999999999999999999999", ULONG_MAX, false, 0},
        {"4294967295", 4294967294, false, 0},
        {"", 65535, false, 0},
        {"+80", 65535, false, 0},
        {"-1", ULONG_MAX, false, 0},  // strtoul would read the largest value
        {" 80", 65535, false, 0},
        {"80 ", 65535, false, 0},
        {"8 0", 65535, false, 0},
        {"80\n", 65535, false, 0},
        {"0x50", 65535, false, 0},
        {"8a", 65535, false, 0},
        {"١", 65535, false, 0},  // a digit of another script is not one of ours
        {std::string_view("8\0"
                          "0",
                          3),
         65535, false, 0},
    };
    for (const DecimalCase &c : cases) {
        unsigned long value = 12345;
        EXPECT_EQ(read_decimal(c.text, c.max, &value), c.read) << case_text(c);
        EXPECT_EQ(value, c.read ? c.value : 12345) << case_text(c) << ": a refused text leaves the value alone";
    }
}

TEST(ReadDecimal, ReadsOnlyTheViewItIsGiven)
{
    const std::string_view text = "8080:tail";
    unsigned long value = 0;
    ASSERT_TRUE(read_decimal(text.substr(0, 4), 65535, &value));
    EXPECT_EQ(value, 8080u);
}

}  // namespace
