#include "program_kind.h"

#include <cstring>

namespace {

constexpr uint32_t PT_LOAD_TYPE = 1;
constexpr uint32_t PT_INTERP_TYPE = 3;
constexpr uint32_t PT_NOTE_TYPE = 4;
constexpr uint32_t PF_X_FLAG = 1;
constexpr uint32_t PF_W_FLAG = 2;
constexpr uint32_t GO_BUILD_ID_NOTE = 4;

// What starts the build information that every Go program since 1.13 carries, 16-byte aligned,
// and how far into the first writable segment Go's own tools look for it.
constexpr char GO_BUILD_INFO_MAGIC[] = "\xff Go buildinf:";
constexpr size_t GO_BUILD_INFO_MAGIC_SIZE = sizeof GO_BUILD_INFO_MAGIC - 1;
constexpr uint64_t GO_BUILD_INFO_ALIGN = 16;
constexpr uint64_t GO_BUILD_INFO_REACH = uint64_t{64} * 1024;

// The sections that only Go's linker makes: the build information and the function table that
// its runtime needs for every stack it walks.
constexpr const char *GO_SECTIONS[] = {".go.buildinfo", ".gopclntab"};

// The file's bytes with its own byte order; every read is bounds-checked and fails as false.
struct Image {
    const unsigned char *bytes;
    size_t size;
    bool big_endian;

    bool read(uint64_t offset, unsigned width, uint64_t *value) const
    {
        if (offset > size || width > size - offset)
            return false;
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) {
            const unsigned char byte = bytes[offset + (big_endian ? i : width - 1 - i)];
            v = (v << 8) | byte;
        }
        *value = v;
        return true;
    }

    bool holds(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
};

uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// True when the notes in [offset, offset + length) hold a Go build ID; false also when the
// segment lies beyond the bytes given.
bool has_go_note(const Image &image, uint64_t offset, uint64_t length)
{
    if (!image.holds(offset, length))
        return false;
    const uint64_t end = offset + length;
    while (end - offset >= 12) {
        uint64_t name_size = 0, desc_size = 0, type = 0;
        image.read(offset, 4, &name_size);
        image.read(offset + 4, 4, &desc_size);
        image.read(offset + 8, 4, &type);
        const uint64_t name = offset + 12;
        // The sizes are 32-bit, so these sums cannot wrap in 64 bits.
        const uint64_t next = name + align4(name_size) + align4(desc_size);
        if (next > end)
            return false;
        if (type == GO_BUILD_ID_NOTE && name_size == 4 && memcmp(image.bytes + name, "Go\0\0", 4) == 0)
            return true;
        offset = next;
    }
    return false;
}

// True when Go's build information starts at a 16-byte step within the reach of the start of
// [offset, offset + length), the first writable segment, as Go's own tools find it in a file
// that has no section headers.
bool has_go_build_info(const Image &image, uint64_t offset, uint64_t length)
{
    if (!image.holds(offset, length))
        return false;
    const uint64_t end = offset + (length < GO_BUILD_INFO_REACH ? length : GO_BUILD_INFO_REACH);
    for (uint64_t at = offset; at < end && end - at >= GO_BUILD_INFO_MAGIC_SIZE; at += GO_BUILD_INFO_ALIGN)
        if (memcmp(image.bytes + at, GO_BUILD_INFO_MAGIC, GO_BUILD_INFO_MAGIC_SIZE) == 0)
            return true;
    return false;
}

// Whether the section header table names one of Go's sections. Sections are no part of what the
// kernel loads, so a table that does not hold together is simply not read.
bool has_go_section(const Image &image, bool wide)
{
    uint64_t table = 0, entry_size = 0, count = 0, names_index = 0;
    if (!image.read(wide ? 40 : 32, wide ? 8 : 4, &table) || !image.read(wide ? 58 : 46, 2, &entry_size) ||
        !image.read(wide ? 60 : 48, 2, &count) || !image.read(wide ? 62 : 50, 2, &names_index))
        return false;
    const uint64_t min_entry = wide ? 64 : 40;
    if (table == 0 || count == 0 || entry_size < min_entry || names_index >= count ||
        !image.holds(table, count * entry_size))
        return false;
    // sh_offset and sh_size of the section that holds the names.
    const uint64_t names_header = table + names_index * entry_size;
    uint64_t names = 0, names_size = 0;
    image.read(names_header + (wide ? 24 : 16), wide ? 8 : 4, &names);
    image.read(names_header + (wide ? 32 : 20), wide ? 8 : 4, &names_size);
    if (!image.holds(names, names_size))
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t name = 0;
        image.read(table + i * entry_size, 4, &name);
        if (name >= names_size)
            continue;
        const char *text = reinterpret_cast<const char *>(image.bytes + names + name);
        const size_t room = static_cast<size_t>(names_size - name);
        for (const char *go : GO_SECTIONS) {
            const size_t length = strlen(go);
            if (room > length && memcmp(text, go, length + 1) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace

ProgramKind program_kind(const unsigned char *bytes, size_t size, const ElfTarget &target)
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
    if (count == 0 || entry_size < min_entry || !image.holds(table, count * entry_size))
        return ProgramKind::BAD_ELF;

    bool interpreter = false, go = false, writable_seen = false;
    uint64_t writable = 0, writable_size = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t header = table + i * entry_size;
        uint64_t type = 0, flags = 0, offset = 0, file_size = 0;
        image.read(header, 4, &type);
        image.read(header + (wide ? 4 : 24), 4, &flags);
        image.read(header + (wide ? 8 : 4), wide ? 8 : 4, &offset);
        image.read(header + (wide ? 32 : 16), wide ? 8 : 4, &file_size);
        if (type == PT_INTERP_TYPE)
            interpreter = true;
        else if (type == PT_NOTE_TYPE && has_go_note(image, offset, file_size))
            go = true;
        else if (type == PT_LOAD_TYPE && !writable_seen && (flags & (PF_W_FLAG | PF_X_FLAG)) == PF_W_FLAG) {
            writable_seen = true;
            writable = offset;
            writable_size = file_size;
        }
    }
    // The note goes when a packager removes it, and the sections, which strip keeps, go with the
    // whole section table or are lost to a tool that rewrites it badly. The build information is
    // still where Go's tools look, in what the kernel loads, so it is looked for whatever the
    // sections say: a program taken for Go runs under the supervisor, which covers any program.
    if (!go)
        go = has_go_section(image, wide) || (writable_seen && has_go_build_info(image, writable, writable_size));
    if (go)
        return ProgramKind::GO_ELF;
    if (!interpreter)
        return ProgramKind::STATIC_ELF;
    uint64_t machine = 0;
    image.read(18, 2, &machine);
    const bool ours = elf_class == target.elf_class && data == target.data &&
                      (target.machine == 0 || machine == target.machine);
    return ours ? ProgramKind::DYNAMIC_ELF : ProgramKind::FOREIGN_ELF;
}

bool needs_supervisor(ProgramKind kind)
{
    return kind == ProgramKind::STATIC_ELF || kind == ProgramKind::GO_ELF || kind == ProgramKind::FOREIGN_ELF;
}

bool script_interpreter(const unsigned char *bytes, size_t size, char *path, size_t size_of_path)
{
    // The kernel reads no more of the first line than this.
    constexpr size_t LINE_LIMIT = 256;
    if (size < 2 || bytes[0] != '#' || bytes[1] != '!')
        return false;
    const size_t end = size < LINE_LIMIT ? size : LINE_LIMIT;
    size_t at = 2;
    while (at < end && (bytes[at] == ' ' || bytes[at] == '\t'))
        ++at;
    const size_t start = at;
    while (at < end && bytes[at] != ' ' && bytes[at] != '\t' && bytes[at] != '\n' && bytes[at] != '\0')
        ++at;
    // A name cut off by the limit is refused by the kernel too.
    if (at == start || (at == end && size > end) || at - start >= size_of_path)
        return false;
    memcpy(path, bytes + start, at - start);
    path[at - start] = '\0';
    return true;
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
    case ProgramKind::FOREIGN_ELF:
        return "built for another architecture";
    }
    return "?";
}

const char *program_kind_noun(ProgramKind kind)
{
    switch (kind) {
    case ProgramKind::NOT_ELF:
        return "not an ELF program";
    case ProgramKind::BAD_ELF:
        return "an ELF file that cannot be read";
    case ProgramKind::DYNAMIC_ELF:
        return "a dynamically linked program";
    case ProgramKind::STATIC_ELF:
        return "a static program";
    case ProgramKind::GO_ELF:
        return "a Go program";
    case ProgramKind::FOREIGN_ELF:
        return "a program for another architecture";
    }
    return "?";
}
