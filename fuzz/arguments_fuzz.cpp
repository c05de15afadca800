// Arbitrary argument bytes: the decoding gives exactly what strtoul in base 16 reads wholly
// (no minus sign, within the limit) or refuses, checked against a reference written here.
#include "fuzz_target.h"
#include "arguments.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// A hexadecimal digit's value by its place among the digits, in either case; -1 for anything else.
int hex(char c)
{
    static const char digits[] = "0123456789abcdef0123456789ABCDEF";
    const void *at = c == '\0' ? nullptr : memchr(digits, c, sizeof digits - 1);
    return at == nullptr ? -1 : static_cast<int>(static_cast<const char *>(at) - digits) % 16;
}

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What a native unsigned hexadecimal argument decodes to: false for anything but a whole number
// without a minus sign and within `limit`.
bool reference(const std::string &text, uint64_t limit, uint64_t *value)
{
    if (text.empty()) {
        *value = 0;
        return true;
    }
    size_t p = 0;
    while (p < text.size() && blank(text[p]))
        ++p;
    if (p < text.size() && text[p] == '-')
        return false;
    if (p < text.size() && text[p] == '+')
        ++p;
    if (p + 2 < text.size() + 0 && text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X') &&
        hex(text[p + 2]) >= 0)
        p += 2;
    if (p >= text.size() || hex(text[p]) < 0)
        return false;
    unsigned __int128 v = 0;
    for (; p < text.size(); ++p) {
        if (hex(text[p]) < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(hex(text[p]));
        if (v > UINT64_MAX)
            return false;
    }
    if (v > limit)
        return false;
    *value = static_cast<uint64_t>(v);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    for (const uint64_t limit : {uint64_t{UINT16_MAX}, uint64_t{UINT32_MAX}}) {
        uint64_t ours = 7, theirs = 7;
        const bool accepted = decode_hex_argument(text.c_str(), limit, &ours);
        check(accepted == reference(text, limit, &theirs));
        check(ours == (accepted ? theirs : 7));
    }
    bool all_hex = text.size() == 32;
    for (const char c : text)
        all_hex = all_hex && hex(c) >= 0;
    uint8_t bytes[16] = {};
    check(decode_address6_argument(text.c_str(), bytes) == all_hex);
    for (size_t i = 0; all_hex && i < 16; ++i)
        check(bytes[i] == (hex(text[2 * i]) << 4 | hex(text[2 * i + 1])));
    return 0;
}
