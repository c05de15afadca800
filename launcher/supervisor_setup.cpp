#include "supervisor_setup.h"

#include "helper_call.h"
#include "listen.h"
#include "own_privilege.h"
#include "seccomp_filter.h"
#include "usage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1UL
#endif

namespace {

// Shared with the program's child, which runs in this address space until it execs.
struct Start {
    const char *path;
    char *const *argv;
    sigset_t program_mask;
    bool ignore_children;  // brindlet was started with SIGCHLD ignored, and so is the program
    pid_t supervisor;
    const ProgramGroup *group;
    int listener;     // the notification descriptor, in the shared descriptor table
    int setup_errno;  // the filter could not be installed
    int exec_errno;   // the program could not be executed
};

int start_program(void *arg)
{
    Start *start = static_cast<Start *>(arg);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start->supervisor) {
        start->setup_errno = errno != 0 ? errno : ESRCH;
        _exit(127);
    }
    const int installed = install_filter(&start->listener);
    if (installed != 0) {
        start->setup_errno = installed;
        _exit(127);
    }
    enter_group(*start->group);
    if (start->ignore_children) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, nullptr);
    }
    sigprocmask(SIG_SETMASK, &start->program_mask, nullptr);
    // The exec gives the program a descriptor table of its own, without the listener, which is
    // close-on-exec; the supervisor keeps it in the table that it shared until then.
    name_child_in_listen_pid();
    execv(start->path, start->argv);
    start->exec_errno = errno;
    _exit(127);
}

// What the set-up changed in this process, undone when it goes unless the supervisor keeps it.
class Changes {
public:
    Changes() { sigprocmask(SIG_BLOCK, nullptr, &mask_); }
    Changes(const Changes &) = delete;
    Changes &operator=(const Changes &) = delete;
    ~Changes()
    {
        if (kept_)
            return;
        if (subreaper_)
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (children_changed_)
            sigaction(SIGCHLD, &children_, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    const sigset_t &mask() const { return mask_; }
    void keep() { kept_ = true; }

    void block(const sigset_t &signals) { sigprocmask(SIG_BLOCK, &signals, nullptr); }
    void become_subreaper() { subreaper_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    // Brings SIGCHLD back to its default so that children stay to be waited for; true when it
    // was ignored, as the program then must find it.
    bool wait_for_children()
    {
        sigaction(SIGCHLD, nullptr, &children_);
        if (children_.sa_handler != SIG_IGN && (children_.sa_flags & SA_NOCLDWAIT) == 0)
            return false;
        struct sigaction preset {};
        preset.sa_handler = SIG_DFL;
        children_changed_ = sigaction(SIGCHLD, &preset, nullptr) == 0;
        return true;
    }

private:
    sigset_t mask_{};
    struct sigaction children_ {};
    bool subreaper_ = false;
    bool children_changed_ = false;
    bool kept_ = false;
};

SupervisorFailure failure_of(int error)
{
    if (error == EBUSY)
        return {SupervisorSetup::BUSY, error};
    if (error == EINVAL)
        return {SupervisorSetup::OLD_KERNEL, error};
    return {SupervisorSetup::SYSTEM_FAILURE, error};
}

// Closes every descriptor from 3 up but those in `kept`.
void close_all_but(std::array<int, 4> kept)
{
    std::sort(kept.begin(), kept.end());
    unsigned first = 3;
    for (const int fd : kept) {
        if (fd < 0 || static_cast<unsigned>(fd) < first)
            continue;
        if (static_cast<unsigned>(fd) > first)
            syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0u);
        first = static_cast<unsigned>(fd) + 1;
    }
    syscall(SYS_close_range, first, ~0u, 0u);
}

// The supervisor's own surroundings once the program runs.
void settle(const Supervision &supervision)
{
    // The supervisor keeps none of the program's descriptors: a daemon that closes its standard
    // output, a pipe reader waiting for the end, a socket the program closes (the sockets of
    // --listen among them) do not wait for brindlet. The helpers find /dev/null on 0 to 2.
    {
        const Descriptor null(open("/dev/null", O_RDWR | O_CLOEXEC));
        for (int fd = 0; fd <= 2 && null; ++fd)
            dup2(null.get(), fd);
    }
    close_all_but({supervision.listener.get(), supervision.signals.get(), supervision.pidfd.get(),
                   supervision.group.terminal.get()});
    // Nor its directory: the supervisor must not keep a file system from being unmounted.
    (void)!chdir("/");
    // Each bind in flight or queued holds copies of the program's socket and standard error
    // here, hundreds when many threads bind at once: the supervisor takes the whole hard limit,
    // which the program, already started, does not see.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

SupervisorFailure set_up_supervision(const char *program, const char *path, char *const argv[], BindReport report,
                                     Supervision *out)
{
    if (!filter_available())
        return {SupervisorSetup::NOT_THIS_MACHINE, 0};
    if (binds_privileged_ports_by_itself())
        return {SupervisorSetup::PRIVILEGED, 0};
    out->settings.report = report;
    out->settings.uid = getuid();
    out->settings.gid = getgid();
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &out->sizes) != 0)
        return {errno == EINVAL ? SupervisorSetup::OLD_KERNEL : SupervisorSetup::SYSTEM_FAILURE, errno};
    const seccomp_notif_sizes &sizes = out->sizes;
    if (sizes.seccomp_notif > 1024 || sizes.seccomp_notif_resp > 1024 || sizes.seccomp_notif < sizeof(seccomp_notif) ||
        sizes.seccomp_notif_resp < sizeof(seccomp_notif_resp))
        return {SupervisorSetup::OLD_KERNEL, 0};
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const long helpers = processors < 1 ? 2 : 2 * processors;
    out->helper_limit = helpers > Flight::MAX_HELPERS ? Flight::MAX_HELPERS : static_cast<int>(helpers);

    Changes changes;
    out->program_mask = changes.mask();
    // Every signal that can be caught arrives through a descriptor: SIGCHLD is the supervisor's,
    // the others go on to the program. Blocked, SIGPIPE does not end the supervisor when a
    // program's standard error goes away, nor SIGTTOU stop it when it hands the terminal on.
    sigset_t handled;
    sigfillset(&handled);
    sigdelset(&handled, SIGKILL);
    sigdelset(&handled, SIGSTOP);
    changes.block(handled);
    out->signals.reset(signalfd(-1, &handled, SFD_CLOEXEC));
    if (!out->signals)
        return {SupervisorSetup::SYSTEM_FAILURE, errno};
    // Orphans of the tree become the supervisor's children, so they stay its descendants; they
    // and the program must stay to be waited for, whatever the caller did with SIGCHLD.
    changes.become_subreaper();
    const bool ignore_children = changes.wait_for_children();

    plan_group(&out->group);
    Start start = {path, argv, changes.mask(), ignore_children, getpid(), &out->group, -1, 0, 0};
    alignas(16) char child_stack[65536];
    int pidfd_number = -1;
    // CLONE_VM with CLONE_VFORK: nothing is copied and the supervisor sleeps until the exec.
    // CLONE_FILES: the listener that the child creates is the supervisor's too.
    const pid_t child = clone(start_program, child_stack + sizeof child_stack,
                              CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &start, &pidfd_number);
    out->pidfd.reset(pidfd_number);
    out->listener.reset(start.listener);
    if (child < 0)
        return failure_of(errno);
    if (start.setup_errno != 0) {
        waitpid(child, nullptr, 0);  // it failed before it took a group or the terminal
        return failure_of(start.setup_errno);
    }
    out->group.program = child;
    if (start.exec_errno != 0) {
        waitpid(child, nullptr, 0);
        take_back_terminal(out->group);
        _exit(say_exec_failure(program, start.exec_errno));
    }
    changes.keep();
    out->settings.listener = out->listener.get();
    out->settings.woken_here = ioctl(out->listener.get(), SECCOMP_IOCTL_NOTIF_SET_FLAGS,
                                     SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP) == 0;
    settle(*out);
    return {SupervisorSetup::SETUP_OK, 0};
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
