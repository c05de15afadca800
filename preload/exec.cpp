// The library's exec wrappers. A program that the library cannot be loaded into (static, Go, of
// another ELF class or machine) would run with its binds unseen: its exec becomes one of
// `brindlet --argv0 NAME -- PROGRAM ARG...` with the same name, arguments and environment,
// whose auto mode gives it a supervisor for its whole tree. A program that it can be loaded into,
// exec'd with an environment that no longer loads it (env -i, a cleared LD_PRELOAD), gets it
// back. Every other exec is carried out as asked.
//
// These run in children between vfork and exec (a shell's, Python's subprocess), which share
// the parent's memory: only system calls and plain string functions here, no heap, no locks, no
// stdio; whatever is mapped is unmapped again. A failed exec fails as the kernel's would.
#include "own_privilege.h"
#include "preload_list.h"
#include "program_file.h"
#include "report.h"
#include "standard_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" char **environ;

namespace {

constexpr char BRINDLET[] = VAVUDAZUVAR_BRINDLET;
constexpr char PRELOAD_VARIABLE[] = "LD_PRELOAD=";
constexpr char DEPTH_VARIABLE[] = "VAVUDAZUVAR_DEPTH=";
constexpr char VERBOSE_VARIABLE[] = "VAVUDAZUVAR_VERBOSE=";
constexpr char REPORT_VARIABLE[] = "VAVUDAZUVAR_REPORT=";

using execvpe_function = int (*)(const char *, char *const[], char *const[]);
using spawn_function = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                               char *const[], char *const[]);

// Found while the library is loaded, before the program runs: dlsym takes locks and may
// allocate, which a child between vfork and exec must never do.
execvpe_function next_execvpe = nullptr;
spawn_function next_posix_spawn = nullptr;
spawn_function next_posix_spawnp = nullptr;

// What this process was started with, for an exec whose environment drops it: the library's own
// path where LD_PRELOAD brought it ("" otherwise), and the report setting.
char library_path[4096] = "";
BindReport started_report = BindReport::NONE;

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

__attribute__((constructor)) void find_next_functions()
{
    next_execvpe = reinterpret_cast<execvpe_function>(dlsym(RTLD_NEXT, "execvpe"));
    next_posix_spawn = reinterpret_cast<spawn_function>(dlsym(RTLD_NEXT, "posix_spawn"));
    next_posix_spawnp = reinterpret_cast<spawn_function>(dlsym(RTLD_NEXT, "posix_spawnp"));
    started_report = bind_report_from_environment();
    const char *preload = getenv("LD_PRELOAD");
    Dl_info info{};
    if (preload != nullptr && preloads_this_library(preload) &&
        dladdr(reinterpret_cast<void *>(&find_next_functions), &info) != 0 && info.dli_fname != nullptr &&
        strlen(info.dli_fname) < sizeof library_path)
        memcpy(library_path, info.dli_fname, strlen(info.dli_fname) + 1);
}

// The value of the variable in `envp` that `name_equals` ("NAME=") starts, or nullptr.
const char *variable(char *const envp[], const char *name_equals)
{
    for (char *const *e = envp; e != nullptr && *e != nullptr; ++e)
        if (starts_with(*e, name_equals))
            return *e + strlen(name_equals);
    return nullptr;
}

// What becomes of an exec of `file`.
enum class Route {
    AS_ASKED,      // the library goes with it, or nothing is lost without it
    LIBRARY_BACK,  // the library can be loaded into it, but its environment dropped the library
    SUPERVISED,    // only a supervisor sees its binds
};

// Whether `file` is brindlet itself, which is static but needs no supervisor of its own: a
// brindlet started inside the tree chooses its own mode, and a supervisor above it would keep it
// from being one.
bool is_brindlet(const ProgramFile &file)
{
    struct stat st {};
    return stat(BRINDLET, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode;
}

Route route_for(const ProgramFile &file, char *const envp[])
{
    // The levels that --depth gave end here: the caller chose that the library goes no further,
    // and nothing is lost. An environment that drops the library otherwise (env -i, a program
    // that clears LD_PRELOAD) would leave the program uncovered: the library is put back, or the
    // supervisor takes what it cannot be loaded into.
    if (last_library_level() || is_brindlet(file))
        return Route::AS_ASKED;
    if (!needs_supervisor(file.kind)) {
        const char *preload = variable(envp, PRELOAD_VARIABLE);
        const bool dropped = preload == nullptr || !preloads_this_library(preload);
        return file.kind == ProgramKind::DYNAMIC_ELF && dropped && library_path[0] != '\0' ? Route::LIBRARY_BACK
                                                                                           : Route::AS_ASKED;
    }
    // A set-user-ID program, or one with file capabilities, keeps the privilege that exec gives
    // it; the supervisor's no_new_privs would take it away.
    if (file.privileged && prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1)
        return Route::AS_ASKED;
    // What a caller that binds by itself runs needs no supervisor, and brindlet refuses to be one
    // for it.
    return binds_privileged_ports_by_itself() ? Route::AS_ASKED : Route::SUPERVISED;
}

// Room for an exec's pointers and text: `POINTERS` and `TEXT` bytes on the stack, which hold the
// usual command line and environment, or a mapping of its own for more.
template <size_t POINTERS, size_t TEXT> class ExecRoom {
public:
    // cppcheck-suppress uninitMemberVar ; written before they are read, and an exec has no time to clear them
    ExecRoom() = default;
    ~ExecRoom()
    {
        if (map_ != nullptr)
            munmap(map_, map_size_);
    }
    ExecRoom(const ExecRoom &) = delete;
    ExecRoom &operator=(const ExecRoom &) = delete;

    // Room for `pointers` pointers and `text` bytes, into `*args` and `*chars`. 0, or the errno
    // of the mapping.
    int reserve(size_t pointers, size_t text, char ***args, char **chars)
    {
        *args = stack_pointers_;
        *chars = stack_text_;
        if (pointers <= POINTERS && text <= TEXT)
            return 0;
        map_size_ = pointers * sizeof(char *) + text;
        map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) {
            map_ = nullptr;
            return errno;
        }
        *args = static_cast<char **>(map_);
        *chars = reinterpret_cast<char *>(*args + pointers);
        return 0;
    }

private:
    char *stack_pointers_[POINTERS];
    char stack_text_[TEXT];
    void *map_ = nullptr;
    size_t map_size_ = 0;
};

// The report setting that this process was started with, as entries for an environment `envp`
// that has none (env -i takes it away): written into `entries`, at most two; returns how many.
// An environment with a setting of its own keeps it, so that a caller can still silence what
// it starts.
size_t carried_report(char *const envp[], char *entries[2])
{
    if (variable(envp, VERBOSE_VARIABLE) != nullptr || variable(envp, REPORT_VARIABLE) != nullptr)
        return 0;
    size_t n = 0;
    if (started_report == BindReport::EVERY_BIND)
        entries[n++] = const_cast<char *>("VAVUDAZUVAR_VERBOSE=1");
    if (started_report != BindReport::NONE)
        entries[n++] = const_cast<char *>("VAVUDAZUVAR_REPORT=refusals");
    return n;
}

// brindlet's command line and environment for running `path` with `argv` and `envp`, in `room`
// or in a mapping of its own.
class SupervisedExec {
public:
    SupervisedExec(const char *path, char *const argv[], char *const envp[])
    {
        size_t argc = 0, envc = 0;
        while (argv != nullptr && argv[argc] != nullptr)
            ++argc;
        while (envp != nullptr && envp[envc] != nullptr)
            ++envc;
        const char *preload = variable(envp, PRELOAD_VARIABLE);
        const size_t preload_length = preload != nullptr ? strlen(preload) : 0;
        const size_t path_length = strlen(path);
        char *report[2];
        const size_t reported = carried_report(envp, report);
        const size_t pointers = argc + 8 + envc + reported + 1;
        const size_t text = sizeof PRELOAD_VARIABLE + preload_length + 2 + path_length + 1;
        char **args = nullptr;
        char *chars = nullptr;
        error_ = room_.reserve(pointers, text, &args, &chars);
        if (error_ != 0)
            return;
        // A path without a slash names a file here, where brindlet would search PATH for it.
        char *program = chars;
        size_t at = 0;
        if (strchr(path, '/') == nullptr) {
            program[0] = '.';
            program[1] = '/';
            at = 2;
        }
        memcpy(program + at, path, path_length + 1);
        chars += at + path_length + 1;

        size_t n = 0;
        args[n++] = const_cast<char *>(BRINDLET);
        // brindlet reports its binds as the environment asks, or as this process was asked
        // where the environment dropped the setting; with nothing asked it must say nothing, as
        // the library did. No mode is given: auto mode picks seccomp mode for what the library
        // judged, and where a supervisor cannot be set up (an older kernel, another supervisor
        // above) it says so and runs the program all the same, as the exec asked; a
        // VAVUDAZUVAR_MODE that the user set goes on deciding.
        if (reported == 0 && variable(envp, VERBOSE_VARIABLE) == nullptr && variable(envp, REPORT_VARIABLE) == nullptr)
            args[n++] = const_cast<char *>("--quiet");
        // The name it was given, which a program may act on (a login shell's "-sh", a
        // multi-call binary's links), goes on, not the path it was found by.
        if (argc > 0) {
            args[n++] = const_cast<char *>("--argv0");
            args[n++] = argv[0];
        }
        args[n++] = const_cast<char *>("--");
        args[n++] = program;
        for (size_t i = 1; i < argc; ++i)
            args[n++] = argv[i];
        args[n++] = nullptr;
        argv_ = args;

        // The supervisor covers the whole tree: the library goes, and with it the count of its
        // levels. Left in, it would hand a later exec in the tree to a second supervisor, which
        // the kernel refuses beneath the first.
        char *kept = chars;
        memcpy(kept, PRELOAD_VARIABLE, sizeof PRELOAD_VARIABLE - 1);
        const size_t kept_length = preload != nullptr
                                       ? without_this_library(preload, kept + sizeof PRELOAD_VARIABLE - 1)
                                       : 0;
        char **env = args + n;
        size_t m = 0;
        for (size_t i = 0; i < envc; ++i) {
            if (starts_with(envp[i], DEPTH_VARIABLE))
                continue;
            if (starts_with(envp[i], PRELOAD_VARIABLE)) {
                if (kept_length > 0)
                    env[m++] = kept;
                continue;
            }
            env[m++] = envp[i];
        }
        for (size_t i = 0; i < reported; ++i)
            env[m++] = report[i];
        env[m] = nullptr;
        envp_ = env;
    }

    // 0 when the command line could be formed, else the errno of the mapping.
    int error() const { return error_; }
    char *const *argv() const { return argv_; }
    char *const *envp() const { return envp_; }

private:
    ExecRoom<384, 1024> room_;
    int error_ = 0;
    char **argv_ = nullptr;
    char **envp_ = nullptr;
};

// The environment that an exec routed LIBRARY_BACK gets: `envp` with the library in front of its
// LD_PRELOAD, the count of levels that --depth gave and the report setting carried on where it
// dropped them too. Any other exec, or one whose environment cannot be formed, gets `envp`.
class LibraryKept {
public:
    LibraryKept(Route route, char *const envp[]) : envp_(envp)
    {
        if (route != Route::LIBRARY_BACK)
            return;
        size_t envc = 0;
        while (envp != nullptr && envp[envc] != nullptr)
            ++envc;
        const char *preload = variable(envp, PRELOAD_VARIABLE);
        const size_t preload_length = preload != nullptr ? strlen(preload) : 0;
        const size_t library_length = strlen(library_path);
        const char *depth = variable(envp, DEPTH_VARIABLE) == nullptr ? depth_passed_on() : nullptr;
        const size_t depth_length = depth != nullptr ? strlen(depth) : 0;
        char *report[2];
        const size_t reported = carried_report(envp, report);
        const size_t text = sizeof PRELOAD_VARIABLE + library_length + 1 + preload_length + sizeof DEPTH_VARIABLE +
                            depth_length;
        char **env = nullptr;
        char *chars = nullptr;
        if (room_.reserve(envc + 2 + reported + 1, text, &env, &chars) != 0)
            return;
        size_t m = 0;
        env[m++] = chars;
        const auto add = [&](const char *part, size_t length) {
            memcpy(chars, part, length);
            chars += length;
        };
        add(PRELOAD_VARIABLE, sizeof PRELOAD_VARIABLE - 1);
        add(library_path, library_length);
        if (preload_length > 0) {
            add(":", 1);
            add(preload, preload_length);
        }
        add("", 1);
        if (depth != nullptr) {
            env[m++] = chars;
            add(DEPTH_VARIABLE, sizeof DEPTH_VARIABLE - 1);
            add(depth, depth_length + 1);
        }
        for (size_t i = 0; i < envc; ++i)
            if (!starts_with(envp[i], PRELOAD_VARIABLE))
                env[m++] = envp[i];
        for (size_t i = 0; i < reported; ++i)
            env[m++] = report[i];
        env[m] = nullptr;
        envp_ = env;
    }

    char *const *envp() const { return envp_; }

private:
    // Small: it shares the stack with the judgement's room, and an environment that dropped the
    // library is most often an empty one.
    ExecRoom<96, 512> room_;
    char *const *envp_;
};

// Once for each process: the line is for the user, not a log of every exec.
bool said_unseen = false;

// The one line that says a program runs with its binds unseen, and what to do; brindlet's
// --quiet, which leaves no report setting in the environment, silences it.
void say_unseen(const char *path, ProgramKind kind)
{
    if (said_unseen || started_report == BindReport::NONE)
        return;
    said_unseen = true;
    char line[600];
    size_t n = 0;
    const auto add = [&](const char *text) {
        const size_t length = strnlen(text, sizeof line - 1 - n);
        memcpy(line + n, text, length);
        n += length;
    };
    add("brindlet: ");
    add(path);
    add(" is ");
    add(program_kind_noun(kind));
    add(" and is run without its binds seen; use --mode=seccomp");
    line[n++] = '\n';
    write_to_standard_error(line, n, -1);
}

// Runs `path` under brindlet's supervisor. Returns only when that cannot be done; the line then
// says so, and the caller carries out the exec as asked.
void exec_supervised(const char *path, char *const argv[], char *const envp[], ProgramKind kind)
{
    const SupervisedExec exec(path, argv, envp);
    if (exec.error() == 0)
        syscall(SYS_execve, BRINDLET, exec.argv(), exec.envp());
    say_unseen(path, kind);
}

// The exec of `path` (relative to `directory` as openat takes it), judged first. Returns only
// when it must be carried out, as asked or with the library put back (the route says which).
Route judge_exec(int directory, const char *path, bool no_follow, char *const argv[], char *const envp[],
                 const char *shown)
{
    ProgramFile file;
    if (read_program_path(directory, path, no_follow, &file) != 0)
        return Route::AS_ASKED;
    const Route route = route_for(file, envp);
    if (route != Route::SUPERVISED)
        return route;
    exec_supervised(shown, argv, envp, file.kind);
    return Route::AS_ASKED;
}

// Where execvp would find `file`: the first executable regular file on PATH, written into
// `found`. False when there is none, or `file` names a path itself.
bool search_path(const char *file, char found[], size_t size)
{
    if (file[0] == '\0' || strchr(file, '/') != nullptr)
        return false;
    const char *path = getenv("PATH");
    if (path == nullptr)
        path = "/bin:/usr/bin";
    const size_t file_length = strlen(file);
    for (const char *dir = path;;) {
        const char *end = strchrnul(dir, ':');
        const size_t dir_length = static_cast<size_t>(end - dir);
        // An empty entry is the working directory.
        const size_t prefix = dir_length == 0 ? 0 : dir_length + 1;
        if (prefix + file_length < size) {
            memcpy(found, dir, dir_length);
            if (dir_length > 0)
                found[dir_length] = '/';
            memcpy(found + prefix, file, file_length + 1);
            struct stat st {};
            if (stat(found, &st) == 0 && S_ISREG(st.st_mode) && faccessat(AT_FDCWD, found, X_OK, AT_EACCESS) == 0)
                return true;
        }
        if (*end == '\0')
            return false;
        dir = end + 1;
    }
}

int execve_covered(const char *path, char *const argv[], char *const envp[])
{
    const LibraryKept kept(judge_exec(AT_FDCWD, path, false, argv, envp, path), envp);
    return static_cast<int>(syscall(SYS_execve, path, argv, kept.envp()));
}

int execvpe_covered(const char *file, char *const argv[], char *const envp[])
{
    char found[4096];
    Route route = Route::AS_ASKED;
    if (strchr(file, '/') != nullptr)
        route = judge_exec(AT_FDCWD, file, false, argv, envp, file);
    else if (search_path(file, found, sizeof found))
        route = judge_exec(AT_FDCWD, found, false, argv, envp, found);
    if (next_execvpe == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const LibraryKept kept(route, envp);
    return next_execvpe(file, argv, kept.envp());
}

// The path by which brindlet reaches what `relative` names from the directory open on `fd` (the
// file open on `fd` itself when `relative` is empty), written into `path`. False when brindlet
// cannot reach it that way: a descriptor closed on exec does not reach brindlet.
bool descriptor_path(int fd, const char *relative, char path[], size_t size)
{
    char digits[16];
    size_t n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    constexpr char PROC[] = "/proc/self/fd/";
    const size_t relative_length = relative[0] != '\0' ? strlen(relative) + 1 : 0;
    if (sizeof PROC - 1 + n + relative_length >= size) {
        memcpy(path, "(too long)", sizeof "(too long)");
        return false;
    }
    memcpy(path, PROC, sizeof PROC - 1);
    size_t at = sizeof PROC - 1;
    while (n > 0)
        path[at++] = digits[--n];
    if (relative_length > 0) {
        path[at++] = '/';
        memcpy(path + at, relative, relative_length);
        at += relative_length - 1;
    }
    path[at] = '\0';
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// The exec of what `directory` and `path` name (the file open on `directory` itself under
// AT_EMPTY_PATH with an empty path), judged first, as judge_exec judges.
Route judge_exec_at(int directory, const char *path, int flags, char *const argv[], char *const envp[])
{
    ProgramFile file;
    const bool itself = (flags & AT_EMPTY_PATH) != 0 && path[0] == '\0';
    const int error = itself ? read_program_file(directory, &file)
                             : read_program_path(directory, path, (flags & AT_SYMLINK_NOFOLLOW) != 0, &file);
    const Route route = error == 0 ? route_for(file, envp) : Route::AS_ASKED;
    if (route != Route::SUPERVISED)
        return route;
    if (!itself && (path[0] == '/' || directory == AT_FDCWD)) {
        exec_supervised(path, argv, envp, file.kind);
        return Route::AS_ASKED;
    }
    char reached[4096];
    if (descriptor_path(directory, itself ? "" : path, reached, sizeof reached))
        exec_supervised(reached, argv, envp, file.kind);
    else
        say_unseen(reached, file.kind);
    return Route::AS_ASKED;
}

// The arguments of execl, execle and execlp, gathered as exec takes them.
constexpr size_t LIST_ARGUMENTS = 256;

}  // namespace

#define EXPORTED extern "C" __attribute__((visibility("default")))

EXPORTED int execve(const char *path, char *const argv[], char *const envp[])
{
    return execve_covered(path, argv, envp);
}

EXPORTED int execv(const char *path, char *const argv[]) { return execve_covered(path, argv, environ); }

EXPORTED int execvpe(const char *file, char *const argv[], char *const envp[])
{
    return execvpe_covered(file, argv, envp);
}

EXPORTED int execvp(const char *file, char *const argv[]) { return execvpe_covered(file, argv, environ); }

EXPORTED int execveat(int directory, const char *path, char *const argv[], char *const envp[], int flags)
{
    const LibraryKept kept(judge_exec_at(directory, path, flags, argv, envp), envp);
    return static_cast<int>(syscall(SYS_execveat, directory, path, argv, kept.envp(), flags));
}

EXPORTED int fexecve(int fd, char *const argv[], char *const envp[])
{
    const LibraryKept kept(judge_exec_at(fd, "", AT_EMPTY_PATH, argv, envp), envp);
    return static_cast<int>(syscall(SYS_execveat, fd, "", argv, kept.envp(), AT_EMPTY_PATH));
}

// The list forms: up to LIST_ARGUMENTS arguments, as many as any caller writes out by hand.
namespace {

enum class ListForm { PATH, ENVIRONMENT, SEARCH };

int exec_list(ListForm form, const char *path, const char *first, va_list list)
{
    char *argv[LIST_ARGUMENTS + 1];
    size_t n = 0;
    argv[n++] = const_cast<char *>(first);
    if (first != nullptr) {
        for (char *arg = va_arg(list, char *);; arg = va_arg(list, char *)) {
            if (n == LIST_ARGUMENTS) {
                errno = E2BIG;
                return -1;
            }
            argv[n++] = arg;
            if (arg == nullptr)
                break;
        }
    }
    char *const *envp = environ;
    if (form == ListForm::ENVIRONMENT)
        envp = va_arg(list, char *const *);
    return form == ListForm::SEARCH ? execvpe_covered(path, argv, envp) : execve_covered(path, argv, envp);
}

}  // namespace

EXPORTED int execl(const char *path, const char *arg, ...)
{
    va_list list;
    va_start(list, arg);
    const int result = exec_list(ListForm::PATH, path, arg, list);
    va_end(list);
    return result;
}

EXPORTED int execle(const char *path, const char *arg, ...)
{
    va_list list;
    va_start(list, arg);
    const int result = exec_list(ListForm::ENVIRONMENT, path, arg, list);
    va_end(list);
    return result;
}

EXPORTED int execlp(const char *file, const char *arg, ...)
{
    va_list list;
    va_start(list, arg);
    const int result = exec_list(ListForm::SEARCH, file, arg, list);
    va_end(list);
    return result;
}

// The C library's posix_spawn runs its exec inside, out of reach of the wrappers above: the
// program is judged here, in the caller, and brindlet spawned in its place when it must be.
namespace {

int spawn_covered(spawn_function next, pid_t *pid, const char *file, const char *judged,
                  const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attributes, char *const argv[],
                  char *const envp[])
{
    const int caller_errno = errno;
    if (next == nullptr || next_posix_spawn == nullptr)
        return ENOSYS;
    ProgramFile file_read;
    const Route route = judged != nullptr && read_program_path(AT_FDCWD, judged, false, &file_read) == 0
                            ? route_for(file_read, envp)
                            : Route::AS_ASKED;
    if (route == Route::SUPERVISED) {
        const SupervisedExec exec(judged, argv, envp);
        if (exec.error() == 0) {
            const int result = next_posix_spawn(pid, BRINDLET, actions, attributes, exec.argv(), exec.envp());
            if (result != ENOENT && result != EACCES) {
                errno = caller_errno;
                return result;
            }
        }
        say_unseen(judged, file_read.kind);
    }
    const LibraryKept kept(route, envp);
    const int result = next(pid, file, actions, attributes, argv, kept.envp());
    errno = caller_errno;
    return result;
}

}  // namespace

EXPORTED int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                         const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    return spawn_covered(next_posix_spawn, pid, path, path, actions, attributes, argv, envp);
}

EXPORTED int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                          const posix_spawnattr_t *attributes, char *const argv[], char *const envp[])
{
    char found[4096];
    const char *judged = strchr(file, '/') != nullptr ? file : search_path(file, found, sizeof found) ? found : nullptr;
    return spawn_covered(next_posix_spawnp, pid, file, judged, actions, attributes, argv, envp);
}
