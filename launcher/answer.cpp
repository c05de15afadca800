#include "answer.h"

#include "helper_call.h"
#include "helper_status.h"
#include "target.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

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

int run_helper_child(void *arg)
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

// The library's --verbose line, written where the program writes its own errors.
void report(int error_fd, const BindAddress &request, const char *path, int status)
{
    if (error_fd < 0)
        return;
    char address[ADDRESS_TEXT_SIZE];
    format_address_text(request, address);
    char line[800];
    const unsigned long length = format_verbose_line(line, sizeof line, address, request.port, path, status);
    (void)!write(error_fd, line, length);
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
    return {Outcome::HELPER, 0};
}

bool start_helper(const Settings &s, Job *job)
{
    HelperCommand command;
    form_helper_command(job->request, &command);
    HelperStart h{command.argv[0], command.argv, job->socket.get(), job->error.get(), &s.ignored, 0};
    // CLONE_VM with CLONE_VFORK: nothing is copied, and the supervisor is back at its work once
    // the helper has executed (or failed to: then it has ended, and is reaped with the others).
    const pid_t pid = clone(run_helper_child, helper_stack + sizeof helper_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &h);
    if (pid < 0)
        return false;
    job->helper = pid;
    return h.failed == 0;
}

int finish(const Settings &s, Job *job, int status)
{
    job->socket.reset();  // before the answer: the target may close or reuse its descriptor then
    job->helper = -1;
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
