#include "answer.h"

#include "helper_call.h"
#include "helper_status.h"
#include "report.h"
#include "target.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// The system calls of a helper's child, made without the C library: the child shares the
// supervisor's memory, its thread's errno among it, which the supervisor may be reading. Each
// returns minus the errno on failure.
#if defined(__x86_64__)
#define VAVUDAZUVAR_RAW_CALLS 1
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
#define VAVUDAZUVAR_RAW_CALLS 1
long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#endif

// What a helper's child needs until its exec, kept in a place of its own for each helper in
// flight: the child runs on its stack and reads its command while the supervisor goes on.
struct HelperPlace {
    alignas(16) char stack[16384];
    HelperCommand command;
    int socket;
    int error_fd;
    const sigset_t *ignored;  // inherited as ignored: the helper gets them back to default
    bool taken;
};
HelperPlace places[MAX_HELPERS];

// The kernel's struct sigaction, for the default action: no handler, so no restorer.
struct KernelSigaction {
    unsigned long handler, flags, restorer, mask;
};

int run_helper_child(void *arg)
{
    const HelperPlace &h = *static_cast<const HelperPlace *>(arg);
#ifdef VAVUDAZUVAR_RAW_CALLS
    // The supervisor's own descriptors 0 to 2 are /dev/null, so none of these is overwritten
    // before it is copied, and the helper's standard output, and its standard error where the
    // program has none, are /dev/null already.
    if (raw(SYS_dup3, h.socket, 0, 0) < 0 || (h.error_fd >= 0 && raw(SYS_dup3, h.error_fd, 2, 0) < 0))
        raw(SYS_exit_group, HELPER_NOT_STARTED);
    raw(SYS_close_range, 3, ~0u, 0);
    const KernelSigaction preset{0, 0, 0, 0};  // SIG_DFL
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(h.ignored, sig) == 1)
            raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&preset), 0, sizeof preset.mask);
    const unsigned long none = 0;
    raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    char *empty_environment[] = {nullptr};
    raw(SYS_execve, reinterpret_cast<long>(h.command.argv[0]), reinterpret_cast<long>(h.command.argv),
        reinterpret_cast<long>(empty_environment));
    raw(SYS_exit_group, HELPER_NOT_STARTED);
#else
    // Elsewhere the supervisor waits for the exec (CLONE_VFORK), so errno is the child's alone.
    if (dup2(h.socket, 0) < 0 || (h.error_fd >= 0 && dup2(h.error_fd, 2) < 0))
        _exit(HELPER_NOT_STARTED);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    struct sigaction preset {};
    preset.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(h.ignored, sig) == 1)
            sigaction(sig, &preset, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char *empty_environment[] = {nullptr};
    execve(h.command.argv[0], h.command.argv, empty_environment);
#endif
    _exit(HELPER_NOT_STARTED);
}

bool same_file(int one, int other)
{
    struct stat a {};
    struct stat b {};
    return fstat(one, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The supervisor serves every bind of the tree: a line must never make it wait for whoever
// reads the program's standard error (a stalled pipe, a full socket buffer). A pipe is written
// through a description of its own, so that O_NONBLOCK does not reach the program's; a line that
// does not fit is dropped. SIGPIPE is blocked in the supervisor, so a reader that left only
// fails the write.
void write_without_waiting(int fd, const char *line, unsigned long length)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        (void)!send(fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    if (!S_ISFIFO(st.st_mode)) {
        (void)!write(fd, line, length);
        return;
    }
    char path[40];
    (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const Descriptor pipe(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (pipe) {
        (void)!write(pipe.get(), line, length);
        return;
    }
    // ENXIO: no reader is left. A pipe made by another user (the program's caller) cannot be
    // opened again: then the line goes only where it fits now, which a line shorter than
    // PIPE_BUF does at once and whole.
    const bool reader_left = errno == ENXIO;
    int unread = 0;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (!reader_left && size > 0 && ioctl(fd, FIONREAD, &unread) == 0 && length < PIPE_BUF &&
        static_cast<unsigned long>(size - unread) >= length)
        (void)!write(fd, line, length);
}

// The library's --verbose line, written where the program writes its own errors.
void report(int error_fd, const BindAddress &request, const char *path, int status)
{
    if (error_fd < 0)
        return;
    char line[800];
    const unsigned long length = format_bind_line(line, sizeof line, request, path, status);
    write_without_waiting(error_fd, line, length);
}

}  // namespace

Outcome decide(const Settings &s, const seccomp_notif &n, const Decoded &d, Job *job)
{
    if (d.kind == Decoded::GONE)
        return {Outcome::DROP, 0};
    if (d.kind != Decoded::PRIVILEGED)
        return {Outcome::CONTINUE, 0};
    TargetIds ids;
    Descriptor target = open_target(static_cast<pid_t>(n.pid), &ids);
    // The address, the IDs and the descriptor belong to the target only if it still waits: then
    // it has not died since the notification came, and its thread ID is nobody else's.
    if (!still_waiting(s.listener, n.id))
        return {Outcome::DROP, 0};
    if (!target)
        return {Outcome::CONTINUE, 0};
    // Only for the supervisor's own user: a target that changed its IDs gets the kernel's answer.
    if (ids.uid_real != static_cast<long>(s.uid) || ids.uid_effective != static_cast<long>(s.uid) ||
        ids.gid_real != static_cast<long>(s.gid) || ids.gid_effective != static_cast<long>(s.gid))
        return {Outcome::CONTINUE, 0};
    Descriptor socket = copy_descriptor(target, d.fd);
    if (!socket)
        return {Outcome::CONTINUE, 0};
    // Root, a capability or a lowered ip_unprivileged_port_start lets the kernel grant it.
    if (bind(socket.get(), reinterpret_cast<const sockaddr *>(&d.request.address), d.request.length) == 0)
        return {Outcome::RESULT, 0};
    if (errno != EACCES)
        return {Outcome::RESULT, -errno};
    job->id = n.id;
    job->request = d.request;
    job->socket = std::move(socket);
    job->error = copy_descriptor(target, 2);
    // A program that closed its standard error may be binding the very socket it got as 2: then
    // neither the helper's diagnostics nor the report line may be written into it.
    if (job->error && same_file(job->error.get(), job->socket.get()))
        job->error.reset();
    return {Outcome::HELPER, 0};
}

bool start_helper(const Settings &s, Job *job)
{
    int free = 0;
    while (free < MAX_HELPERS && places[free].taken)
        ++free;
    if (free == MAX_HELPERS)
        return false;  // cannot be: no more jobs run than there are places
    HelperPlace &h = places[free];
    form_helper_command(job->request, &h.command);
    h.socket = job->socket.get();
    h.error_fd = job->error.get();
    h.ignored = &s.ignored;
    // CLONE_VM without CLONE_VFORK: nothing is copied, and the supervisor is back at its work at
    // once rather than when the set-user-ID exec is done (1-3 ms on a busy machine, with every
    // other bind waiting).
#ifdef VAVUDAZUVAR_RAW_CALLS
    constexpr int FLAGS = CLONE_VM | SIGCHLD;
#else
    constexpr int FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif
    const pid_t pid = clone(run_helper_child, h.stack + sizeof h.stack, FLAGS, &h);
    if (pid < 0)
        return false;
    h.taken = true;
    job->helper = pid;
    job->place = free;
    return true;
}

int finish(const Settings &s, Job *job, int status)
{
    if (status == HELPER_NOT_STARTED)
        status = -1;
    job->socket.reset();  // before the answer: the target may close or reuse its descriptor then
    job->helper = -1;
    if (job->place >= 0)
        places[job->place].taken = false;  // its child has ended: it runs on that stack no more
    job->place = -1;
    const char *path = helper_path(job->request.family);
    if (is_reported(s.report, status))
        report(job->error.get(), job->request, path, status);
    job->error.reset();
    if (status == 0)
        return 0;
    return -(status < 0 ? EACCES : errno_for_helper_status(status));
}

void answer(const Settings &s, uint64_t id, Outcome outcome)
{
    if (outcome.kind == Outcome::DROP || outcome.kind == Outcome::HELPER)
        return;
    alignas(8) unsigned char out[1024] = {};
    seccomp_notif_resp &response = *reinterpret_cast<seccomp_notif_resp *>(out);
    response.id = id;
    if (outcome.kind == Outcome::CONTINUE)
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
        response.error = outcome.result;
    (void)ioctl(s.listener, SECCOMP_IOCTL_NOTIF_SEND, out);  // ENOENT: killed while it waited
}
