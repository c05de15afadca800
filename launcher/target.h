// The thread that waits in a notified bind: its memory, its IDs and a descriptor for it.
#pragma once

#include "descriptor.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Copies `length` bytes at `address` in the memory of thread `tid`: 0, or the errno when not all
// were read (EPERM: not dumpable; EFAULT: a bad pointer; ESRCH: gone; EIO: a short read).
int read_target(pid_t tid, uint64_t address, void *into, size_t length);

// What decides whether the supervisor may act for the thread: its IDs, and its process.
struct TargetIds {
    pid_t tgid = -1;
    long uid_real = -1, uid_effective = -1, gid_real = -1, gid_effective = -1;
};

// Opens a descriptor for the waiting thread itself (or, on kernels before 6.9, for its process)
// into `target`, with its IDs: 0, or the errno when either cannot be had. What it tells is the
// target's only once the notification is found still waiting after it was opened: then the
// thread ID has not passed to anybody else in between.
int open_target(pid_t tid, Descriptor *target, TargetIds *ids);

// Takes a duplicate of the descriptor `fd` of the process behind `target` (the same open file
// description) into `copy`: 0, or the errno (EBADF when it has none such).
int copy_descriptor(const Descriptor &target, int fd, Descriptor *copy);
