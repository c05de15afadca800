#include "supervisor.h"

#include "answer.h"
#include "descriptor.h"
#include "helper_call.h"
#include "program_group.h"
#include "request.h"
#include "seccomp_filter.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1UL
#endif

namespace {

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

// ---- The program's start ---------------------------------------------------------------------

// Shared with the child, which runs in this address space until it execs.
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

alignas(16) char child_stack[65536];

int start_program(void *arg)
{
    Start *start = static_cast<Start *>(arg);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != start->supervisor) {
        start->setup_errno = errno != 0 ? errno : ESRCH;
        _exit(127);
    }
    const int listener = install_filter();
    if (listener < 0) {
        start->setup_errno = errno;
        _exit(127);
    }
    start->listener = listener;
    enter_group(*start->group);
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

// ---- The binds in flight ---------------------------------------------------------------------

// The privileged binds between their notification and their answer. At most `limit` helpers
// run at once; the others wait in order of arrival. When every place is taken, the listener is
// not read until one frees, and the kernel keeps the notifications meanwhile.
constexpr int MAX_JOBS = 512;

struct Flight {
    enum State : uint8_t { FREE, QUEUED, RUNNING };
    Job jobs[MAX_JOBS];
    State state[MAX_JOBS]{};
    uint64_t arrival[MAX_JOBS]{};
    uint64_t arrivals = 0;
    int running = 0, queued = 0, limit = 1;

    bool full() const { return running + queued == MAX_JOBS; }
    bool idle() const { return running + queued == 0; }
    int free_place() const
    {
        for (int i = 0; i < MAX_JOBS; ++i)
            if (state[i] == FREE)
                return i;
        return -1;
    }
};

Flight flight;  // large: kept out of the stack

void finish_job(const Settings &s, int i, int status)
{
    const int result = finish(s, &flight.jobs[i], status);
    answer(s, flight.jobs[i].id, {Outcome::RESULT, result});
    if (flight.state[i] == Flight::RUNNING)
        --flight.running;
    else
        --flight.queued;
    flight.state[i] = Flight::FREE;
}

// Starts the helper of job i, or answers at once when it cannot run.
void launch(const Settings &s, int i)
{
    if (start_helper(s, &flight.jobs[i])) {
        flight.state[i] = Flight::RUNNING;
        ++flight.running;
    } else {
        ++flight.running;
        flight.state[i] = Flight::RUNNING;
        finish_job(s, i, -1);
    }
}

// Starts waiting jobs, oldest first, while there is room. One whose target no longer waits is
// dropped: nobody would read its answer.
void start_queued(const Settings &s)
{
    while (flight.queued > 0 && flight.running < flight.limit) {
        int oldest = -1;
        for (int i = 0; i < MAX_JOBS; ++i)
            if (flight.state[i] == Flight::QUEUED && (oldest < 0 || flight.arrival[i] < flight.arrival[oldest]))
                oldest = i;
        if (oldest < 0)
            return;  // cannot be: `queued` counts them
        --flight.queued;
        if (!still_waiting(s.listener, flight.jobs[oldest].id)) {
            flight.jobs[oldest] = Job();
            flight.state[oldest] = Flight::FREE;
            continue;
        }
        launch(s, oldest);
    }
}

bool readable(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Takes the privileged bind of notification `n` on: answers it, or starts or queues its helper.
void take_on(const Settings &s, const seccomp_notif &n, const Decoded &decoded)
{
    const int place = flight.free_place();  // there is one: the listener is read only then
    const Outcome outcome = decide(s, n, decoded, &flight.jobs[place]);
    if (outcome.kind != Outcome::HELPER) {
        answer(s, n.id, outcome);
        return;
    }
    flight.arrival[place] = flight.arrivals++;
    if (flight.running < flight.limit && flight.queued == 0) {
        launch(s, place);
    } else {
        flight.state[place] = Flight::QUEUED;
        ++flight.queued;
    }
}

// Receives every notification that waits, up to a batch: each that is no privileged bind is
// answered at once, before the privileged ones of the batch are taken on, so that a helper's
// start never holds it up.
void receive(const Settings &s, const seccomp_notif_sizes &sizes)
{
    constexpr int BATCH = 32;
    struct Privileged {
        seccomp_notif n;
        Decoded decoded;
    };
    static Privileged batch[BATCH];
    const int room = MAX_JOBS - flight.running - flight.queued;
    int count = 0;
    do {
        alignas(8) static unsigned char in[1024];
        memset(in, 0, sizes.seccomp_notif);
        if (ioctl(s.listener, SECCOMP_IOCTL_NOTIF_RECV, in) != 0)
            break;  // ENOENT: the target died in the meantime
        const seccomp_notif &n = *reinterpret_cast<const seccomp_notif *>(in);
        const Decoded decoded = decode_request(s.listener, n);
        if (decoded.kind == Decoded::PRIVILEGED)
            batch[count++] = {n, decoded};
        else
            answer(s, n.id, decide(s, n, decoded, nullptr));
    } while (count < BATCH && count < room && readable(s.listener));
    for (int i = 0; i < count; ++i)
        take_on(s, batch[i].n, batch[i].decoded);
}

// The job whose helper is `pid`; -1 for any other child.
int job_of(pid_t pid)
{
    for (int i = 0; i < MAX_JOBS; ++i)
        if (flight.state[i] == Flight::RUNNING && flight.jobs[i].helper == pid)
            return i;
    return -1;
}

// Takes every child that has ended: answers the jobs whose helpers they were, and starts
// waiting ones in their place. The orphans of the tree are only taken. True (with its status)
// when the program was among them. With `block`, waits for one child first.
bool reap(const Settings &s, pid_t program, int *program_status, bool block = false)
{
    bool found = false;
    for (int options = block ? 0 : WNOHANG;; options = WNOHANG) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, options);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            break;
        if (pid == program) {
            *program_status = status;
            found = true;
        } else if (const int i = job_of(pid); i >= 0) {
            finish_job(s, i, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }
    start_queued(s);
    return found;
}

// Waits for every job in flight and answers it; new notifications wait meanwhile.
void drain(const Settings &s, pid_t program, int *program_status)
{
    while (!flight.idle())
        (void)reap(s, program, program_status, true);
}

// ---- The supervisor's life -------------------------------------------------------------------

// True once no process uses the filter any more.
bool hung_up(int listener)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
}

// Serves the descendants that outlive the program, until the last of them is gone. Its
// helpers' ends come through `children`.
[[noreturn]] void serve_rest(const Settings &s, const seccomp_notif_sizes &sizes, const Descriptor &children)
{
    for (;;) {
        pollfd fds[2] = {{children.get(), POLLIN, 0}, {flight.full() ? -1 : s.listener, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            _exit(0);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info[16];
            (void)!read(children.get(), info, sizeof info);
            int unused = 0;
            (void)reap(s, -1, &unused);
        }
        if ((fds[1].revents & POLLIN) != 0)
            receive(s, sizes);
        else if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && flight.idle())
            _exit(0);
    }
}

[[noreturn]] void supervise(const Settings &s, const seccomp_notif_sizes &sizes, ProgramGroup &group, Descriptor pidfd,
                            Descriptor signals, const sigset_t &program_mask)
{
    const pid_t program = group.program;
    bool program_done = false, listener_done = false;
    int program_status = 0;
    for (;;) {
        pollfd fds[3] = {{signals.get(), POLLIN, 0},
                         {program_done ? -1 : pidfd.get(), POLLIN, 0},
                         {listener_done || flight.full() ? -1 : s.listener, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            send_signal(pidfd.get(), SIGKILL);
            _exit(127);
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info[16];
            const ssize_t n = read(signals.get(), info, sizeof info);
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
                const int sig = static_cast<int>(info[i].ssi_signo);
                if (sig == SIGCHLD) {
                    if (!program_done)
                        follow_stop(&group, pidfd.get());
                    if (reap(s, program, &program_status))
                        program_done = true;
                } else if (!program_done) {
                    pass_on(&group, pidfd.get(), info[i]);
                }
            }
        }
        if (!program_done && (fds[1].revents & POLLIN) != 0) {
            siginfo_t info{};
            const int waited = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                                      WEXITED | WNOHANG);
            if (waited == 0 && info.si_pid == program) {
                program_done = true;
                program_status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
            } else if (waited != 0 && errno == ECHILD) {
                program_done = true;  // reaped already, with its status recorded then
            }
        }
        if (!listener_done && (fds[2].revents & POLLIN) != 0)
            receive(s, sizes);
        else if (!listener_done && (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            listener_done = true;  // from now on only the program's end is awaited

        if (!program_done)
            continue;
        // The helpers are this process's children: it answers their binds before it goes.
        drain(s, program, &program_status);
        reap(s, program, &program_status);
        take_back_terminal(group);
        if (listener_done || hung_up(s.listener))
            end_as(program_status);
        // Descendants outlive the program: a process of their own keeps answering their binds,
        // and the caller gets the program's status now, as without brindlet.
        if (fork() == 0) {
            pidfd.reset();
            signals.reset();
            sigset_t mask = program_mask;
            sigaddset(&mask, SIGPIPE);
            sigaddset(&mask, SIGCHLD);
            sigprocmask(SIG_SETMASK, &mask, nullptr);
            sigset_t child;
            sigemptyset(&child);
            sigaddset(&child, SIGCHLD);
            const Descriptor children(signalfd(-1, &child, SFD_CLOEXEC));
            serve_rest(s, sizes, children);
        }
        end_as(program_status);
    }
}

// What the set-up changed in this process, undone when it goes unless the supervisor takes over:
// then nothing is to be undone, since the supervisor never returns.
class Changes {
public:
    Changes() { sigprocmask(SIG_BLOCK, nullptr, &mask_); }
    Changes(const Changes &) = delete;
    Changes &operator=(const Changes &) = delete;
    ~Changes()
    {
        if (subreaper_)
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (children_changed_)
            sigaction(SIGCHLD, &children_, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    const sigset_t &mask() const { return mask_; }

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
};

SupervisorFailure failure_of(int error)
{
    if (error == EBUSY)
        return {SupervisorSetup::BUSY, error};
    if (error == EINVAL)
        return {SupervisorSetup::OLD_KERNEL, error};
    return {SupervisorSetup::SYSTEM_FAILURE, error};
}

}  // namespace

SupervisorFailure run_supervised(const char *path, char *const argv[], BindReport report)
{
    if (!filter_available())
        return {SupervisorSetup::NOT_THIS_MACHINE, 0};
    if (privileged())
        return {SupervisorSetup::PRIVILEGED, 0};

    static Settings s;
    s.report = report;
    s.uid = getuid();
    s.gid = getgid();
    sigemptyset(&s.ignored);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            sigaddset(&s.ignored, sig);
    }
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return {errno == EINVAL ? SupervisorSetup::OLD_KERNEL : SupervisorSetup::SYSTEM_FAILURE, errno};
    if (sizes.seccomp_notif > 1024 || sizes.seccomp_notif_resp > 1024 || sizes.seccomp_notif < sizeof(seccomp_notif) ||
        sizes.seccomp_notif_resp < sizeof(seccomp_notif_resp))
        return {SupervisorSetup::OLD_KERNEL, 0};
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const long helpers = processors < 1 ? 2 : 2 * processors;
    flight.limit = helpers > MAX_HELPERS ? MAX_HELPERS : static_cast<int>(helpers);

    Changes changes;
    // Every signal that can be caught arrives through a descriptor: SIGCHLD is the supervisor's,
    // the others go on to the program. Blocked, SIGPIPE does not end the supervisor when a
    // program's standard error goes away, nor SIGTTOU stop it when it hands the terminal on.
    sigset_t handled;
    sigfillset(&handled);
    sigdelset(&handled, SIGKILL);
    sigdelset(&handled, SIGSTOP);
    changes.block(handled);
    Descriptor signals(signalfd(-1, &handled, SFD_CLOEXEC));
    if (!signals)
        return {SupervisorSetup::SYSTEM_FAILURE, errno};
    // Orphans of the tree become the supervisor's children, so they stay its descendants; they
    // and the program must stay to be waited for, whatever the caller did with SIGCHLD.
    changes.become_subreaper();
    const bool ignore_children = changes.wait_for_children();

    static ProgramGroup group;
    plan_group(&group);
    static Start start;
    start = {path, argv, changes.mask(), ignore_children, getpid(), &group, -1, 0, 0};
    int pidfd_number = -1;
    // CLONE_VM with CLONE_VFORK: nothing is copied and the supervisor sleeps until the exec.
    // CLONE_FILES: the listener that the child creates is the supervisor's too.
    const pid_t program = clone(start_program, child_stack + sizeof child_stack,
                                CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &start, &pidfd_number);
    Descriptor pidfd(pidfd_number);
    Descriptor listener(start.listener);
    if (program < 0)
        return failure_of(errno);
    if (start.setup_errno != 0) {
        waitpid(program, nullptr, 0);  // it failed before it took a group or the terminal
        return failure_of(start.setup_errno);
    }
    group.program = program;
    if (start.exec_errno != 0) {
        waitpid(program, nullptr, 0);
        take_back_terminal(group);
        const int error = start.exec_errno;
        if (error == ENOENT)
            (void)fprintf(stderr, "brindlet: %s: command not found\n", argv[0]);
        else
            (void)fprintf(stderr, "brindlet: %s: %s\n", argv[0], strerror(error));
        _exit(exec_failure_status(error));
    }
    s.listener = listener.release();
    (void)ioctl(s.listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);

    // The supervisor keeps none of the program's descriptors: a daemon that closes its standard
    // output, or a pipe reader waiting for the end, does not wait for brindlet. The helpers find
    // /dev/null there too.
    const Descriptor null(open("/dev/null", O_RDWR | O_CLOEXEC));
    for (int fd = 0; fd <= 2 && null; ++fd)
        dup2(null.get(), fd);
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
    supervise(s, sizes, group, std::move(pidfd), std::move(signals), changes.mask());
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
