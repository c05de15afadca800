/*
 * Runs the decoders of hexadecimal arguments and the mapping to exit statuses through tables of
 * accepted and refused input. Each decoder returns whether it took the text and writes the result
 * through a pointer. The output is filled with a marker before each table case, so that a refusal
 * that still writes there is noticed.
 */
#include "arguments.h"
#include "protocol.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

// The limit is inclusive: with UINT16_MAX, "ffff" is accepted and "10000" is not. For a refused
// text the value here is not used.
struct Case {
    const char *text;
    uint64_t limit;
    bool accepted;
    uint64_t value;
};

TEST(DecodeHexArgument, AcceptsWhatStrtoulReadsWhollyAndNothingNegative)
{
    // The empty text reads as 0, but a lone blank, sign or "0x" is refused.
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
        // No accepted case yields 12345, so finding it afterwards means that nothing was written.
        uint64_t value = 12345;
        EXPECT_EQ(decode_hex_argument(c.text, c.limit, &value), c.accepted) << '"' << c.text << '"';
        EXPECT_EQ(value, c.accepted ? c.value : 12345) << '"' << c.text << '"';
    }
}

TEST(DecodeAddress6Argument, TakesExactly32HexDigits)
{
    const struct {
        const char *text;
        bool accepted;
    } cases[] = {
        {"00000000000000000000000000000001", true},
        {"20010DB8000000000000000000000005", true},
        {"20010db8000000000000000000000005", true},
        {"20010Db8000000000000000000000005", true},
        {"0000000000000000000000000000001", false},    // 31 digits
        {"000000000000000000000000000000010", false},  // 33
        {"", false},
        {" 0000000000000000000000000000001", false},
        {"0000000000000000000000000000001 ", false},
        {"+0000000000000000000000000000001", false},
        {"0x000000000000000000000000000001", false},
        {"0000000000000000000000000000000g", false},
        {"000000000000000000000000000000-1", false},
    };
    for (const auto &c : cases) {
        // Only the first byte carries the marker. A text whose fault is its last character, such
        // as the one ending in "g", must therefore be refused before the first byte is stored.
        uint8_t bytes[16] = {0xaa};
        EXPECT_EQ(decode_address6_argument(c.text, bytes), c.accepted) << '"' << c.text << '"';
        if (!c.accepted) {
            EXPECT_EQ(bytes[0], 0xaa) << c.text;
        }
    }
    uint8_t bytes[16];
    ASSERT_TRUE(decode_address6_argument("20010db8000000000000000000000005", bytes));
    // Digits pair up from the left: "20" is byte 0 and the final "05" is byte 15.
    const uint8_t wanted[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    EXPECT_EQ(memcmp(bytes, wanted, 16), 0);
}

TEST(ExitStatus, PassesOneTo127AndReplacesEverythingElseWith38)
{
    const unsigned bad = STATUS_BAD_USAGE;
    // 0 is replaced because it would read as success, and values from 128 up because shells use
    // that range for deaths by signal.
    const unsigned cases[][2] = {{0, bad}, {1, 1}, {13, 13}, {127, 127}, {128, bad}, {133, bad}, {0xffffffff, bad}};
    for (const auto &c : cases)
        EXPECT_EQ(exit_status_for(c[0]), c[1]) << c[0];
}

}  // namespace
