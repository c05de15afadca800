// The piece reader against the pieces that fgets(…, 99, …) makes of the same bytes, written out:
// lines with their ends, long lines cut every 98 characters, zero bytes kept, reads of any size,
// and a failure that loses the piece it interrupts.
#include "pieces.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// A source that gives exactly the listed reads, then the end or the failure, for good.
struct Reads {
    std::vector<std::string> reads;
    int error;
    size_t next = 0;
};

int give_read(void *context, char *buffer, size_t size, size_t *got)
{
    auto *r = static_cast<Reads *>(context);
    *got = 0;
    if (r->next == r->reads.size())
        return r->error;
    const std::string &read = r->reads[r->next++];
    EXPECT_LE(read.size(), size);
    read.copy(buffer, read.size());
    *got = read.size();
    return 0;
}

struct Piece {
    std::string bytes;
    unsigned line;
};

TEST(PieceReader, CutsLikeFgetsWithRoomFor98Characters)
{
    const std::string x98(98, 'x'), y200(200, 'y');
    const struct {
        const char *what;
        std::vector<std::string> reads;
        int error;  // what reading ends with after the reads
        std::vector<Piece> pieces;
    } cases[] = {
        {"lines, the last without its end", {"a\nbb\nccc"}, 0, {{"a\n", 1}, {"bb\n", 2}, {"ccc", 3}}},
        {"lines split across reads", {"a", "\nb", "b\n", "c"}, 0, {{"a\n", 1}, {"bb\n", 2}, {"c", 3}}},
        {"reads of one byte", {"a", "\n", "\n", "b"}, 0, {{"a\n", 1}, {"\n", 2}, {"b", 3}}},
        {"98 characters fill a piece; the line end comes alone", {x98 + "\n"}, 0, {{x98, 1}, {"\n", 1}}},
        {"a line of 200 is three pieces of one line",
         {y200 + "\nz\n"},
         0,
         {{y200.substr(0, 98), 1}, {y200.substr(98, 98), 1}, {"yyyy\n", 1}, {"z\n", 2}}},
        {"a zero byte stays in its piece", {"ab\0c\nd\n"s}, 0, {{"ab\0c\n"s, 1}, {"d\n", 2}}},
        {"an empty file", {}, 0, {}},
        {"a failure loses the piece it interrupts", {"a\nb\nc"}, EIO, {{"a\n", 1}, {"b\n", 2}}},
        {"a failure at a piece's end loses nothing", {"a\n", x98}, EIO, {{"a\n", 1}, {x98, 2}}},
        {"a failure on the first read, as a directory's", {}, EISDIR, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reads source{c.reads, c.error};
        PieceReader reader;
        start_pieces(&reader, ByteSource{&source, give_read});
        char piece[WORKING_BUFFER_SIZE];
        bool got = false;
        for (const Piece &want : c.pieces) {
            ASSERT_EQ(next_piece(&reader, piece, &got), 0);
            ASSERT_TRUE(got);
            EXPECT_EQ(std::string(piece, want.bytes.size()), want.bytes);
            EXPECT_EQ(piece[want.bytes.size()], '\0');
            EXPECT_EQ(reader.line, want.line);
        }
        // The end, or the failure, stays.
        for (int again = 0; again < 2; ++again) {
            got = true;
            EXPECT_EQ(next_piece(&reader, piece, &got), c.error);
            EXPECT_FALSE(got);
        }
    }
}

}  // namespace
