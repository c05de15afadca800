#include "spawn.h"

#include "helper_call.h"
#include "helper_start.h"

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
    HelperStart start;
    int exit_code;  // the helper's, or -1 when it did not exit by itself or its status was taken
    char *helper_stack_top;
};

// The children's stacks, each with a guard page below it, mapped apart from the calling
// thread's own stack, which may be small in a program that we do not know. One mapping holds
// both. Mappings are kept for the next binds, as many as binds have run at once (up to
// SPARE_STACKS): a mapping made and unmapped for each bind would cost every thread of a
// busy host a flush of its address translations.
constexpr size_t CHILD_STACK = 16384;
constexpr size_t GUARD = 4096;
constexpr size_t STACKS_SIZE = 2 * (GUARD + CHILD_STACK);
constexpr int SPARE_STACKS = 32;
std::atomic<char *> spare_stacks[SPARE_STACKS];

char *take_stacks()
{
    for (std::atomic<char *> &spare : spare_stacks)
        if (spare.load(std::memory_order_relaxed) != nullptr)
            if (char *stacks = spare.exchange(nullptr, std::memory_order_acquire))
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
    for (std::atomic<char *> &spare : spare_stacks) {
        char *none = nullptr;
        if (spare.compare_exchange_strong(none, stacks, std::memory_order_release))
            return;
    }
    munmap(stacks, STACKS_SIZE);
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

// Waits until a child of ours is gone; its exit code, or -1 when it did not exit by itself or a
// host thread that waits for every child took its status first. After such a thread has reaped
// it, its process ID may be reused at once by a new child of the host, which a wait by ID would
// take from the host: the wait goes through the pidfd, which names this child alone, wherever
// there is one. Only raw calls: errno is shared with the children, and a shield runs this on
// the host thread's TLS. Every signal is blocked in this thread: no wait is interrupted.
int wait_for_child(const HelperProcess &child, int options)
{
    if (child.pidfd >= 0) {
        siginfo_t info{};
        const bool waited = helper_raw_call(SYS_waitid, P_PIDFD, child.pidfd, reinterpret_cast<long>(&info),
                                            WEXITED | options, 0) == 0;
        if (waited || helper_raw_call(SYS_fcntl, child.pidfd, F_GETFD) >= 0) {
            // Waited for, or reaped by the host already.
            helper_raw_call(SYS_close, child.pidfd);
            return waited ? helper_exit_status(info) : -1;
        }
        // The host closed a descriptor that was not its own: only the wait by ID is left.
    }
    int status = 0;
    if (helper_raw_call(SYS_wait4, child.pid, reinterpret_cast<long>(&status), options, 0) != child.pid)
        return -1;
    return helper_exit_status_of(status);
}

// Starts the helper as a child of the calling process and waits for it: its exit code, or -1.
// The caller goes straight to waiting, touching nothing that the child uses, and is woken once,
// when the helper is done, instead of also at its exec.
int start_and_wait(Spawn *spawn)
{
    HelperProcess child;
    const int error = start_helper_process(&spawn->start, spawn->helper_stack_top, SIGCHLD, waitid_takes_pidfds(),
                                           &child);
    if (error != 0) {
        spawn->start.exec_errno = error;
        return -1;
    }
    return wait_for_child(child, 0);
}

// The helper's parent where the host could see the helper: the shield. An exec makes any
// process's exit signal SIGCHLD again, so the helper cannot be the host's child without showing
// up in the host's own child handling (or being reaped away when the host ignores SIGCHLD),
// however it was made. The shield never execs: it exits without a signal, and only the library
// waits for it. The host's handlers stay in it, never run: its signals stay blocked until it
// exits.
int shield_helper(void *arg)
{
    Spawn *spawn = static_cast<Spawn *>(arg);
    // Ignored, the helper would be reaped before we could wait; a handler never runs here.
    const struct {
        unsigned long handler, flags, restorer, mask;
    } preset{0, 0, 0, 0};  // SIG_DFL, the kernel's own record
    helper_raw_call(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(&preset), 0, HELPER_KERNEL_SIGSET_SIZE);
    spawn->exit_code = start_and_wait(spawn);
    for (;;)
        helper_raw_call(SYS_exit, 0);
}

// The binding thread kept to the processor it runs on while it starts the shield, so that the
// shield and then the helper, which inherit that affinity, run there too: each in turn while
// the one before waits, and each wait ends on this processor, where the one that ends it is
// running. Left to itself, the scheduler starts a new process on an idle processor, moves the
// helper to another at its exec, and wakes each waiter where it is idle; waking an idle
// processor is what a bind costs most in a virtual machine. From a host with a second thread a
// bind measured 1.4-1.8 times the floor that way, and 1.7 times with only the shield kept here
// (the helper, given the host's processors back before its exec, moved); 0.95-1.04 times with
// both kept here. The helper keeps to this one processor for its short run: given back its
// processors after its exec it would be a set-user-ID process, whose affinity its starter may
// not change, and giving them back before would move it. The thread itself has its own
// processors back as soon as the shield is started.
struct KeptProcessor {
    cpu_set_t before;  // the thread's processors
    cpu_set_t here;    // the one it runs on, alone
    bool kept = false;
};

void keep_to_this_processor(KeptProcessor *kept)
{
    CPU_ZERO(&kept->before);
    CPU_ZERO(&kept->here);
    unsigned cpu = 0;
    if (helper_raw_call(SYS_sched_getaffinity, 0, sizeof kept->before, reinterpret_cast<long>(&kept->before)) <= 0 ||
        helper_raw_call(SYS_getcpu, reinterpret_cast<long>(&cpu), 0, 0) != 0 || cpu >= CPU_SETSIZE)
        return;  // more processors than a cpu_set_t holds: everything runs where it may
    CPU_SET(cpu, &kept->here);
    kept->kept = helper_raw_call(SYS_sched_setaffinity, 0, sizeof kept->here, reinterpret_cast<long>(&kept->here)) == 0;
}

// The thread's processors back, unless someone else set them meanwhile (another thread of the
// host, or the administrator): theirs stay. Only raw calls: a shield may be running on this
// thread's TLS.
void give_back_processors(const KeptProcessor &kept)
{
    if (!kept.kept)
        return;
    cpu_set_t now;
    CPU_ZERO(&now);
    if (helper_raw_call(SYS_sched_getaffinity, 0, sizeof now, reinterpret_cast<long>(&now)) > 0 &&
        CPU_EQUAL(&now, &kept.here))
        helper_raw_call(SYS_sched_setaffinity, 0, sizeof kept.before, reinterpret_cast<long>(&kept.before));
}

// Starts the shield and waits until it is gone; 0, or the errno when it could not be started.
// It shares the host's descriptor table (a copy would hold the socket open until the shield is
// gone) and its filesystem information. A host thread that waits for every child (__WALL) may
// reap the shield first, which leaves nothing to wait for here, and only once the shield has
// exited, the helper's exit code recorded.
int start_shield_and_wait(Spawn *spawn, char *stack_top)
{
    HelperProcess shield;
    int pidfd = -1;
    int error = 0;
    const int flags = CLONE_VM | CLONE_FILES | CLONE_FS;  // exit signal 0: no SIGCHLD
    KeptProcessor kept;
    keep_to_this_processor(&kept);
    if (waitid_takes_pidfds()) {
        shield.pid = clone(shield_helper, stack_top, flags | CLONE_PIDFD, spawn, &pidfd);
        // Kernels before 5.2, and a host with no descriptor to spare, get the wait by ID.
        if (shield.pid < 0 && errno != EINVAL && errno != EMFILE && errno != ENFILE)
            error = errno;
        shield.pidfd = shield.pid >= 0 ? pidfd : -1;
    }
    if (shield.pid < 0 && error == 0) {
        shield.pid = clone(shield_helper, stack_top, flags, spawn);
        if (shield.pid < 0)
            error = errno;
    }
    give_back_processors(kept);
    if (error != 0)
        return error;
    (void)wait_for_child(shield, __WALL);
    return 0;
}

// True when no one but this thread can see a child of the process or its SIGCHLD, so that the
// helper can be its direct child: no other thread that could wait for it, and SIGCHLD at its
// default action (so discarded), not ignored (the child would be reaped by the kernel), not
// blocked (a signalfd or sigwait could take it). A thread made by clone itself escapes the C
// library's count; what it takes, the caller makes up for by asking the socket.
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
    spawn.start.path = argv[0];
    spawn.start.argv = argv;
    spawn.start.socket_fd = fd;
    spawn.start.output_fd = helper_output_for(1, fd);
    spawn.start.error_fd = helper_output_for(2, fd);
    spawn.exit_code = -1;

    // Signals are blocked first and let through last, once everything else is as the host had
    // it: a host handler may leave bind by siglongjmp, and must find its cancellation state and
    // no stack of ours taken. Meanwhile no host handler can see the helper, and CLONE_VM copies
    // nothing of the host's address space, however large; the children and the helper keep
    // every signal blocked.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    // A cancellation that is pending or comes meanwhile acts at the host's next cancellation
    // point, as without the library, never half-way through a spawn.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    (void)waitid_takes_pidfds();  // known before any child of ours shares this thread's errno
    int error = 0;
    if (char *const stacks = take_stacks()) {
        spawn.helper_stack_top = stacks + STACKS_SIZE;
        if (host_sees_no_child(saved))
            spawn.exit_code = start_and_wait(&spawn);
        else
            error = start_shield_and_wait(&spawn, stacks + GUARD + CHILD_STACK);
        give_back_stacks(stacks);
    } else {
        error = ENOMEM;
    }
    // With asynchronous cancellation (under which POSIX allows no bind) a pending one acts
    // right here, still with signals blocked.
    pthread_setcancelstate(cancel_state, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return error != 0 || spawn.start.exec_errno != 0 ? -1 : spawn.exit_code;
}
