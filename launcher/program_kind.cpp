/*
 * Classifies a program from the leading bytes of its file. The ELF identification is checked
 * first, then the place and size of the program header table, and then each entry is looked at for
 * an interpreter or a Go build ID note. Image does the number reads for headers and notes alike.
 * The bounds of the whole table are settled before the loop over it, which is why the results of
 * the reads in there go unchecked.
 */
#include "program_kind.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t PT_INTERP_TYPE = 3;
constexpr uint32_t PT_NOTE_TYPE = 4;
constexpr uint32_t GO_BUILD_ID_NOTE = 4;

// The file's bytes with its own byte order; every read is bounds-checked and fails as false.
struct Image {
    const unsigned char *bytes;
    size_t size;
    bool big_endian;

    bool read(uint64_t offset, unsigned width, uint64_t *value) const
    {
        // Compared by subtraction, since offset + width could wrap for an offset near the top of
        // 64 bits.
        if (offset > size || width > size - offset)
            return false;
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) {
            // Takes the most significant byte first: 03 00 00 00 in a little-endian file is read
            // from index 3 down to 0 and gives 3.
            const unsigned char byte = bytes[offset + (big_endian ? i : width - 1 - i)];
            v = (v << 8) | byte;
        }
        *value = v;
        return true;
    }
};

// Rounds up to a multiple of 4, as note names and descriptors are padded: 4 stays 4, 5 becomes 8.
uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// True when the notes in [offset, offset + length) hold a Go build ID; false also when the
// segment lies beyond the bytes given.
bool has_go_note(const Image &image, uint64_t offset, uint64_t length)
{
    if (offset > image.size || length > image.size - offset)
        return false;
    const uint64_t end = offset + length;
    // A note starts with three 4-byte fields. The offset never passes `end`, so the difference
    // cannot wrap.
    while (end - offset >= 12) {
        uint64_t name_size = 0, desc_size = 0, type = 0;
        image.read(offset, 4, &name_size);
        image.read(offset + 4, 4, &desc_size);
        image.read(offset + 8, 4, &type);
        const uint64_t name = offset + 12;
        // The sizes are 32-bit, so these sums cannot wrap in 64 bits.
        const uint64_t next = name + align4(name_size) + align4(desc_size);
        // This also keeps the memcmp below in bounds: a 4-byte name ends at or before `next`.
        if (next > end)
            return false;
        if (type == GO_BUILD_ID_NOTE && name_size == 4 && memcmp(image.bytes + name, "Go\0\0", 4) == 0)
            return true;
        offset = next;
    }
    return false;
}

}  // namespace

ProgramKind program_kind(const unsigned char *bytes, size_t size)
{
    if (size < 4 || memcmp(bytes, "\177ELF", 4) != 0)
        return ProgramKind::NOT_ELF;
    if (size < 16)
        return ProgramKind::BAD_ELF;
    const unsigned char elf_class = bytes[4], data = bytes[5];
    if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2) || size < (elf_class == 2 ? 64u : 52u))
        return ProgramKind::BAD_ELF;
    const Image image{bytes, size, data == 2};
    const bool wide = elf_class == 2;

    // e_phoff, e_phentsize and e_phnum, where each class keeps them.
    uint64_t table = 0, entry_size = 0, count = 0;
    if (!image.read(wide ? 32 : 28, wide ? 8 : 4, &table) || !image.read(wide ? 54 : 42, 2, &entry_size) ||
        !image.read(wide ? 56 : 44, 2, &count))
        return ProgramKind::BAD_ELF;
    const uint64_t min_entry = wide ? 56 : 32;
    // Count and entry size are 16-bit fields, so their product cannot wrap. The least entry size
    // keeps every field read below inside its entry.
    if (count == 0 || entry_size < min_entry || table > size || count * entry_size > size - table)
        return ProgramKind::BAD_ELF;

    bool interpreter = false, go = false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t header = table + i * entry_size;
        uint64_t type = 0, offset = 0, file_size = 0;
        image.read(header, 4, &type);
        image.read(header + (wide ? 8 : 4), wide ? 8 : 4, &offset);
        image.read(header + (wide ? 32 : 16), wide ? 8 : 4, &file_size);
        if (type == PT_INTERP_TYPE)
            interpreter = true;
        else if (type == PT_NOTE_TYPE && has_go_note(image, offset, file_size))
            go = true;
    }
    // Decided after the whole table, as the two entries may come in either order: a Go build ID
    // outweighs an interpreter.
    if (go)
        return ProgramKind::GO_ELF;
    return interpreter ? ProgramKind::DYNAMIC_ELF : ProgramKind::STATIC_ELF;
}

const char *program_kind_text(ProgramKind kind)
{
    switch (kind) {
    case ProgramKind::NOT_ELF:
        return "not an ELF executable";
    case ProgramKind::BAD_ELF:
        return "an ELF file that cannot be read";
    case ProgramKind::DYNAMIC_ELF:
        return "dynamically linked";
    case ProgramKind::STATIC_ELF:
        return "statically linked";
    case ProgramKind::GO_ELF:
        return "a Go program";
    }
    return "?";
}
