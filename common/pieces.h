// A rule file read as the helper reads it: in pieces of at most PIECE_LENGTH characters, each a
// line with its line end, or the part of a longer line that fits. Every piece is judged by itself
// as if it were a line, so anything that judges a rule file must cut it exactly like this.
// No heap and no stdio: the set-user-ID helper uses it as it is.
#pragma once

#include "entry_names.h"

#include <cstddef>

// The longest piece; a line longer than this arrives as several pieces.
constexpr size_t PIECE_LENGTH = WORKING_BUFFER_FILL - 1;  // 98

// Where the bytes come from: read(2) on a descriptor, a buffer in memory, or a test's own.
struct ByteSource {
    void *context;
    // Up to `size` bytes into `buffer`, how many in `*got` (0 at the end). Returns 0, or the
    // errno that reading failed with.
    int (*read)(void *context, char *buffer, size_t size, size_t *got);
};

// A buffer as a source; `position` advances as it is read.
struct BufferSource {
    const char *data;
    size_t size;
    size_t position;
};

ByteSource descriptor_source(int fd);
ByteSource buffer_source(BufferSource *buffer);

constexpr size_t PIECE_CHUNK = 4096;

struct PieceReader {
    ByteSource source;
    char chunk[PIECE_CHUNK];
    size_t filled;    // bytes in chunk
    size_t next;      // the first byte not yet handed out
    unsigned line;    // the line that the last piece belongs to, counting from 1
    bool line_ended;  // the last piece ended its line
    int error;        // the read failure, once there was one
    bool ended;
};

void start_pieces(PieceReader *reader, ByteSource source);

// The next piece into `piece`, zero-terminated; its length up to the first zero byte is what
// counts. `*got` says whether there was one: false at the end of the file. Returns 0, or the
// errno that reading failed with, and the same errno again on every later call.
int next_piece(PieceReader *reader, char piece[WORKING_BUFFER_SIZE], bool *got);
