#include "supervisor.h"

#include "helper_arguments.h"
#include "helper_status.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1UL
#endif
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace {

// The architectures whose bind the filter knows. On x86-64 the 32-bit programs come in by two
// doors: their own bind and the older socketcall multiplexer.
#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr uint32_t NATIVE_BIND = 49;
constexpr uint32_t X32_BIND = 0x40000000u | 49;
constexpr bool HAS_COMPAT = true;
constexpr uint32_t COMPAT_ARCH = AUDIT_ARCH_I386;
constexpr uint32_t COMPAT_BIND = 361;
constexpr uint32_t COMPAT_SOCKETCALL = 102;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr uint32_t NATIVE_BIND = 200;
constexpr uint32_t X32_BIND = 200;
constexpr bool HAS_COMPAT = false;
constexpr uint32_t COMPAT_ARCH = 0, COMPAT_BIND = 0, COMPAT_SOCKETCALL = 0;
#elif defined(__i386__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_I386;
constexpr uint32_t NATIVE_BIND = 361;
constexpr uint32_t X32_BIND = 361;
constexpr bool HAS_COMPAT = true;  // socketcall, same architecture
constexpr uint32_t COMPAT_ARCH = AUDIT_ARCH_I386;
constexpr uint32_t COMPAT_BIND = 361;
constexpr uint32_t COMPAT_SOCKETCALL = 102;
#else
#define VAVUDAZUVAR_NO_FILTER 1
constexpr uint32_t NATIVE_ARCH = 0, NATIVE_BIND = 0, X32_BIND = 0;
constexpr bool HAS_COMPAT = false;
constexpr uint32_t COMPAT_ARCH = 0, COMPAT_BIND = 0, COMPAT_SOCKETCALL = 0;
#endif

constexpr uint32_t ARG0_LOW = offsetof(seccomp_data, args);  // little-endian: the low half first

constexpr int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};

long sys_seccomp(unsigned operation, unsigned flags, void *args)
{
    return syscall(SYS_seccomp, operation, flags, args);
}
int sys_pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int sys_pidfd_getfd(int pidfd, int fd) { return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0)); }
void send_signal(int pidfd, int sig) { (void)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// True when this process has a privilege that binds privileged ports by itself.
bool privileged()
{
    if (getuid() == 0 || geteuid() == 0)
        return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;  // unknown: as if privileged, so that nothing is lent
    const uint32_t bit = 1u << CAP_NET_BIND_SERVICE;
    return ((data[0].effective | data[0].permitted) & bit) != 0;
}

// ---- The filter ------------------------------------------------------------------------------

constexpr sock_filter stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) { return {code, yes, no, k}; }

constexpr uint16_t LOAD = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t IF_EQUAL = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t RETURN = BPF_RET | BPF_K;

// Notifies bind (and, for 32-bit programs, socketcall's SYS_BIND); lets everything else through.
const sock_filter FILTER[] = {
    stmt(LOAD, offsetof(seccomp_data, arch)),
    jump(IF_EQUAL, NATIVE_ARCH, 0, 4),
    stmt(LOAD, offsetof(seccomp_data, nr)),
    jump(IF_EQUAL, NATIVE_BIND, 8, 0),
    jump(IF_EQUAL, X32_BIND, 7, 0),
    stmt(RETURN, SECCOMP_RET_ALLOW),
    jump(IF_EQUAL, HAS_COMPAT ? COMPAT_ARCH : NATIVE_ARCH, 0, 6),
    stmt(LOAD, offsetof(seccomp_data, nr)),
    jump(IF_EQUAL, COMPAT_BIND, 3, 0),
    jump(IF_EQUAL, COMPAT_SOCKETCALL, 0, 3),
    stmt(LOAD, ARG0_LOW),
    jump(IF_EQUAL, SYS_BIND, 0, 1),
    stmt(RETURN, SECCOMP_RET_USER_NOTIF),
    stmt(RETURN, SECCOMP_RET_ALLOW),
};

// ---- The child -------------------------------------------------------------------------------

// Shared with the child, which runs in this address space until it execs.
struct Start {
    const char *path;
    char *const *argv;
    sigset_t program_mask;
    bool ignore_children;  // brindlet was started with SIGCHLD ignored, and so is the program
    pid_t supervisor;
    int listener;      // the notification descriptor, in the shared descriptor table
    int setup_errno;   // the filter could not be installed
    int exec_errno;    // the program could not be executed
};

alignas(16) char child_stack[65536];

int start_program(void *arg)
{
    Start *start = static_cast<Start *>(arg);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start->supervisor) {
        start->setup_errno = errno != 0 ? errno : ESRCH;
        _exit(127);
    }
    sock_fprog program{static_cast<unsigned short>(sizeof FILTER / sizeof FILTER[0]),
                       const_cast<sock_filter *>(FILTER)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        start->setup_errno = errno;
        _exit(127);
    }
    const long listener = sys_seccomp(SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                                      &program);
    if (listener < 0) {
        start->setup_errno = errno;
        _exit(127);
    }
    start->listener = static_cast<int>(listener);
    if (start->ignore_children) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, nullptr);
    }
    sigprocmask(SIG_SETMASK, &start->program_mask, nullptr);
    // The exec gives the program a descriptor table of its own, without the listener, which is
    // close-on-exec; the supervisor keeps it in the table that it shared until then.
    execv(start->path, start->argv);
    start->exec_errno = errno;
    _exit(127);
}

// ---- One notification ------------------------------------------------------------------------

struct Supervisor {
    int listener = -1;
    bool verbose = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int null_fd = -1;
    sigset_t ignored{};  // the signals that brindlet was started with ignored
    seccomp_notif_sizes sizes{};
};

// Still waiting in the same system call: what was read about it belongs to it.
bool still_waiting(const Supervisor &s, uint64_t id)
{
    return ioctl(s.listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

bool read_target(pid_t tid, uint64_t address, void *into, size_t length)
{
    iovec local{into, length};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the target's memory, only passed on
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), length};
    return process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// What decides whether the supervisor may act for the thread: its IDs, and its process.
struct TargetIds {
    pid_t tgid = -1;
    long uid_real = -1, uid_effective = -1, gid_real = -1, gid_effective = -1;
};

// The IDs as the thread's pidfd tells them (PIDFD_GET_INFO, Linux 6.13): the same fields as
// /proc/TID/status, for a small part of the cost, and bound to the descriptor rather than to an ID.
struct PidfdInfo {
    uint64_t mask, cgroupid;
    uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid, spare;
};
static_assert(sizeof(PidfdInfo) == 64, "the first version of struct pidfd_info");
constexpr uint64_t PIDFD_INFO_CREDS_FLAG = 2;

bool ids_from_pidfd(int pidfd, TargetIds *ids)
{
    PidfdInfo info{};
    info.mask = PIDFD_INFO_CREDS_FLAG;
    if (ioctl(pidfd, _IOWR(0xFF, 11, PidfdInfo), &info) != 0 || (info.mask & PIDFD_INFO_CREDS_FLAG) == 0)
        return false;
    ids->tgid = static_cast<pid_t>(info.tgid);
    ids->uid_real = info.ruid;
    ids->uid_effective = info.euid;
    ids->gid_real = info.rgid;
    ids->gid_effective = info.egid;
    return true;
}

// The same from /proc/TID/status, where the kernel is older.
bool read_ids(pid_t tid, TargetIds *ids)
{
    char path[48];
    (void)snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *tgid = strstr(text, "\nTgid:\t");
    const char *uid = strstr(text, "\nUid:\t");
    const char *gid = strstr(text, "\nGid:\t");
    if (tgid == nullptr || uid == nullptr || gid == nullptr)
        return false;
    ids->tgid = static_cast<pid_t>(strtol(tgid + 7, nullptr, 10));
    char *end = nullptr;
    ids->uid_real = strtol(uid + 6, &end, 10);
    ids->uid_effective = strtol(end, nullptr, 10);
    ids->gid_real = strtol(gid + 6, &end, 10);
    ids->gid_effective = strtol(end, nullptr, 10);
    return true;
}

// A descriptor for the waiting thread itself, and its IDs; -1 when either cannot be had.
// Kernels before 6.9 open only whole processes: then the thread's process, by its thread group
// ID from /proc/TID/status.
int open_target(pid_t tid, TargetIds *ids)
{
    int pidfd = sys_pidfd_open(tid, PIDFD_THREAD);
    if (pidfd >= 0 && ids_from_pidfd(pidfd, ids))
        return pidfd;
    const bool thread_refused = pidfd < 0 && errno == EINVAL;
    if (!read_ids(tid, ids)) {
        if (pidfd >= 0)
            close(pidfd);
        return -1;
    }
    if (pidfd < 0 && thread_refused) {
        pidfd = sys_pidfd_open(tid, 0);
        if (pidfd < 0 && errno == ENOENT && ids->tgid > 0)
            pidfd = sys_pidfd_open(ids->tgid, 0);
    }
    return pidfd;
}

// A privileged bind as the helpers take it: the address in the form that bind was given.
struct Request {
    union {
        sockaddr_in four;
        sockaddr_in6 six;
    } address;
    socklen_t length;
    int family;
    unsigned port;
};

// What the helper's process needs, prepared by the supervisor: until its exec the child shares
// the supervisor's memory and makes only async-signal-safe calls.
struct HelperStart {
    const char *path;
    char *const *argv;
    int socket;
    int error_fd;
    const sigset_t *ignored;  // inherited as ignored: the helper gets them back to default
    int failed;               // set by the child when the helper could not be started
};

alignas(16) char helper_stack[16384];

int start_helper(void *arg)
{
    HelperStart *h = static_cast<HelperStart *>(arg);
    // The supervisor's own descriptors 0 to 2 are /dev/null, so none of these is overwritten
    // before it is copied, and the helper's standard output, and its standard error where the
    // program has none, are /dev/null already.
    if (dup2(h->socket, 0) < 0 || (h->error_fd >= 0 && dup2(h->error_fd, 2) < 0)) {
        h->failed = 1;
        _exit(127);
    }
    syscall(SYS_close_range, 3u, ~0u, 0u);
    struct sigaction preset {};
    preset.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(h->ignored, sig) == 1)
            sigaction(sig, &preset, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char *empty_environment[] = {nullptr};
    execve(h->path, h->argv, empty_environment);
    h->failed = 1;
    _exit(127);
}

// Runs the helper on `socket` and returns its status, or -1 when it could not be run. The
// helper's diagnostics go where the program's own would. CLONE_VM with CLONE_VFORK: nothing
// is copied, and the supervisor has no other work while the helper runs. Measured here, a
// supervisor that went straight to waiting instead, to be woken once rather than also at the
// exec, made a privileged bind 3-5% slower.
int run_helper(const Supervisor &s, const char *path, int socket, int error_fd, char *const argv[])
{
    if (s.null_fd < 0)
        return -1;
    HelperStart h{path, argv, socket, error_fd, &s.ignored, 0};
    const pid_t pid = clone(start_helper, helper_stack + sizeof helper_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &h);
    if (pid < 0)
        return -1;
    const int status = wait_for_exit(pid);
    return h.failed == 0 ? status : -1;
}

// The library's --verbose line, written where the program writes its own errors.
void report(int error_fd, const Request &request, const char *path, int status)
{
    if (error_fd < 0)
        return;
    char address[INET6_ADDRSTRLEN + 2] = "?";
    if (request.family == AF_INET) {
        (void)inet_ntop(AF_INET, &request.address.four.sin_addr, address, sizeof address);
    } else {
        char text[INET6_ADDRSTRLEN] = "";
        (void)inet_ntop(AF_INET6, &request.address.six.sin6_addr, text, sizeof text);  // cannot fail for AF_INET6
        (void)snprintf(address, sizeof address, "[%s]", text);
    }
    char line[800];
    const unsigned long length = format_verbose_line(line, sizeof line, address, request.port, path, status);
    (void)!write(error_fd, line, length);
}

// The answer for a privileged bind of the target's socket, as bind would return it.
int bind_for_target(const Supervisor &s, int pidfd, int socket, const Request &request)
{
    // Root, a capability or a lowered ip_unprivileged_port_start lets the kernel grant it.
    if (bind(socket, reinterpret_cast<const sockaddr *>(&request.address), request.length) == 0)
        return 0;
    if (errno != EACCES)
        return -errno;
    char address[ADDRESS6_SIZE], port[HEX32_SIZE], scope[HEX32_SIZE];
    const char *path = helper_path(request.family);
    char *argv[5] = {const_cast<char *>(path), address, port, nullptr, nullptr};
    if (request.family == AF_INET) {
        format_hex(request.address.four.sin_addr.s_addr, address);
        format_hex(request.address.four.sin_port, port);
    } else {
        format_address6(request.address.six.sin6_addr.s6_addr, address);
        format_hex(request.address.six.sin6_port, port);
        format_hex(request.address.six.sin6_scope_id, scope);
        argv[3] = scope;
    }
    const int error_fd = sys_pidfd_getfd(pidfd, 2);
    const int status = run_helper(s, path, socket, error_fd, argv);
    if (s.verbose)
        report(error_fd, request, path, status);
    if (error_fd >= 0)
        close(error_fd);
    if (status == 0)
        return 0;
    return -(status < 0 ? EACCES : errno_for_helper_status(status));
}

// The bind's descriptor, address and length, from the registers or, for socketcall, from the
// argument block in the target's memory. False for a call that is no bind.
bool bind_arguments(const Supervisor &s, const seccomp_notif &n, int *fd, uint64_t *address, uint64_t *length)
{
    const uint32_t arch = n.data.arch;
    const uint32_t nr = static_cast<uint32_t>(n.data.nr);
    if (arch == NATIVE_ARCH && (nr == NATIVE_BIND || nr == X32_BIND)) {
        *fd = static_cast<int>(n.data.args[0]);
        *address = n.data.args[1];
        *length = static_cast<uint32_t>(n.data.args[2]);
        return true;
    }
    if (!HAS_COMPAT || arch != COMPAT_ARCH)
        return false;
    if (nr == COMPAT_BIND) {
        *fd = static_cast<int>(n.data.args[0]);
        *address = static_cast<uint32_t>(n.data.args[1]);
        *length = static_cast<uint32_t>(n.data.args[2]);
        return true;
    }
    uint32_t block[3];
    if (nr != COMPAT_SOCKETCALL || !read_target(static_cast<pid_t>(n.pid), static_cast<uint32_t>(n.data.args[1]),
                                                block, sizeof block))
        return false;
    if (!still_waiting(s, n.id))
        return false;
    *fd = static_cast<int>(block[0]);
    *address = block[1];
    *length = block[2];
    return true;
}

enum class Answer { CONTINUE, RESULT, DROP };

// Decides one notification; for RESULT, *result is 0 or minus the errno.
Answer decide(const Supervisor &s, const seccomp_notif &n, int *result)
{
    int fd = -1;
    uint64_t address = 0, length = 0;
    if (!bind_arguments(s, n, &fd, &address, &length) || address == 0)
        return Answer::CONTINUE;
    const pid_t tid = static_cast<pid_t>(n.pid);
    Request request{};
    const size_t wanted = length < sizeof request.address ? static_cast<size_t>(length) : sizeof request.address;
    if (wanted < sizeof(sockaddr_in) || !read_target(tid, address, &request.address, wanted))
        return Answer::CONTINUE;  // unreadable (not dumpable, a bad pointer): the kernel decides
    request.family = request.address.four.sin_family;
    if (request.family == AF_INET) {
        request.length = sizeof(sockaddr_in);
        request.port = ntohs(request.address.four.sin_port);
    } else if (request.family == AF_INET6 && wanted >= 24) {
        // 24 is the old sockaddr_in6 without a scope ID, which counts as 0.
        request.length = static_cast<socklen_t>(wanted);
        request.port = ntohs(request.address.six.sin6_port);
    } else {
        request.port = 0;
    }
    // What was read belongs to the target only if it still waits. For a privileged bind that is
    // checked once the thread's descriptor is open too: one check for both.
    if (request.port == 0 || request.port > LAST_PRIVILEGED_PORT)
        return still_waiting(s, n.id) ? Answer::CONTINUE : Answer::DROP;

    TargetIds ids;
    const int pidfd = open_target(tid, &ids);
    if (pidfd < 0)
        return still_waiting(s, n.id) ? Answer::CONTINUE : Answer::DROP;
    // The address, the IDs and the descriptor belong to the target only if it still waits: then
    // it has not died since the notification came, and its thread ID is nobody else's.
    if (!still_waiting(s, n.id)) {
        close(pidfd);
        return Answer::DROP;
    }
    // Only for the supervisor's own user: a target that changed its IDs gets the kernel's answer.
    if (ids.uid_real != static_cast<long>(s.uid) || ids.uid_effective != static_cast<long>(s.uid) ||
        ids.gid_real != static_cast<long>(s.gid) || ids.gid_effective != static_cast<long>(s.gid)) {
        close(pidfd);
        return Answer::CONTINUE;
    }
    const int socket = sys_pidfd_getfd(pidfd, fd);
    if (socket < 0) {
        close(pidfd);
        return Answer::CONTINUE;
    }
    *result = bind_for_target(s, pidfd, socket, request);
    close(socket);
    close(pidfd);
    return Answer::RESULT;
}

void handle_notification(const Supervisor &s)
{
    alignas(8) static unsigned char in[1024];
    alignas(8) static unsigned char out[1024];
    memset(in, 0, s.sizes.seccomp_notif);
    if (ioctl(s.listener, SECCOMP_IOCTL_NOTIF_RECV, in) != 0)
        return;  // ENOENT: the target died in the meantime
    const seccomp_notif &n = *reinterpret_cast<const seccomp_notif *>(in);
    int result = 0;
    const Answer answer = decide(s, n, &result);
    if (answer == Answer::DROP)
        return;
    memset(out, 0, s.sizes.seccomp_notif_resp);
    seccomp_notif_resp &response = *reinterpret_cast<seccomp_notif_resp *>(out);
    response.id = n.id;
    if (answer == Answer::CONTINUE)
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    else
        response.error = result;
    (void)ioctl(s.listener, SECCOMP_IOCTL_NOTIF_SEND, out);  // ENOENT: killed while it waited
}

// ---- The supervisor's life -------------------------------------------------------------------

int shell_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once no process uses the filter any more.
bool hung_up(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

// Serves the descendants that outlive the program, until the last of them is gone.
[[noreturn]] void serve_rest(const Supervisor &s)
{
    for (;;) {
        pollfd p{s.listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(0);
        }
        if ((p.revents & POLLIN) != 0)
            handle_notification(s);
        else if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            _exit(0);
    }
}

// Takes every orphan that has ended; true (with its status) when the program was among them.
bool reap_orphans(pid_t program, int *program_status)
{
    bool found = false;
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
        if (pid <= 0)
            return found;
        if (pid == program) {
            *program_status = status;
            found = true;
        }
    }
}

[[noreturn]] void supervise(Supervisor &s, pid_t program, int pidfd, int signals, const sigset_t &program_mask)
{
    bool program_done = false, listener_done = false;
    int program_status = 0;
    for (;;) {
        pollfd fds[3] = {{signals, POLLIN, 0},
                         {program_done ? -1 : pidfd, POLLIN, 0},
                         {listener_done ? -1 : s.listener, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            send_signal(pidfd, SIGKILL);
            _exit(127);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info[16];
            const ssize_t n = read(signals, info, sizeof info);
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
                const int sig = static_cast<int>(info[i].ssi_signo);
                if (sig == SIGCHLD) {
                    if (reap_orphans(program, &program_status))
                        program_done = true;
                } else if (!program_done && !(info[i].ssi_code == SI_KERNEL && getpgid(program) == getpgrp())) {
                    // The terminal signals the whole foreground group (SI_KERNEL): a program
                    // still in brindlet's group has had it already, and would get it twice.
                    send_signal(pidfd, sig);
                }
            }
        }
        if (!program_done && (fds[1].revents & POLLIN) != 0) {
            siginfo_t info{};
            const int waited = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
            if (waited == 0 && info.si_pid == program) {
                program_done = true;
                program_status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
            } else if (waited != 0 && errno == ECHILD) {
                program_done = true;  // reaped already, with its status recorded then
            }
        }
        if (!listener_done && (fds[2].revents & POLLIN) != 0)
            handle_notification(s);
        else if (!listener_done && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            listener_done = true;  // from now on only the program's end is awaited

        if (!program_done)
            continue;
        reap_orphans(program, &program_status);
        const int code = shell_status(program_status);
        if (listener_done || hung_up(s.listener))
            _exit(code);
        // Descendants outlive the program: a process of their own keeps answering their binds,
        // and the caller gets the program's status now, as without brindlet.
        if (fork() == 0) {
            close(pidfd);
            close(signals);
            sigset_t mask = program_mask;
            sigaddset(&mask, SIGPIPE);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            serve_rest(s);
        }
        _exit(code);
    }
}

}  // namespace

SupervisorFailure run_supervised(const char *path, char *const argv[], bool verbose)
{
#ifdef VAVUDAZUVAR_NO_FILTER
    return {SupervisorSetup::NOT_THIS_MACHINE, 0};
#endif
    if (privileged())
        return {SupervisorSetup::PRIVILEGED, 0};

    Supervisor s;
    s.verbose = verbose;
    s.uid = getuid();
    s.gid = getgid();
    sigemptyset(&s.ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&s.ignored, sig);
    }
    if (sys_seccomp(SECCOMP_GET_NOTIF_SIZES, 0, &s.sizes) != 0)
        return {errno == EINVAL ? SupervisorSetup::OLD_KERNEL : SupervisorSetup::SYSTEM_FAILURE, errno};
    if (s.sizes.seccomp_notif > 1024 || s.sizes.seccomp_notif_resp > 1024 ||
        s.sizes.seccomp_notif < sizeof(seccomp_notif) || s.sizes.seccomp_notif_resp < sizeof(seccomp_notif_resp))
        return {SupervisorSetup::OLD_KERNEL, 0};

    // The forwarded signals and SIGCHLD arrive through a descriptor, and SIGPIPE is kept from
    // ending the supervisor when a program's standard error goes away.
    sigset_t handled, program_mask;
    sigemptyset(&handled);
    for (const int sig : FORWARDED)
        sigaddset(&handled, sig);
    sigaddset(&handled, SIGCHLD);
    sigprocmask(SIG_BLOCK, nullptr, &program_mask);
    sigset_t blocked = handled;
    sigaddset(&blocked, SIGPIPE);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &program_mask, nullptr);
        return {SupervisorSetup::SYSTEM_FAILURE, error};
    }
    // Orphans of the tree become the supervisor's children, so they stay its descendants; they
    // and the program must stay to be waited for, whatever the caller did with SIGCHLD.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction children {};
    sigaction(SIGCHLD, nullptr, &children);
    const bool ignore_children = children.sa_handler == SIG_IGN || (children.sa_flags & SA_NOCLDWAIT) != 0;
    if (ignore_children) {
        struct sigaction preset {};
        preset.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &preset, nullptr);
    }

    static Start start;
    start.path = path;
    start.argv = argv;
    start.program_mask = program_mask;
    start.ignore_children = ignore_children;
    start.supervisor = getpid();
    start.listener = -1;
    start.setup_errno = 0;
    start.exec_errno = 0;
    int pidfd = -1;
    // CLONE_VM with CLONE_VFORK: nothing is copied and the supervisor sleeps until the exec.
    // CLONE_FILES: the listener that the child creates is the supervisor's too.
    const pid_t program = clone(start_program, child_stack + sizeof child_stack,
                                CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
    if (program < 0 || start.setup_errno != 0) {
        const int error = program < 0 ? errno : start.setup_errno;
        if (program > 0)
            waitpid(program, nullptr, 0);
        if (pidfd >= 0)
            close(pidfd);
        if (start.listener >= 0)
            close(start.listener);
        close(signals);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (ignore_children)
            sigaction(SIGCHLD, &children, nullptr);
        sigprocmask(SIG_SETMASK, &program_mask, nullptr);
        if (error == EBUSY)
            return {SupervisorSetup::BUSY, error};
        if (error == EINVAL)
            return {SupervisorSetup::OLD_KERNEL, error};
        return {SupervisorSetup::SYSTEM_FAILURE, error};
    }
    if (start.exec_errno != 0) {
        waitpid(program, nullptr, 0);
        const int error = start.exec_errno;
        if (error == ENOENT)
            (void)fprintf(stderr, "brindlet: %s: command not found\n", argv[0]);
        else
            (void)fprintf(stderr, "brindlet: %s: %s\n", argv[0], strerror(error));
        _exit(error == EACCES || error == ENOEXEC || error == EISDIR ? 126 : 127);
    }
    s.listener = start.listener;
    (void)ioctl(s.listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);

    // The supervisor keeps none of the program's descriptors: a daemon that closes its standard
    // output, or a pipe reader waiting for the end, does not wait for brindlet.
    s.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && s.null_fd >= 0; ++fd)
        dup2(s.null_fd, fd);
    // Nor its directory: the supervisor must not keep a file system from being unmounted.
    (void)!chdir("/");
    supervise(s, program, pidfd, signals, program_mask);
}

int wait_for_exit(int pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SupervisorWords supervisor_failure_words(SupervisorSetup setup)
{
    static const char ELSEWHERE[] = "use --mode=preload";
    static const struct {
        SupervisorSetup setup;
        SupervisorWords words;
    } WORDS[] = {
        {SupervisorSetup::PRIVILEGED,
         {"seccomp mode refuses to run as root or with CAP_NET_BIND_SERVICE, which binds privileged ports without "
          "brindlet",
          "run the program without brindlet"}},
        {SupervisorSetup::NOT_THIS_MACHINE, {"seccomp mode is not built for this processor architecture", ELSEWHERE}},
        {SupervisorSetup::OLD_KERNEL, {"seccomp mode needs Linux 5.19 or later", ELSEWHERE}},
        {SupervisorSetup::BUSY,
         {"seccomp mode cannot start inside another seccomp supervisor (a container runtime, or brindlet itself)",
          "run brindlet outside it, or use --mode=preload"}},
        {SupervisorSetup::SYSTEM_FAILURE, {"seccomp mode could not be set up", ELSEWHERE}},
    };
    for (const auto &w : WORDS)
        if (w.setup == setup)
            return w.words;
    return {"", ELSEWHERE};
}
