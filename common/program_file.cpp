#include "program_file.h"

#include "descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The kernel takes a file's capabilities from this attribute at exec.
constexpr char CAPABILITY_ATTRIBUTE[] = "security.capability";

// A path that the kernel would take from a "#!" line, which it limits to a short buffer.
constexpr size_t INTERPRETER_PATH_SIZE = 256;

bool carries_privilege(int fd, const struct stat &st)
{
    // Set-group-ID without group execution marks mandatory locking, and gives nothing.
    if ((st.st_mode & S_ISUID) != 0 || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return true;
    return fgetxattr(fd, CAPABILITY_ATTRIBUTE, nullptr, 0) > 0;
}

// The kind and privilege of the file on `fd`; `interpreter` gets the "#!" interpreter of a
// script, or "" for anything else.
int judge(int fd, ProgramFile *file, char interpreter[INTERPRETER_PATH_SIZE])
{
    interpreter[0] = '\0';
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        *file = ProgramFile{};
        return 0;
    }
    file->device = st.st_dev;
    file->inode = st.st_ino;
    const auto size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return errno;
    const auto *bytes = static_cast<const unsigned char *>(map);
    file->kind = program_kind(bytes, size);
    if (file->kind == ProgramKind::NOT_ELF && !script_interpreter(bytes, size, interpreter, INTERPRETER_PATH_SIZE))
        interpreter[0] = '\0';
    munmap(map, size);
    file->privileged = needs_supervisor(file->kind) && carries_privilege(fd, st);
    return 0;
}

}  // namespace

int read_program_file(int fd, ProgramFile *file)
{
    char interpreter[INTERPRETER_PATH_SIZE];
    if (const int error = judge(fd, file, interpreter); error != 0 || interpreter[0] == '\0')
        return error;
    // A script runs as its interpreter: the interpreter decides, and a set-user-ID bit on the
    // script itself gives nothing. An interpreter that is a script again is left to the exec.
    const Descriptor interpreter_fd(open(interpreter, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!interpreter_fd) {
        *file = ProgramFile{};
        return 0;
    }
    char again[INTERPRETER_PATH_SIZE];
    return judge(interpreter_fd.get(), file, again);
}

int read_program_path(int directory, const char *path, bool no_follow, ProgramFile *file)
{
    // Not blocking, so that a FIFO named as the program is not waited on: only files are read.
    const Descriptor fd(
        openat(directory, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
    if (!fd)
        return errno;
    return read_program_file(fd.get(), file);
}
