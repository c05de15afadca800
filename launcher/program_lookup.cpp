/*
 * Finds a program's path by trying the directories of PATH in order, and tells the kind of the
 * file at a path.
 */
#include "program_lookup.h"

#include "program_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

std::string find_program(std::string_view name)
{
    // Returned unchecked: a result that is not empty may still name no file.
    if (name.find('/') != std::string_view::npos)
        return std::string(name);
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry means the current directory: "/bin::/sbin" tries /bin, then ".", then
        // /sbin.
        std::string candidate = (dir.empty() ? "." : dir) + "/";
        candidate.append(name);
        struct stat st {};
        // A directory can pass X_OK too, hence the test for a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

ProgramKind kind_of(const std::string &path)
{
    ProgramFile file;
    return read_program_path(AT_FDCWD, path.c_str(), false, &file) == 0 ? file.kind : ProgramKind::NOT_ELF;
}
