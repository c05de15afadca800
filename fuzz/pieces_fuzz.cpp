// Arbitrary bytes as a rule file: the piece reader must hand out exactly the pieces that stdio's
// fgets with a size of 99 reads from the same bytes, arriving in the same ragged reads and failing
// at the same place, and number their lines alike.
//
// The input: byte 0 is the longest read the source gives (0: the whole file through a real
// descriptor, read(2) and all); when bit 7 of byte 1 is set, reading fails with EIO once the
// 15-bit offset in bytes 1 and 2 is reached; the rest is the file.
#include "fuzz_target.h"
#include "pieces.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

// The file as a source of reads of at most `step` bytes that fail for good at `fail_at`.
struct Ragged {
    const uint8_t *data;
    size_t size;
    size_t position;
    size_t step;
    size_t fail_at;  // SIZE_MAX: never
};

ssize_t ragged_read(Ragged *r, char *buffer, size_t size)
{
    if (r->position == r->fail_at) {
        errno = EIO;
        return -1;
    }
    size_t n = r->size - r->position;
    n = n < size ? n : size;
    n = n < r->step ? n : r->step;
    n = n < r->fail_at - r->position ? n : r->fail_at - r->position;
    memcpy(buffer, r->data + r->position, n);
    r->position += n;
    return static_cast<ssize_t>(n);
}

int reader_read(void *context, char *buffer, size_t size, size_t *got)
{
    const ssize_t n = ragged_read(static_cast<Ragged *>(context), buffer, size);
    *got = n < 0 ? 0 : static_cast<size_t>(n);
    return n < 0 ? errno : 0;
}

ssize_t cookie_read(void *cookie, char *buffer, size_t size)
{
    return ragged_read(static_cast<Ragged *>(cookie), buffer, size);
}

struct Piece {
    std::string bytes;  // everything fgets stored, zero bytes included
    unsigned line;
};

// The reference: fgets(…, 99, …) until it yields nothing. Unbuffered, so that the source's
// position after each call tells how many bytes the piece took.
std::vector<Piece> reference_pieces(Ragged source, int *error)
{
    cookie_io_functions_t io{};
    io.read = cookie_read;
    FILE *stream = fopencookie(&source, "r", io);
    check(stream != nullptr);
    check(setvbuf(stream, nullptr, _IONBF, 0) == 0);
    std::vector<Piece> pieces;
    unsigned line = 0;
    bool line_ended = true;
    char buffer[WORKING_BUFFER_SIZE];
    for (;;) {
        const size_t before = source.position;
        if (fgets(buffer, static_cast<int>(WORKING_BUFFER_FILL), stream) == nullptr)
            break;
        std::string bytes(buffer, source.position - before);
        check(!bytes.empty());
        if (line_ended)
            ++line;
        line_ended = !bytes.empty() && bytes.back() == '\n';
        pieces.push_back({std::move(bytes), line});
    }
    *error = ferror(stream) ? EIO : 0;
    check(fclose(stream) == 0);
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t step = data[0];
    const bool fails = (data[1] & 0x80) != 0;
    const size_t fail_at = fails ? static_cast<size_t>((data[1] & 0x7f) << 8 | data[2]) : SIZE_MAX;
    const Ragged file = {data + 3, size - 3, 0, step == 0 ? SIZE_MAX : step, fail_at};

    int expected_error = 0;
    const std::vector<Piece> expected = reference_pieces(file, &expected_error);

    // A whole file that never fails is read through a real descriptor, as the helper reads it.
    int fd = -1;
    Ragged ragged = file;
    ByteSource source{&ragged, reader_read};
    if (step == 0 && !fails) {
        fd = memfd_create("rules", MFD_CLOEXEC);
        check(fd >= 0 && write(fd, file.data, file.size) == static_cast<ssize_t>(file.size));
        check(lseek(fd, 0, SEEK_SET) == 0);
        source = descriptor_source(fd);
    }
    PieceReader reader;
    start_pieces(&reader, source);
    char piece[WORKING_BUFFER_SIZE];
    bool got = false;
    for (const Piece &want : expected) {
        memset(piece, 0x5a, sizeof piece);
        check(next_piece(&reader, piece, &got) == 0 && got);
        check(memcmp(piece, want.bytes.data(), want.bytes.size()) == 0 && piece[want.bytes.size()] == '\0');
        check(reader.line == want.line);
    }
    // The end, or the failure, stays put once reached.
    for (int again = 0; again < 2; ++again) {
        got = true;
        check(next_piece(&reader, piece, &got) == expected_error && !got);
    }
    if (fd >= 0)
        close(fd);
    return 0;
}
