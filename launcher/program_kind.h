// What kind of program a file holds, judged from its first bytes: whether its binds can be
// seen by the preload library or only by a seccomp supervisor.
#pragma once

#include <cstddef>

enum class ProgramKind {
    NOT_ELF,      // a script, or anything else that the kernel runs through an interpreter
    BAD_ELF,      // an ELF file whose headers do not hold together, or do not fit the bytes given
    DYNAMIC_ELF,  // has a program interpreter (the dynamic loader), and no Go build ID
    STATIC_ELF,   // has no program interpreter: nothing can be preloaded into it
    GO_ELF,       // carries a Go build ID: Go makes its system calls itself, linked either way
};

// How many leading bytes of a file are enough: the program headers and the notes that the
// linkers place right after them lie within the first few pages.
constexpr size_t PROGRAM_KIND_PREFIX = 16384;

// Judges the first `size` bytes of a file. Reads nothing outside them, whatever the headers say.
ProgramKind program_kind(const unsigned char *bytes, size_t size);

// The kind in words, for the launcher's --verbose line.
const char *program_kind_text(ProgramKind kind);
