// The launcher's choice of mode rests on reading a program's ELF headers: static programs and Go
// programs get seccomp mode, the rest preload mode; damaged files must never be read past.
#include "program_kind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Segment {
    uint32_t type;
    Bytes content;
};

constexpr uint32_t PT_LOAD_TYPE = 1, PT_INTERP_TYPE = 3, PT_NOTE_TYPE = 4;

void put(Bytes &b, size_t at, uint64_t value, unsigned width, bool big)
{
    if (b.size() < at + width)
        b.resize(at + width);
    for (unsigned i = 0; i < width; ++i)
        b[at + (big ? width - 1 - i : i)] = static_cast<unsigned char>(value >> (8 * i));
}

// An ELF file of either class and byte order with these segments, laid out after the headers.
Bytes elf(bool wide, bool big, const std::vector<Segment> &segments)
{
    const size_t header = wide ? 64 : 52, entry = wide ? 56 : 32;
    Bytes b(header, 0);
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
    b[4] = wide ? 2 : 1;
    b[5] = big ? 2 : 1;
    b[6] = 1;
    put(b, wide ? 32 : 28, header, wide ? 8 : 4, big);
    put(b, wide ? 54 : 42, entry, 2, big);
    put(b, wide ? 56 : 44, segments.size(), 2, big);
    size_t content = header + entry * segments.size();
    b.resize(content, 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t at = header + i * entry;
        put(b, at, segments[i].type, 4, big);
        put(b, at + (wide ? 8 : 4), content, wide ? 8 : 4, big);
        put(b, at + (wide ? 32 : 16), segments[i].content.size(), wide ? 8 : 4, big);
        b.insert(b.end(), segments[i].content.begin(), segments[i].content.end());
        content += segments[i].content.size();
    }
    return b;
}

// One note: name size, descriptor size, type, the name padded to 4, the descriptor padded to 4.
Bytes note(const std::string &name_with_nul, uint32_t type, size_t desc_size, bool big = false)
{
    Bytes b;
    put(b, 0, name_with_nul.size(), 4, big);
    put(b, 4, desc_size, 4, big);
    put(b, 8, type, 4, big);
    b.insert(b.end(), name_with_nul.begin(), name_with_nul.end());
    b.resize(12 + (name_with_nul.size() + 3) / 4 * 4 + (desc_size + 3) / 4 * 4, 'x');
    return b;
}

Bytes join(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes INTERP = {'/', 'l', 'd', '.', 's', 'o', 0};
const Bytes GO_NOTE = note(std::string("Go\0\0", 4), 4, 83);
const Bytes GNU_NOTE = note(std::string("GNU\0", 4), 3, 20);

struct Case {
    const char *name;
    Bytes bytes;
    ProgramKind kind;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

Bytes truncated(Bytes b, size_t size)
{
    b.resize(size);
    return b;
}

Bytes patched(Bytes b, size_t at, uint64_t value, unsigned width)
{
    put(b, at, value, width, false);
    return b;
}

class Kinds : public ::testing::TestWithParam<Case> {};

TEST_P(Kinds, AreRecognised)
{
    const Bytes &b = GetParam().bytes;
    // A copy of exactly the given size, so that a read beyond it is caught by the sanitizers.
    std::vector<unsigned char> exact(b.begin(), b.end());
    EXPECT_EQ(program_kind(exact.data(), exact.size()), GetParam().kind);
}

const Bytes DYNAMIC = elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, GNU_NOTE}, {PT_LOAD_TYPE, {}}});

INSTANTIATE_TEST_SUITE_P(
    ProgramKind, Kinds,
    ::testing::Values(
        Case{"Static", elf(true, false, {{PT_LOAD_TYPE, {}}, {PT_NOTE_TYPE, GNU_NOTE}}), ProgramKind::STATIC_ELF},
        Case{"Dynamic", DYNAMIC, ProgramKind::DYNAMIC_ELF},
        Case{"GoStatic", elf(true, false, {{PT_NOTE_TYPE, GO_NOTE}, {PT_LOAD_TYPE, {}}}), ProgramKind::GO_ELF},
        Case{"GoDynamicAfterOtherNotes",
             elf(true, false,
                 {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, GNU_NOTE}, {PT_NOTE_TYPE, join(GNU_NOTE, GO_NOTE)}}),
             ProgramKind::GO_ELF},
        Case{"Static32Bit", elf(false, false, {{PT_LOAD_TYPE, {}}}), ProgramKind::STATIC_ELF},
        Case{"Dynamic32BitBigEndian", elf(false, true, {{PT_INTERP_TYPE, INTERP}}), ProgramKind::DYNAMIC_ELF},
        Case{"GoBigEndian", elf(true, true, {{PT_NOTE_TYPE, note(std::string("Go\0\0", 4), 4, 8, true)}}),
             ProgramKind::GO_ELF},
        // Look-alikes of the Go note that are not it.
        Case{"GoNameOtherType", elf(true, false, {{PT_NOTE_TYPE, note(std::string("Go\0\0", 4), 1, 8)}}),
             ProgramKind::STATIC_ELF},
        Case{"OtherNameGoType", elf(true, false, {{PT_NOTE_TYPE, note(std::string("Gox\0", 4), 4, 8)}}),
             ProgramKind::STATIC_ELF},
        Case{"Script", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, ProgramKind::NOT_ELF},
        Case{"Empty", {}, ProgramKind::NOT_ELF}, Case{"OnlyTheMagic", {0x7f, 'E', 'L', 'F'}, ProgramKind::BAD_ELF},
        Case{"BadClass", patched(DYNAMIC, 4, 3, 1), ProgramKind::BAD_ELF},
        Case{"HeaderCutShort", truncated(DYNAMIC, 40), ProgramKind::BAD_ELF},
        Case{"ProgramHeadersCutShort", truncated(DYNAMIC, 64 + 56 + 10), ProgramKind::BAD_ELF},
        Case{"ProgramHeadersFarAway", patched(DYNAMIC, 32, ~uint64_t{0} - 8, 8), ProgramKind::BAD_ELF},
        Case{"EntriesTooSmall", patched(DYNAMIC, 54, 8, 2), ProgramKind::BAD_ELF},
        Case{"NoProgramHeaders", patched(DYNAMIC, 56, 0, 2), ProgramKind::BAD_ELF},
        // A note segment that reaches past the file, or a note whose sizes reach past its
        // segment, is not read; the interpreter still decides.
        Case{"NoteSegmentPastTheEnd",
             patched(elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, GO_NOTE}}), 64 + 56 + 32, 1u << 30, 8),
             ProgramKind::DYNAMIC_ELF},
        Case{"NoteNameSizeHuge",
             elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, patched(GO_NOTE, 0, 0xfffffffc, 4)}}),
             ProgramKind::DYNAMIC_ELF},
        Case{"NoteDescSizeHuge",
             elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, patched(GO_NOTE, 4, 0xffffffff, 4)}}),
             ProgramKind::DYNAMIC_ELF}),
    [](const ::testing::TestParamInfo<Case> &param_info) { return std::string(param_info.param.name); });

TEST(ProgramKind, TheMachinesShellIsDynamicallyLinked)
{
    std::ifstream in("/bin/sh", std::ios::binary);
    Bytes b(PROGRAM_KIND_PREFIX);
    in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(b.size()));
    EXPECT_EQ(program_kind(b.data(), static_cast<size_t>(in.gcount())), ProgramKind::DYNAMIC_ELF);
}

}  // namespace
