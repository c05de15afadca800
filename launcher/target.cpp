#include "target.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace {

int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }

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
    const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file)
        return false;
    char text[4096];
    const ssize_t n = read(file.get(), text, sizeof text - 1);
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

}  // namespace

int read_target(pid_t tid, uint64_t address, void *into, size_t length)
{
    iovec local{into, length};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the target's memory, only passed on
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), length};
    const ssize_t read = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (read < 0)
        return errno;
    return read == static_cast<ssize_t>(length) ? 0 : EIO;
}

int open_target(pid_t tid, Descriptor *target, TargetIds *ids)
{
    Descriptor pidfd(pidfd_open(tid, PIDFD_THREAD));
    if (pidfd && ids_from_pidfd(pidfd.get(), ids)) {
        *target = std::move(pidfd);
        return 0;
    }
    const int opened = pidfd ? 0 : errno;
    // EINVAL: a kernel before 6.9, which has no pidfds for threads (it knows no PIDFD_THREAD).
    const bool no_thread_pidfds = opened == EINVAL;
    if (!read_ids(tid, ids))
        return ESRCH;
    // Kernels before 6.9 open only whole processes: then the thread's process, by its thread
    // group ID. They refuse a thread that leads no process with EINVAL, later ones with ENOENT,
    // so the errno says nothing here; whether the thread still waits is checked afterwards.
    if (!pidfd && no_thread_pidfds) {
        pidfd.reset(pidfd_open(tid, 0));
        if (!pidfd && ids->tgid > 0 && ids->tgid != tid)
            pidfd.reset(pidfd_open(ids->tgid, 0));
    }
    if (!pidfd)
        return opened != 0 ? opened : ESRCH;
    *target = std::move(pidfd);
    return 0;
}

int copy_descriptor(const Descriptor &target, int fd, Descriptor *copy)
{
    const int duplicate = static_cast<int>(syscall(SYS_pidfd_getfd, target.get(), fd, 0));
    if (duplicate < 0)
        return errno;
    copy->reset(duplicate);
    return 0;
}
