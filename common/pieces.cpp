#include "pieces.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

ssize_t read_descriptor(void *context, char *buffer, size_t size)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -errno;
    }
}

ssize_t read_buffer(void *context, char *buffer, size_t size)
{
    auto *source = static_cast<BufferSource *>(context);
    const size_t left = source->size - source->position;
    const size_t n = left < size ? left : size;
    memcpy(buffer, source->data + source->position, n);
    source->position += n;
    return static_cast<ssize_t>(n);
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

int next_piece(PieceReader *reader, char piece[WORKING_BUFFER_SIZE])
{
    if (reader->error != 0)
        return -reader->error;
    size_t length = 0;
    bool line_end = false;
    while (length < PIECE_LENGTH) {
        if (reader->next == reader->filled) {
            if (reader->ended)
                break;
            const ssize_t n = reader->source.read(reader->source.context, reader->chunk, sizeof reader->chunk);
            if (n < 0) {
                // What was read of the piece is lost with it, as with fgets.
                reader->error = static_cast<int>(-n);
                return static_cast<int>(n);
            }
            if (n == 0) {
                reader->ended = true;
                break;
            }
            reader->filled = static_cast<size_t>(n);
            reader->next = 0;
        }
        // As much of the line as the chunk holds and the piece has room for, in one copy.
        const char *start = reader->chunk + reader->next;
        const size_t room = PIECE_LENGTH - length;
        const size_t held = reader->filled - reader->next;
        const size_t span = held < room ? held : room;
        const auto *end = static_cast<const char *>(memchr(start, '\n', span));
        const size_t take = end != nullptr ? static_cast<size_t>(end - start) + 1 : span;
        memcpy(piece + length, start, take);
        length += take;
        reader->next += take;
        if (end != nullptr) {
            line_end = true;
            break;
        }
    }
    if (length == 0)
        return 0;
    piece[length] = '\0';
    if (reader->line_ended)
        ++reader->line;
    reader->line_ended = line_end;
    return 1;
}
