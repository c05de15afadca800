// The choice of mode rests on reading a program's ELF file: static programs, Go programs (by any
// of their marks) and programs the library cannot be loaded into get seccomp mode, the rest
// preload mode; damaged files must never be read past.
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
    uint32_t flags = 4;  // readable
};

constexpr uint32_t PT_LOAD_TYPE = 1, PT_INTERP_TYPE = 3, PT_NOTE_TYPE = 4;
constexpr uint32_t READ_WRITE = 6, READ_WRITE_EXECUTE = 7;

void put(Bytes &b, size_t at, uint64_t value, unsigned width, bool big)
{
    if (b.size() < at + width)
        b.resize(at + width);
    for (unsigned i = 0; i < width; ++i)
        b[at + (big ? width - 1 - i : i)] = static_cast<unsigned char>(value >> (8 * i));
}

// An ELF file of either class and byte order with these segments, laid out after the headers,
// for the library's machine unless told otherwise.
Bytes elf(bool wide, bool big, const std::vector<Segment> &segments, uint16_t machine = LIBRARY_TARGET.machine)
{
    const size_t header = wide ? 64 : 52, entry = wide ? 56 : 32;
    Bytes b(header, 0);
    b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
    b[4] = wide ? 2 : 1;
    b[5] = big ? 2 : 1;
    b[6] = 1;
    put(b, 18, machine, 2, big);
    put(b, wide ? 32 : 28, header, wide ? 8 : 4, big);
    put(b, wide ? 54 : 42, entry, 2, big);
    put(b, wide ? 56 : 44, segments.size(), 2, big);
    size_t content = header + entry * segments.size();
    b.resize(content, 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t at = header + i * entry;
        put(b, at, segments[i].type, 4, big);
        put(b, at + (wide ? 4 : 24), segments[i].flags, 4, big);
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

// `b` with a section header table at its end naming these sections, the last of them the table
// of names itself.
Bytes with_sections(Bytes b, bool wide, bool big, std::vector<std::string> names)
{
    names.push_back(".shstrtab");
    std::string table(1, '\0');
    std::vector<size_t> at;
    for (const std::string &name : names) {
        at.push_back(table.size());
        table += name;
        table += '\0';
    }
    const size_t strings = b.size();
    b.insert(b.end(), table.begin(), table.end());
    const size_t headers = b.size(), entry = wide ? 64 : 40;
    b.resize(headers + entry * (names.size() + 1), 0);  // section 0 is the null section
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t h = headers + entry * (i + 1);
        put(b, h, at[i], 4, big);
        put(b, h + (wide ? 24 : 16), strings, wide ? 8 : 4, big);
        put(b, h + (wide ? 32 : 20), table.size(), wide ? 8 : 4, big);
    }
    put(b, wide ? 40 : 32, headers, wide ? 8 : 4, big);
    put(b, wide ? 58 : 46, entry, 2, big);
    put(b, wide ? 60 : 48, names.size() + 1, 2, big);
    put(b, wide ? 62 : 50, names.size(), 2, big);
    return b;
}

const std::string BUILD_INFO_MAGIC = "\xff Go buildinf:";

// A writable segment of `size` bytes (enough for it by default) with as much of Go's build
// information `at` bytes into it as fits.
Segment build_info_at(size_t at, uint32_t flags = READ_WRITE, size_t size = 0)
{
    Bytes content(size != 0 ? size : at + 32, 0);
    for (size_t i = 0; i < BUILD_INFO_MAGIC.size() && at + i < content.size(); ++i)
        content[at + i] = static_cast<unsigned char>(BUILD_INFO_MAGIC[i]);
    return {PT_LOAD_TYPE, content, flags};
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

// Where with_sections(DYNAMIC, true, false, {".gopclntab"}) puts the header of the names' own
// section: after the 22 bytes of names, the null section and .gopclntab's.
const size_t NAMES_HEADER = DYNAMIC.size() + 22 + 2 * size_t{64};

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
        Case{"Dynamic32BitBigEndian", elf(false, true, {{PT_INTERP_TYPE, INTERP}}),
             LIBRARY_TARGET.elf_class == 1 && LIBRARY_TARGET.data == 2 ? ProgramKind::DYNAMIC_ELF
                                                                       : ProgramKind::FOREIGN_ELF},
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
             ProgramKind::DYNAMIC_ELF},
        // Go without its build-ID note, as packagers leave it: known by its sections while the
        // file has a section table, and by its build information where Go's tools find it when
        // it has none.
        Case{"GoBuildInfoSection",
             with_sections(elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, GNU_NOTE}}), true, false,
                           {".text", ".go.buildinfo", ".data"}),
             ProgramKind::GO_ELF},
        Case{"GoFunctionTableSection",
             with_sections(elf(true, false, {{PT_LOAD_TYPE, {}}}), true, false, {".gopclntab"}), ProgramKind::GO_ELF},
        Case{"GoSection32BitBigEndian",
             with_sections(elf(false, true, {{PT_INTERP_TYPE, INTERP}}), false, true, {".go.buildinfo"}),
             ProgramKind::GO_ELF},
        Case{"SectionsWithoutGo", with_sections(DYNAMIC, true, false, {".text", ".data", ".bss"}),
             ProgramKind::DYNAMIC_ELF},
        Case{"SectionNamesLikeGos", with_sections(DYNAMIC, true, false, {".gopclntab2", ".go", ".go.buildinf"}),
             ProgramKind::DYNAMIC_ELF},
        // The name at the very end of its table, without the zero that ends it.
        Case{"SectionNameCutOff",
             patched(with_sections(DYNAMIC, true, false, {".gopclntab"}), NAMES_HEADER + 32, 11, 8),
             ProgramKind::DYNAMIC_ELF},
        Case{"SectionNamesPastTheEnd",
             patched(with_sections(DYNAMIC, true, false, {".gopclntab"}), NAMES_HEADER + 24, 1u << 30, 8),
             ProgramKind::DYNAMIC_ELF},
        Case{"BuildInfoWithoutSections",
             elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_LOAD_TYPE, {}}, build_info_at(48)}), ProgramKind::GO_ELF},
        Case{"BuildInfoAtTheSegmentStart", elf(true, true, {build_info_at(0)}), ProgramKind::GO_ELF},
        Case{"BuildInfoAtTheEndOfTheReach", elf(true, false, {{PT_INTERP_TYPE, INTERP}, build_info_at(65536 - 16)}),
             ProgramKind::GO_ELF},
        Case{"BuildInfoBeyondTheReach", elf(true, false, {{PT_INTERP_TYPE, INTERP}, build_info_at(65536)}),
             ProgramKind::DYNAMIC_ELF},
        Case{"BuildInfoMisaligned", elf(true, false, {{PT_INTERP_TYPE, INTERP}, build_info_at(40)}),
             ProgramKind::DYNAMIC_ELF},
        Case{"BuildInfoCutByTheSegmentEnd",
             elf(true, false,
                 {{PT_INTERP_TYPE, INTERP},
                  build_info_at(16, READ_WRITE, 16 + 13),
                  {PT_LOAD_TYPE, join({':'}, Bytes(64, 0))}}),
             ProgramKind::DYNAMIC_ELF},
        Case{"BuildInfoInAnExecutableSegment",
             elf(true, false, {{PT_INTERP_TYPE, INTERP}, build_info_at(0, READ_WRITE_EXECUTE)}),
             ProgramKind::DYNAMIC_ELF},
        Case{"BuildInfoInTheSecondWritableSegment",
             elf(true, false, {{PT_INTERP_TYPE, INTERP}, {PT_LOAD_TYPE, Bytes(64, 0), READ_WRITE}, build_info_at(0)}),
             ProgramKind::DYNAMIC_ELF},
        // A section table without Go's sections, as a tool that rewrote it badly leaves it, does
        // not hide the build information that the kernel loads.
        Case{"BuildInfoInAFileWithSections",
             with_sections(elf(true, false, {{PT_INTERP_TYPE, INTERP}, build_info_at(0)}), true, false, {".data"}),
             ProgramKind::GO_ELF},
        Case{"BuildInfoSegmentPastTheEnd",
             patched(elf(true, false, {build_info_at(0), {PT_INTERP_TYPE, INTERP}}), 64 + 32, 1u << 30, 8),
             ProgramKind::DYNAMIC_ELF},
        // Dynamic programs that the library cannot be loaded into; static ones of any kind run
        // under the supervisor all the same.
        Case{"Dynamic32BitOn64Bit", elf(false, false, {{PT_INTERP_TYPE, INTERP}}, 3),
             sizeof(void *) == 8 ? ProgramKind::FOREIGN_ELF : ProgramKind::DYNAMIC_ELF},
        Case{"DynamicOtherMachine", elf(true, false, {{PT_INTERP_TYPE, INTERP}}, 183 + 62 - LIBRARY_TARGET.machine),
             ProgramKind::FOREIGN_ELF},
        Case{"DynamicOtherByteOrder", elf(true, __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__, {{PT_INTERP_TYPE, INTERP}}),
             ProgramKind::FOREIGN_ELF}),
    [](const ::testing::TestParamInfo<Case> &param_info) { return std::string(param_info.param.name); });

// The kinds for a given library: 32-bit x86-64 (x32) is another class on the same machine, and
// a library of an unknown machine is judged by class and byte order alone.
struct TargetCase {
    const char *name;
    Bytes bytes;
    ElfTarget target;
    ProgramKind kind;
};
void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

class Targets : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Targets, DecideWhatTheLibraryLoadsInto)
{
    const Bytes &b = GetParam().bytes;
    EXPECT_EQ(program_kind(b.data(), b.size(), GetParam().target), GetParam().kind);
}

constexpr ElfTarget X86_64 = {2, 1, 62}, I386 = {1, 1, 3}, ANY_64_BIT_LITTLE = {2, 1, 0};

INSTANTIATE_TEST_SUITE_P(
    ProgramKind, Targets,
    ::testing::Values(
        TargetCase{"X86_64OnX86_64", elf(true, false, {{PT_INTERP_TYPE, INTERP}}, 62), X86_64,
                   ProgramKind::DYNAMIC_ELF},
        TargetCase{"I386OnX86_64", elf(false, false, {{PT_INTERP_TYPE, INTERP}}, 3), X86_64, ProgramKind::FOREIGN_ELF},
        TargetCase{"X32OnX86_64", elf(false, false, {{PT_INTERP_TYPE, INTERP}}, 62), X86_64, ProgramKind::FOREIGN_ELF},
        TargetCase{"X86_64OnI386", elf(true, false, {{PT_INTERP_TYPE, INTERP}}, 62), I386, ProgramKind::FOREIGN_ELF},
        TargetCase{"I386OnI386", elf(false, false, {{PT_INTERP_TYPE, INTERP}}, 3), I386, ProgramKind::DYNAMIC_ELF},
        TargetCase{"StaticI386OnX86_64", elf(false, false, {{PT_LOAD_TYPE, {}}}, 3), X86_64, ProgramKind::STATIC_ELF},
        TargetCase{"GoI386OnX86_64", elf(false, false, {{PT_INTERP_TYPE, INTERP}, {PT_NOTE_TYPE, GO_NOTE}}, 3), X86_64,
                   ProgramKind::GO_ELF},
        TargetCase{"AnyMachineSameClass", elf(true, false, {{PT_INTERP_TYPE, INTERP}}, 183), ANY_64_BIT_LITTLE,
                   ProgramKind::DYNAMIC_ELF},
        TargetCase{"AnyMachineOtherClass", elf(false, false, {{PT_INTERP_TYPE, INTERP}}, 183), ANY_64_BIT_LITTLE,
                   ProgramKind::FOREIGN_ELF}),
    [](const ::testing::TestParamInfo<TargetCase> &param_info) { return std::string(param_info.param.name); });

// The interpreter of a "#!" line, as the kernel takes it.
struct ScriptCase {
    const char *name;
    std::string bytes;
    size_t room;
    const char *interpreter;  // nullptr: no interpreter
};
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class Scripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Scripts, NameTheirInterpreter)
{
    const ScriptCase &c = GetParam();
    const Bytes exact(c.bytes.begin(), c.bytes.end());
    char path[300] = "untouched";
    ASSERT_LE(c.room, sizeof path);
    const bool found = script_interpreter(exact.data(), exact.size(), path, c.room);
    EXPECT_EQ(found, c.interpreter != nullptr);
    if (found && c.interpreter != nullptr) {
        EXPECT_STREQ(path, c.interpreter);
    }
}

const std::string LONG_NAME = "/" + std::string(252, 'x');  // with "#!", 255 bytes: the line ends within the limit

INSTANTIATE_TEST_SUITE_P(
    ProgramKind, Scripts,
    ::testing::Values(ScriptCase{"Shell", "#!/bin/sh\nexec caddy run\n", 256, "/bin/sh"},
                      ScriptCase{"BlanksAndAnArgument", "#! \t/usr/bin/env python3\n", 256, "/usr/bin/env"},
                      ScriptCase{"NoNewLine", "#!/bin/sh", 256, "/bin/sh"},
                      ScriptCase{"NoName", "#!  \n/bin/sh\n", 256, nullptr},
                      ScriptCase{"OnlyTheMark", "#!", 256, nullptr}, ScriptCase{"NoMark", "# /bin/sh\n", 256, nullptr},
                      ScriptCase{"Elf",
                                 "\x7f"
                                 "ELF",
                                 256, nullptr},
                      ScriptCase{"LongNameThatFits", "#!" + LONG_NAME + "\n", 256, LONG_NAME.c_str()},
                      ScriptCase{"NameCutByTheKernelsLimit", "#!" + LONG_NAME + "yy\n", 300, nullptr},
                      ScriptCase{"NameLongerThanTheRoom", "#!/bin/bash\n", 9, nullptr},
                      ScriptCase{"NameThatJustFits", "#!/bin/bash\n", 10, "/bin/bash"}),
    [](const ::testing::TestParamInfo<ScriptCase> &param_info) { return std::string(param_info.param.name); });

TEST(ProgramKind, TheMachinesShellIsDynamicallyLinked)
{
    std::ifstream in("/bin/sh", std::ios::binary);
    const Bytes b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(program_kind(b.data(), b.size()), ProgramKind::DYNAMIC_ELF);
}

}  // namespace
