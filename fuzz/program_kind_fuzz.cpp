// Arbitrary bytes as the start of a program file: the launcher's reading of its ELF headers
// never reads past them and agrees with a reference written here from the ELF layout, through
// the C library's own ELF structures.
#include "fuzz_target.h"
#include "program_kind.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        abort();
}

template <typename T> T swapped(T value, bool swap)
{
    if (!swap)
        return value;
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        out = static_cast<T>((out << 8) | ((value >> (8 * i)) & 0xff));
    return out;
}

// Whether [offset, offset + length) lies within `size`, in arithmetic that cannot wrap.
bool within(unsigned __int128 offset, unsigned __int128 length, size_t size) { return offset + length <= size; }

bool go_note(const unsigned char *b, size_t size, uint64_t offset, uint64_t length, bool swap)
{
    if (!within(offset, length, size))
        return false;
    unsigned __int128 at = offset;
    const unsigned __int128 end = static_cast<unsigned __int128>(offset) + length;
    while (at + sizeof(Elf64_Nhdr) <= end) {
        Elf64_Nhdr note;  // the same three 32-bit words in both classes
        memcpy(&note, b + static_cast<size_t>(at), sizeof note);
        const uint32_t name = swapped(note.n_namesz, swap), desc = swapped(note.n_descsz, swap);
        const unsigned __int128 four = 4;
        const unsigned __int128 next = at + sizeof note + (name + 3ull) / 4 * four + (desc + 3ull) / 4 * four;
        if (next > end)
            return false;
        if (swapped(note.n_type, swap) == 4 && name == 4 &&
            memcmp(b + static_cast<size_t>(at) + sizeof note, "Go\0", 4) == 0)
            return true;
        at = next;
    }
    return false;
}

template <typename Ehdr, typename Phdr> ProgramKind reference(const unsigned char *b, size_t size, bool swap)
{
    Ehdr header;
    if (size < sizeof header)
        return ProgramKind::BAD_ELF;
    memcpy(&header, b, sizeof header);
    const uint64_t table = swapped(header.e_phoff, swap);
    const uint16_t entry = swapped(header.e_phentsize, swap), count = swapped(header.e_phnum, swap);
    if (count == 0 || entry < sizeof(Phdr) || !within(table, static_cast<unsigned __int128>(entry) * count, size))
        return ProgramKind::BAD_ELF;
    bool interpreter = false, go = false;
    for (uint16_t i = 0; i < count; ++i) {
        Phdr segment;
        memcpy(&segment, b + table + static_cast<size_t>(i) * entry, sizeof segment);
        const uint32_t type = swapped(segment.p_type, swap);
        interpreter |= type == PT_INTERP;
        go |= type == PT_NOTE &&
              go_note(b, size, swapped(segment.p_offset, swap), swapped(segment.p_filesz, swap), swap);
    }
    return go ? ProgramKind::GO_ELF : interpreter ? ProgramKind::DYNAMIC_ELF : ProgramKind::STATIC_ELF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so that any read past the end is caught.
    std::vector<unsigned char> bytes(data, data + size);
    const ProgramKind kind = program_kind(bytes.data(), bytes.size());
    ProgramKind expected;
    if (size < SELFMAG || memcmp(data, ELFMAG, SELFMAG) != 0)
        expected = ProgramKind::NOT_ELF;
    else if (size < EI_NIDENT || (data[EI_CLASS] != ELFCLASS32 && data[EI_CLASS] != ELFCLASS64) ||
             (data[EI_DATA] != ELFDATA2LSB && data[EI_DATA] != ELFDATA2MSB))
        expected = ProgramKind::BAD_ELF;
    else {
        const bool swap = (data[EI_DATA] == ELFDATA2MSB) != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
        expected = data[EI_CLASS] == ELFCLASS64 ? reference<Elf64_Ehdr, Elf64_Phdr>(data, size, swap)
                                                : reference<Elf32_Ehdr, Elf32_Phdr>(data, size, swap);
    }
    check(kind == expected);
    return 0;
}
