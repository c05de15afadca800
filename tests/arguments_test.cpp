/*
 * Checks two functions against tables of inputs and expected results: how a hexadecimal argument
 * is decoded under an upper limit, and which exit statuses pass through unchanged.
 */
#include "arguments.h"
#include "outcome.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char *text;
    // Largest value accepted, itself included: under UINT16_MAX "ffff" passes and "10000", one
    // more, is refused.
    uint64_t limit;
    bool accepted;
    // Compared only when `accepted` is true; the 0 in refused rows is a filler.
    uint64_t value;
};

TEST(DecodeHexArgument, AcceptsWhatStrtoulReadsWhollyAndNothingNegative)
{
    const Case cases[] = {
        {"100007f", UINT32_MAX, true, 0x100007f},
        {"ffffffff", UINT32_MAX, true, 0xffffffff},
        {"FFFFFFFF", UINT32_MAX, true, 0xffffffff},
        {"100000000", UINT32_MAX, false, 0},
        {"0x100000000", UINT32_MAX, false, 0},
        {"0x7f", UINT32_MAX, true, 0x7f},
        {"0X7F", UINT32_MAX, true, 0x7f},
        {"  7f", UINT32_MAX, true, 0x7f},
        {"\t\n7f", UINT32_MAX, true, 0x7f},
        {"+7f", UINT32_MAX, true, 0x7f},
        {"", UINT32_MAX, true, 0},
        {"7f ", UINT32_MAX, false, 0},
        {"7f\n", UINT32_MAX, false, 0},
        {"7g", UINT32_MAX, false, 0},
        {"0x", UINT32_MAX, false, 0},
        {" ", UINT32_MAX, false, 0},
        {"+", UINT32_MAX, false, 0},
        // strtoul negates: these would read as small values if the sign were let through.
        {"-1", UINT32_MAX, false, 0},
        {"-0", UINT32_MAX, false, 0},
        {"-ffffffffffffffff", UINT32_MAX, false, 0},
        {"  -ffffffffffffffff", UINT32_MAX, false, 0},
        {"-ffff", UINT16_MAX, false, 0},
        {"ffffffffffffffffff", UINT32_MAX, false, 0},  // overflows unsigned long
        {"ffff", UINT16_MAX, true, 0xffff},
        {"10000", UINT16_MAX, false, 0},
        {"bb01", UINT16_MAX, true, 0xbb01},
    };
    for (const Case &c : cases) {
        // A marker that no row decodes to, so a refused argument that still wrote to its output
        // would show.
        uint64_t value = 12345;
        // EXPECT lets the loop go on after a failure, so the quoted text is what identifies the
        // row, blanks included.
        EXPECT_EQ(decode_hex_argument(c.text, c.limit, &value), c.accepted) << '"' << c.text << '"';
        EXPECT_EQ(value, c.accepted ? c.value : 12345) << '"' << c.text << '"';
    }
}

TEST(ExitStatus, PassesOneTo127AndReplacesEverythingElseWith38)
{
    // Each pair is input, then expected status; 127 and 128 sit on either side of the upper bound.
    const unsigned cases[][2] = {{0, 38},   {1, 1},    {13, 13},       {127, 127},
                                 {128, 38}, {133, 38}, {0xffffffff, 38}};
    for (const auto &c : cases)
        EXPECT_EQ(exit_status_for(c[0]), c[1]) << c[0];
}

}  // namespace
