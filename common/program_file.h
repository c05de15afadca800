// What the exec of a file would run, read from the file: its kind and whether it carries a
// privilege of its own. Only system calls that are safe in a child between vfork and exec: no
// heap, no locks, no stdio; whatever is mapped is unmapped before returning.
#pragma once

#include "program_kind.h"

#include <sys/types.h>

struct ProgramFile {
    // The kind of what runs: for a "#!" script, the kind of its interpreter; NOT_ELF for a
    // file that cannot be read or is no regular file, which the exec then judges itself.
    ProgramKind kind = ProgramKind::NOT_ELF;
    // Set-user-ID, set-group-ID or with file capabilities (the script's interpreter for a
    // script): exec gives it a privilege that no_new_privs would take away. Read only for the
    // kinds that need a supervisor, for which alone it decides anything.
    bool privileged = false;
    // The file that runs (the interpreter for a script), as stat names it.
    dev_t device = 0;
    ino_t inode = 0;
};

// Judges the file open on `fd`. Returns 0, or the errno of the step that failed.
int read_program_file(int fd, ProgramFile *file);

// Judges the file that `path` names relative to `directory` (AT_FDCWD, or a descriptor as
// openat takes it), following a last symbolic link unless `no_follow`. Returns 0 or an errno.
int read_program_path(int directory, const char *path, bool no_follow, ProgramFile *file);
