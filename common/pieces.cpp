/*
 * Cuts a stream of bytes into bounded pieces, whatever the source behind it. A source is a context
 * pointer with a read function, and next_piece calls it only when the reader's chunk is used up.
 * start_pieces must run first, since next_piece relies on the position, line and error state kept
 * in the reader from call to call.
 */
#include "pieces.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

int read_descriptor(void *context, char *buffer, size_t size, size_t *got)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) {
            *got = static_cast<size_t>(n);
            return 0;
        }
        // A signal that interrupts the read is no failure, so the read is tried again.
        if (errno != EINTR)
            return errno;
    }
}

int read_buffer(void *context, char *buffer, size_t size, size_t *got)
{
    auto *source = static_cast<BufferSource *>(context);
    const size_t left = source->size - source->position;
    const size_t n = left < size ? left : size;
    memcpy(buffer, source->data + source->position, n);
    source->position += n;
    *got = n;
    return 0;
}

}  // namespace

ByteSource descriptor_source(int fd)
{
    // The descriptor travels in the context pointer, which is never dereferenced.
    return {reinterpret_cast<void *>(static_cast<intptr_t>(fd)), read_descriptor};  // NOLINT(performance-no-int-to-ptr)
}

ByteSource buffer_source(BufferSource *buffer) { return {buffer, read_buffer}; }

void start_pieces(PieceReader *reader, ByteSource source)
{
    reader->source = source;
    reader->filled = 0;
    reader->next = 0;
    reader->line = 0;
    reader->line_ended = true;
    reader->error = 0;
    reader->ended = false;
}

int next_piece(PieceReader *reader, char piece[WORKING_BUFFER_SIZE], bool *got)
{
    *got = false;
    if (reader->error != 0)
        return reader->error;
    size_t length = 0;
    bool line_end = false;
    while (length < PIECE_LENGTH) {
        if (reader->next == reader->filled) {
            if (reader->ended)
                break;
            size_t n = 0;
            if (const int error = reader->source.read(reader->source.context, reader->chunk, sizeof reader->chunk, &n);
                error != 0) {
                // What was read of the piece is lost with it, as with fgets.
                reader->error = error;
                return error;
            }
            if (n == 0) {
                // Remembered, so that the source is not read again after its end.
                reader->ended = true;
                break;
            }
            reader->filled = n;
            reader->next = 0;
        }
        // As much of the line as the chunk holds and the piece has room for, in one copy.
        const char *start = reader->chunk + reader->next;
        const size_t room = PIECE_LENGTH - length;
        const size_t held = reader->filled - reader->next;
        const size_t span = held < room ? held : room;
        const auto *end = static_cast<const char *>(memchr(start, '\n', span));
        // The line end is taken with the piece, hence the + 1.
        const size_t take = end != nullptr ? static_cast<size_t>(end - start) + 1 : span;
        memcpy(piece + length, start, take);
        length += take;
        reader->next += take;
        if (end != nullptr) {
            line_end = true;
            break;
        }
    }
    // Nothing gathered means the end of the file; a last line without a line end still comes out
    // as a piece.
    if (length == 0)
        return 0;
    piece[length] = '\0';
    // Only a piece that starts a line counts: 150 characters and a line end arrive as pieces of 98
    // and 53 bytes, both with the same line number.
    if (reader->line_ended)
        ++reader->line;
    reader->line_ended = line_end;
    *got = true;
    return 0;
}
