#include "spawn.h"

#include "helper_call.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Everything the children need, prepared by the parent: between clone and exec they share the
// parent's memory, its thread's TLS included. They make only raw system calls: a cancellation
// point of the C library would see the calling thread's pending cancellation and unwind the host
// thread's stack from inside a child.
struct Spawn {
    const char *path;
    char *const *argv;
    int socket_fd;
    int exec_errno;  // set when the helper could not be started
    int exit_code;   // the helper's, or -1 when it did not exit by itself or its status was taken
    char *helper_stack_top;
};

// The children's stacks, each with a guard page below it, mapped apart from the calling
// thread's own stack, which may be small in a program that we do not know. One mapping holds
// both; it is kept for the next bind, and a bind that finds it taken by another thread maps its
// own.
constexpr size_t CHILD_STACK = 16384;
constexpr size_t GUARD = 4096;
constexpr size_t STACKS_SIZE = 2 * (GUARD + CHILD_STACK);
std::atomic<char *> spare_stacks{nullptr};

char *take_stacks()
{
    if (char *stacks = spare_stacks.exchange(nullptr, std::memory_order_acquire))
        return stacks;
    void *mapped = mmap(nullptr, STACKS_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    char *const stacks = static_cast<char *>(mapped);
    (void)mprotect(stacks, GUARD, PROT_NONE);
    (void)mprotect(stacks + GUARD + CHILD_STACK, GUARD, PROT_NONE);
    return stacks;
}

void give_back_stacks(char *stacks)
{
    char *none = nullptr;
    if (!spare_stacks.compare_exchange_strong(none, stacks, std::memory_order_release))
        munmap(stacks, STACKS_SIZE);
}

// The kernel's own sigaction record: the C library's is laid out differently.
struct kernel_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};
constexpr long KERNEL_SIGSET_SIZE = sizeof(uint64_t);
constexpr int KERNEL_NSIG = 64;

void set_default_action(int sig)
{
    kernel_sigaction preset{};
    preset.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &preset, nullptr, KERNEL_SIGSET_SIZE);
}

[[noreturn]] void child_fails(Spawn *spawn, long result)
{
    spawn->exec_errno = static_cast<int>(-result);
    syscall(SYS_exit, HELPER_NOT_STARTED);
    __builtin_unreachable();
}

// syscall() returns -1 with errno set; the children report the errno itself.
long raw(long result) { return result < 0 ? -errno : result; }

// The child that becomes the helper. It starts with every signal blocked and a copy of the host's
// handlers: each is reset before signals are let through, so none of them ever runs here.
int start_helper(void *arg)
{
    Spawn *spawn = static_cast<Spawn *>(arg);
    long result;
    // dup3 onto itself would fail, and would keep close-on-exec, so descriptor 0 is handled apart.
    if (spawn->socket_fd == 0)
        result = raw(syscall(SYS_fcntl, 0, F_SETFD, 0));
    else
        result = raw(syscall(SYS_dup3, spawn->socket_fd, 0, 0));
    if (result < 0)
        child_fails(spawn, result);
    // The helper's diagnostics must not land on the socket itself.
    for (int fd = 1; fd <= 2; ++fd) {
        if (spawn->socket_fd == fd) {
            const long null_fd = raw(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY));
            if (null_fd >= 0 && null_fd != fd) {
                syscall(SYS_dup3, null_fd, fd, 0);
                syscall(SYS_close, null_fd);
            }
        }
    }
    // Nothing else of the host's goes to the helper, and a host at its descriptor limit leaves
    // the helper room to open the rule file.
    syscall(SYS_close_range, 3u, ~0u, 0u);

    for (int sig = 1; sig <= KERNEL_NSIG; ++sig)  // fails harmlessly for SIGKILL and SIGSTOP
        set_default_action(sig);
    const uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, KERNEL_SIGSET_SIZE);
    char *empty_environment[] = {nullptr};
    child_fails(spawn, raw(syscall(SYS_execve, spawn->path, const_cast<char **>(spawn->argv), empty_environment)));
}

// True where waitid takes pidfds (Linux 5.4). Asked before any child of ours runs: the children
// share the calling thread's errno, so it can be trusted only until one of them is running.
std::atomic<int> pidfd_waits{-1};

bool waitid_takes_pidfds()
{
    int known = pidfd_waits.load(std::memory_order_relaxed);
    if (known < 0) {
        // A kernel that knows pidfd waits refuses a negative descriptor as an invalid ID before
        // it looks for it, so the probe names one that is never open: no descriptor table
        // reaches INT_MAX. Such a kernel answers EBADF; one without pidfd waits, EINVAL.
        siginfo_t info{};
        known = syscall(SYS_waitid, P_PIDFD, INT_MAX, &info, WEXITED | WNOHANG, nullptr) < 0 && errno == EBADF ? 1 : 0;
        pidfd_waits.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// Starts a child on `stack_top`, with a pidfd in `*pidfd` where the wait can take one (-1
// otherwise); the child's process ID, or -errno. The child has not run when clone fails, so errno
// still tells why.
long start_child(int (*child)(void *), char *stack_top, int flags, Spawn *spawn, int *pidfd)
{
    *pidfd = -1;
    if (waitid_takes_pidfds()) {
        const long pid = clone(child, stack_top, flags | CLONE_PIDFD, spawn, pidfd);
        if (pid >= 0)
            return pid;
        // Kernels before 5.2, and a host with no descriptor to spare, get the wait by ID.
        if (errno != EINVAL && errno != EMFILE && errno != ENFILE)
            return -errno;
        *pidfd = -1;
    }
    const long pid = clone(child, stack_top, flags, spawn);
    return pid >= 0 ? pid : -errno;
}

// Waits until a child of ours is gone; its exit code, or -1 when it did not exit by itself or a
// host thread that waits for every child took its status first. After such a thread has reaped
// it, its process ID may be reused at once by a new child of the host, which a wait by ID would
// take from the host: the wait goes through the pidfd, which names this child alone, wherever
// there is one. From here on errno is shared with the children, so only the results decide.
// Every signal is blocked in this thread: no wait is interrupted.
int wait_for_child(long pid, int pidfd, int options)
{
    if (pidfd >= 0) {
        siginfo_t info{};
        const bool waited = syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED | options, nullptr) == 0;
        if (waited || syscall(SYS_fcntl, pidfd, F_GETFD) >= 0) {
            // Waited for, or reaped by the host already.
            syscall(SYS_close, pidfd);
            return waited && info.si_code == CLD_EXITED ? info.si_status : -1;
        }
        // The host closed a descriptor that was not its own: only the wait by ID is left.
    }
    int status = 0;
    if (syscall(SYS_wait4, pid, &status, options, nullptr) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Starts the helper as a child of the calling process and waits for it: its exit code, or -1.
// Without CLONE_VFORK: the caller goes straight to waiting, touching nothing that the child
// uses, and is woken once, when the helper is done, instead of also at its exec.
int start_and_wait(Spawn *spawn)
{
    int pidfd;
    const long pid = start_child(start_helper, spawn->helper_stack_top, CLONE_VM | SIGCHLD, spawn, &pidfd);
    if (pid < 0) {
        spawn->exec_errno = static_cast<int>(-pid);
        return -1;
    }
    return wait_for_child(pid, pidfd, 0);
}

// The helper's parent where the host could see the helper. An exec makes any process's exit
// signal SIGCHLD again, so the helper cannot be the host's child without showing up in the
// host's own child handling (or being reaped away when the host ignores SIGCHLD). This
// supervisor never execs: it exits without a signal, and only the library waits for it. The
// host's handlers stay in it, never run: its signals stay blocked until it exits.
int supervise_helper(void *arg)
{
    Spawn *spawn = static_cast<Spawn *>(arg);
    set_default_action(SIGCHLD);  // ignored, the helper would be reaped before we could wait
    spawn->exit_code = start_and_wait(spawn);
    syscall(SYS_exit, 0);
    return 0;
}

// Starts the supervisor and waits until it is gone; 0, or the errno when it could not be started.
// It shares the host's descriptor table (a copy would hold the socket open until the supervisor
// is gone) and its filesystem information. A host thread that waits for every child (__WALL) may
// reap the supervisor first, which leaves nothing to wait for here, and only once the supervisor
// has exited, the helper's exit code recorded.
int start_supervisor_and_wait(Spawn *spawn, char *stack_top)
{
    int pidfd;
    const long pid = start_child(supervise_helper, stack_top, CLONE_VM | CLONE_FILES | CLONE_FS, spawn, &pidfd);
    if (pid < 0)
        return static_cast<int>(-pid);
    (void)wait_for_child(pid, pidfd, __WALL);
    return 0;
}

// True when no one but this thread can see a child of the process or its SIGCHLD, so that the
// helper can be its direct child: no other thread that could wait for it, and SIGCHLD at its
// default action (so discarded), not ignored (the child would be reaped by the kernel), not
// blocked (a signalfd or sigwait could take it). A thread made by clone itself escapes the C
// library's count; what it takes, the caller makes up for
// by asking the socket.
bool host_sees_no_child(const sigset_t &mask)
{
#if __has_include(<sys/single_threaded.h>)
    if (__libc_single_threaded == 0 || sigismember(&mask, SIGCHLD))
        return false;
    struct sigaction action {};
    return sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
           (action.sa_flags & SA_NOCLDWAIT) == 0;
#else
    (void)mask;
    return false;
#endif
}

}  // namespace

int run_helper(char *const argv[], int fd)
{
    Spawn spawn;
    spawn.path = argv[0];
    spawn.argv = argv;
    spawn.socket_fd = fd;
    spawn.exec_errno = 0;
    spawn.exit_code = -1;

    // Signals are blocked first and let through last, once everything else is as the host had
    // it: a host handler may leave bind by siglongjmp, and must find its cancellation state and
    // no stack of ours taken. Meanwhile no host handler can see the helper, and CLONE_VM copies
    // nothing of the host's address space, however large; the children keep signals blocked
    // until their dispositions are reset.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    // A cancellation that is pending or comes meanwhile acts at the host's next cancellation
    // point, as without the library, never half-way through a spawn.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    if (char *const stacks = take_stacks()) {
        spawn.helper_stack_top = stacks + STACKS_SIZE;
        if (host_sees_no_child(saved)) {
            spawn.exit_code = start_and_wait(&spawn);
        } else {
            const int error = start_supervisor_and_wait(&spawn, stacks + GUARD + CHILD_STACK);
            if (error != 0)
                spawn.exec_errno = error;
        }
        give_back_stacks(stacks);
    } else {
        spawn.exec_errno = ENOMEM;
    }
    // With asynchronous cancellation (under which POSIX allows no bind) a pending one acts
    // right here, still with signals blocked.
    pthread_setcancelstate(cancel_state, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return spawn.exec_errno != 0 ? -1 : spawn.exit_code;
}
