// Arbitrary bytes as a program file: the reading of its ELF file that chooses the mode never
// reads past them and agrees with a reference written here from the ELF layout, through the C
// library's own ELF structures: Go's build-ID note, its sections and its build information,
// and the class, byte order and machine of the programs that this build can be loaded into,
// taken from this very fuzzer's own executable.
#include "fuzz_target.h"
#include "program_kind.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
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

// Whether a section's name in the table [names, names + names_size) is one of Go's.
bool go_section_name(const unsigned char *b, uint64_t names, uint64_t names_size, uint32_t name)
{
    if (name >= names_size)
        return false;
    const char *text = reinterpret_cast<const char *>(b + names + name);
    const size_t room = static_cast<size_t>(names_size - name);
    const size_t length = strnlen(text, room);
    if (length == room)
        return false;  // not ended within its table
    return strcmp(text, ".go.buildinfo") == 0 || strcmp(text, ".gopclntab") == 0;
}

// -1: no section table that holds together; 0: one without Go's sections; 1: one with them.
template <typename Ehdr, typename Shdr>
int go_sections(const unsigned char *b, size_t size, const Ehdr &header, bool swap)
{
    const uint64_t table = swapped(header.e_shoff, swap);
    const uint16_t entry = swapped(header.e_shentsize, swap), count = swapped(header.e_shnum, swap),
                   names_index = swapped(header.e_shstrndx, swap);
    if (table == 0 || count == 0 || entry < sizeof(Shdr) || names_index >= count ||
        !within(table, static_cast<unsigned __int128>(entry) * count, size))
        return -1;
    Shdr names_section;
    memcpy(&names_section, b + table + static_cast<size_t>(names_index) * entry, sizeof names_section);
    const uint64_t names = swapped(names_section.sh_offset, swap), names_size = swapped(names_section.sh_size, swap);
    if (!within(names, names_size, size))
        return -1;
    for (uint16_t i = 0; i < count; ++i) {
        Shdr section;
        memcpy(&section, b + table + static_cast<size_t>(i) * entry, sizeof section);
        if (go_section_name(b, names, names_size, swapped(section.sh_name, swap)))
            return 1;
    }
    return 0;
}

// Go's build information, searched as Go's own tools search it: at 16-byte steps in the first
// 64 KiB of the segment.
bool go_build_info(const unsigned char *b, size_t size, uint64_t offset, uint64_t length)
{
    static const char magic[] = "\xff Go buildinf:";
    if (!within(offset, length, size))
        return false;
    const uint64_t searched = length < 65536 ? length : 65536;
    for (uint64_t at = 0; at + (sizeof magic - 1) <= searched; at += 16)
        if (memcmp(b + offset + at, magic, sizeof magic - 1) == 0)
            return true;
    return false;
}

// The identity of the programs that this executable's own build runs as.
struct Identity {
    unsigned char elf_class = 0, data = 0;
    uint16_t machine = 0;
};
Identity own_identity()
{
    std::ifstream self("/proc/self/exe", std::ios::binary);
    Elf64_Ehdr header{};  // e_machine lies where it does in both classes
    self.read(reinterpret_cast<char *>(&header), sizeof header);
    check(self.gcount() == sizeof header);
    return {header.e_ident[EI_CLASS], header.e_ident[EI_DATA], header.e_machine};
}
const Identity OWN = own_identity();

template <typename Ehdr, typename Phdr, typename Shdr>
ProgramKind reference(const unsigned char *b, size_t size, bool swap)
{
    Ehdr header;
    if (size < sizeof header)
        return ProgramKind::BAD_ELF;
    memcpy(&header, b, sizeof header);
    const uint64_t table = swapped(header.e_phoff, swap);
    const uint16_t entry = swapped(header.e_phentsize, swap), count = swapped(header.e_phnum, swap);
    if (count == 0 || entry < sizeof(Phdr) || !within(table, static_cast<unsigned __int128>(entry) * count, size))
        return ProgramKind::BAD_ELF;
    bool interpreter = false, go = false, writable_seen = false;
    Phdr writable{};
    for (uint16_t i = 0; i < count; ++i) {
        Phdr segment;
        memcpy(&segment, b + table + static_cast<size_t>(i) * entry, sizeof segment);
        const uint32_t type = swapped(segment.p_type, swap);
        interpreter |= type == PT_INTERP;
        go |= type == PT_NOTE &&
              go_note(b, size, swapped(segment.p_offset, swap), swapped(segment.p_filesz, swap), swap);
        if (type == PT_LOAD && !writable_seen && (swapped(segment.p_flags, swap) & (PF_W | PF_X)) == PF_W) {
            writable_seen = true;
            writable = segment;
        }
    }
    if (!go) {
        const int sections = go_sections<Ehdr, Shdr>(b, size, header, swap);
        go = sections == 1 || (writable_seen && go_build_info(b, size, swapped(writable.p_offset, swap),
                                                              swapped(writable.p_filesz, swap)));
    }
    if (go)
        return ProgramKind::GO_ELF;
    if (!interpreter)
        return ProgramKind::STATIC_ELF;
    const bool machine = LIBRARY_TARGET.machine == 0 || swapped(header.e_machine, swap) == OWN.machine;
    return b[EI_CLASS] == OWN.elf_class && b[EI_DATA] == OWN.data && machine ? ProgramKind::DYNAMIC_ELF
                                                                             : ProgramKind::FOREIGN_ELF;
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
        expected = data[EI_CLASS] == ELFCLASS64 ? reference<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(data, size, swap)
                                                : reference<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(data, size, swap);
    }
    check(kind == expected);
    // A "#!" line's interpreter is read within the bytes and the room given, and is one word.
    char path[64];
    if (script_interpreter(bytes.data(), bytes.size(), path, sizeof path)) {
        const size_t length = strlen(path);
        check(length > 0 && size >= 2 + length && memcmp(data, "#!", 2) == 0);
        check(strpbrk(path, " \t\n") == nullptr && memmem(data, size < 256 ? size : 256, path, length) != nullptr);
    }
    return 0;
}
