// The start of a helper, for everyone who starts one (the preload library, the seccomp
// supervisor): one child set-up, written once. Header-only and async-signal-safe, so that the
// library can start a helper from inside a signal handler of a program it does not know.
//
// The child is made with clone(CLONE_VM), on a stack the caller provides, and shares the
// caller's memory until its exec: the caller's thread's errno and TLS among it. So the child
// makes its system calls without the C library, through helper_raw_call, and reads only the
// HelperStart that the caller prepared and keeps unchanged until the child is gone (or, where
// the caller knows it, until the exec: a successful one never writes to it).
//
// Use:
//   1. Block every signal in the calling thread (sigfillset and pthread_sigmask). The child
//      inherits that mask and keeps it through its exec: no handler of the caller's ever runs
//      on the child's stack, and no signal sent to the caller's process group can end a
//      helper, only SIGKILL and SIGSTOP.
//   2. Fill a HelperStart: the command line (helper_call.h's HelperCommand), the socket that
//      becomes descriptor 0, and where standard output and standard error go (-1: /dev/null;
//      helper_output_for keeps the socket itself out of them).
//   3. start_helper_process(&start, stack_top, exit_signal, want_pidfd, &process): the child
//      is started and the call returns at once, without waiting for the exec, with the child's
//      process ID and, where asked and the kernel has them, a pidfd.
//   4. Wait for it as the caller waits for its children; helper_exit_status reads what it left.
//      A child that could not become the helper exits with HELPER_NOT_STARTED and leaves the
//      errno in start.exec_errno.
#pragma once

#include "helper_call.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// What the child needs, prepared by the parent.
struct HelperStart {
    const char *path = nullptr;   // the helper's path: argv[0] names it too
    char *const *argv = nullptr;  // its whole command line, ending with nullptr
    int socket_fd = -1;           // becomes descriptor 0
    int output_fd = -1;           // becomes standard output; -1: /dev/null
    int error_fd = -1;            // becomes standard error; -1: /dev/null
    int exec_errno = 0;           // written by a child that could not become the helper
};

// A started child: its process ID and its pidfd (-1 where none was asked or the kernel gave
// none).
struct HelperProcess {
    pid_t pid = -1;
    int pidfd = -1;
};

// A raw system call: minus the errno on failure, never touching errno. On x86-64 and arm64 by
// the instruction itself; elsewhere through syscall(), which sets the calling thread's errno,
// shared with a CLONE_VM child: there the caller must start the child with CLONE_VFORK (as
// start_helper_process then does) and read errno only after it is back.
#if defined(__x86_64__)
constexpr bool HELPER_RAW_CALLS = true;
inline long helper_raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long result;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
constexpr bool HELPER_RAW_CALLS = true;
inline long helper_raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
}
#else
constexpr bool HELPER_RAW_CALLS = false;
inline long helper_raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    const long result = syscall(number, a, b, c, d, e);
    return result < 0 ? -errno : result;
}
#endif

// The kernel's signal set, as rt_sigprocmask takes it.
constexpr long HELPER_KERNEL_SIGSET_SIZE = 8;

// `fd` as the helper's standard output or error: -1 (/dev/null) where it is closed or is the
// socket being bound itself (a program that closed its standard error gets the socket as
// descriptor 2), so that nothing the helper writes lands in the socket.
inline int helper_output_for(int fd, int socket_fd)
{
    struct stat file {};
    struct stat socket {};
    if (fstat(fd, &file) != 0)
        return -1;
    if (fstat(socket_fd, &socket) == 0 && file.st_dev == socket.st_dev && file.st_ino == socket.st_ino)
        return -1;
    return fd;
}

// The exit status of a helper as waitid reported it, or -1 where it did not exit by itself:
// killed by a signal (the kernel's code for that, not a status, is in si_status then).
inline int helper_exit_status(const siginfo_t &info) { return info.si_code == CLD_EXITED ? info.si_status : -1; }

// The same from a wait status as wait4 reports it.
inline int helper_exit_status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

namespace helper_start_detail {

[[noreturn]] inline void fail(HelperStart *start, long result)
{
    start->exec_errno = static_cast<int>(-result);
    for (;;)
        helper_raw_call(SYS_exit, HELPER_NOT_STARTED);
}

// Every descriptor from 3 up closed, on kernels without close_range (before 5.9) by reading
// the child's own descriptor table in /proc.
inline void close_from_three()
{
    if (helper_raw_call(SYS_close_range, 3, ~0u, 0) == 0)
        return;
    const long dir = helper_raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;  // no /proc: only the descriptors marked close-on-exec go at the exec
    alignas(8) char entries[1024];
    for (;;) {
        const long got = helper_raw_call(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
        if (got <= 0)
            break;
        bool closed = false;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            const unsigned short length = *reinterpret_cast<const unsigned short *>(entries + at + 16);
            const char *name = entries + at + 19;
            long fd = 0;
            bool digits = *name != '\0';
            for (const char *c = name; *c != '\0'; ++c) {
                digits = digits && *c >= '0' && *c <= '9';
                fd = fd * 10 + (*c - '0');
            }
            if (digits && fd >= 3 && fd != dir) {
                helper_raw_call(SYS_close, fd);
                closed = true;
            }
            at += length;
        }
        // The directory changed under the reading: read it again from its start.
        if (closed)
            helper_raw_call(SYS_lseek, dir, 0, SEEK_SET);
    }
    helper_raw_call(SYS_close, dir);
}

}  // namespace helper_start_detail

// The child, for clone: `record` is the HelperStart. It never returns.
//   - descriptor 0 the socket, 1 and 2 as the record says (/dev/null for -1), every other
//     descriptor closed (a caller at its descriptor limit leaves the helper room for the rule
//     file, and nothing else of the caller's reaches a set-user-ID program);
//   - every signal blocked, through the exec: the exec itself resets every handler to the
//     default and keeps ignored signals ignored, and with nothing let through no handler of the
//     caller's can run in between;
//   - an empty environment, and the processors its parent may run on, as with any child;
//   - HELPER_NOT_STARTED, with the errno in exec_errno, where any of it or the exec fails.
inline int helper_child(void *record)
{
    using namespace helper_start_detail;
    HelperStart *start = static_cast<HelperStart *>(record);
    const uint64_t all = ~uint64_t{0};
    helper_raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, HELPER_KERNEL_SIGSET_SIZE);

    if (start->socket_fd < 0)
        fail(start, -EBADF);
    int source[3] = {start->socket_fd, start->output_fd, start->error_fd};
    // A source that is itself one of descriptors 0 to 2, other than its own, is moved out of
    // the way first, so that no copy overwrites another's source.
    for (int target = 0; target < 3; ++target) {
        if (source[target] >= 0 && source[target] < 3 && source[target] != target) {
            const long moved = helper_raw_call(SYS_fcntl, source[target], F_DUPFD_CLOEXEC, 3);
            if (moved < 0)
                fail(start, moved);
            source[target] = static_cast<int>(moved);
        }
    }
    long null_fd = -1;
    if (source[1] < 0 || source[2] < 0) {
        null_fd = helper_raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR | O_CLOEXEC);
        // On a free slot of 0 to 2 it would be overwritten by the copies: moved above them.
        if (null_fd >= 0 && null_fd < 3) {
            const long moved = helper_raw_call(SYS_fcntl, null_fd, F_DUPFD_CLOEXEC, 3);
            helper_raw_call(SYS_close, null_fd);
            null_fd = moved;
        }
    }
    for (int target = 0; target < 3; ++target) {
        const long from = source[target] >= 0 ? source[target] : null_fd;
        if (from < 0)
            continue;  // no /dev/null: the slot stays closed, and the helper's C library fills it
        // dup3 onto itself fails, and would keep close-on-exec, which this clears instead.
        const long result = from == target ? helper_raw_call(SYS_fcntl, target, F_SETFD, 0)
                                           : helper_raw_call(SYS_dup3, from, target, 0);
        if (result < 0 && target == 0)
            fail(start, result);
    }
    close_from_three();

    char *empty_environment[] = {nullptr};
    fail(start, helper_raw_call(SYS_execve, reinterpret_cast<long>(start->path), reinterpret_cast<long>(start->argv),
                                reinterpret_cast<long>(empty_environment)));
}

// Starts helper_child on `stack_top` (16-byte aligned, the top of a stack of at least 8 KiB
// that stays the child's until it is gone) without waiting for its exec; 0 with the child in
// `*process`, or the errno when no child could be made, in which case no child ran. The child's
// exit signal is `exit_signal`: SIGCHLD, or 0 for a child that only a wait with __WALL or
// __WCLONE sees until its exec (which makes it SIGCHLD: after an exec a process ends as any
// child does). With `want_pidfd`, `process->pidfd` is a pidfd for it where the kernel makes
// one (Linux 5.2) and a descriptor is free; -1 otherwise.
inline int start_helper_process(HelperStart *start, char *stack_top, int exit_signal, bool want_pidfd,
                                HelperProcess *process)
{
    start->exec_errno = 0;
    // Elsewhere than on x86-64 and arm64 the child's calls set errno: the caller waits for the
    // exec, so that it is the child's alone meanwhile.
    const int flags = CLONE_VM | (HELPER_RAW_CALLS ? 0 : CLONE_VFORK) | (exit_signal & CSIGNAL);
    process->pidfd = -1;
    if (want_pidfd) {
        int pidfd = -1;
        const pid_t pid = clone(helper_child, stack_top, flags | CLONE_PIDFD, start, &pidfd);
        if (pid >= 0) {
            process->pid = pid;
            process->pidfd = pidfd;
            return 0;
        }
        // Kernels before 5.2 know no CLONE_PIDFD; a caller at its descriptor limit has no room.
        if (errno != EINVAL && errno != EMFILE && errno != ENFILE)
            return errno;
    }
    const pid_t pid = clone(helper_child, stack_top, flags, start);
    if (pid < 0)
        return errno;
    process->pid = pid;
    return 0;
}
