// What kind of program a file holds, judged from its bytes: whether the preload library can be
// loaded into it and see its binds, or only a seccomp supervisor can. Pure, and fit for the
// library: no heap, no C++ runtime, nothing but the bytes given is read.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ProgramKind {
    NOT_ELF,      // a script, or anything else that the kernel runs through an interpreter
    BAD_ELF,      // an ELF file whose headers do not hold together, or do not fit the bytes given
    DYNAMIC_ELF,  // has a program interpreter (the dynamic loader), of the library's class and machine
    STATIC_ELF,   // has no program interpreter: nothing can be preloaded into it
    GO_ELF,       // carries one of Go's marks: Go makes its system calls itself, linked either way
    FOREIGN_ELF,  // dynamic, but of another ELF class, byte order or machine than the library
};

// The ELF identity of the programs that the library is built for, which are those it can be
// loaded into: the class, byte order and machine of this build. Machine 0 means any, for a
// processor this list does not know, where the class and byte order still decide.
struct ElfTarget {
    unsigned char elf_class;  // 1 for 32-bit, 2 for 64-bit
    unsigned char data;       // 1 for little-endian, 2 for big-endian
    uint16_t machine;         // e_machine
};
constexpr ElfTarget LIBRARY_TARGET = {
    sizeof(void *) == 8 ? 2 : 1,
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 2 : 1,
#if defined(__x86_64__)
    62,
#elif defined(__i386__)
    3,
#elif defined(__aarch64__)
    183,
#elif defined(__arm__)
    40,
#elif defined(__powerpc64__)
    21,
#elif defined(__powerpc__)
    20,
#elif defined(__s390__)
    22,
#elif defined(__mips__)
    8,
#elif defined(__riscv)
    243,
#elif defined(__loongarch__)
    258,
#elif defined(__sparc__)
    43,
#else
    0,
#endif
};

// Judges a whole file, `size` bytes from `bytes` (a mapping of it). Reads nothing outside them,
// whatever the headers say.
ProgramKind program_kind(const unsigned char *bytes, size_t size, const ElfTarget &target = LIBRARY_TARGET);

// Whether only a seccomp supervisor sees the binds of a program of this kind.
bool needs_supervisor(ProgramKind kind);

// The interpreter that a "#!" line names, as the kernel reads it: the first word after "#!" and
// any blanks, within the first line. False when `bytes` start no such line, or the name does not
// fit `size_of_path` with its terminating zero.
bool script_interpreter(const unsigned char *bytes, size_t size, char *path, size_t size_of_path);

// The kind in words, for the launcher's --verbose line ("a Go program: seccomp mode").
const char *program_kind_text(ProgramKind kind);
// The kind as a noun, for the line that says a program is run without its binds seen ("a static
// program").
const char *program_kind_noun(ProgramKind kind);
