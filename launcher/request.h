// A notified call read into the bind request that the supervisor acts on, or into the finding
// that the kernel decides it.
#pragma once

#include "helper_call.h"

#include <cstdint>
#include <linux/seccomp.h>

struct Decoded {
    enum Kind {
        KERNEL,      // the kernel carries it out, with the target's credentials and its own reading
        PRIVILEGED,  // a privileged port: read, but not yet known to be the target's (see below)
        GONE,        // the call no longer waits: no answer is owed
    } kind;
    int fd;               // PRIVILEGED: the target's socket descriptor
    BindAddress request;  // PRIVILEGED: as the family that the address names reads it
    // PRIVILEGED: the address as bind was given it, to be read again on the socket's own family.
    unsigned char bytes[sizeof(BindAddress::address)];
    size_t length;
};

// True while the notification `id` still waits in its system call: what was read about it since
// it came belongs to it.
bool still_waiting(int listener, uint64_t id);

// Reads what notification `n` of `listener` asks from the target's registers and memory.
// Whatever is read of the target's memory is checked against the notification's still waiting,
// except for PRIVILEGED, whose caller opens the target first and then checks once for both.
Decoded read_notified_bind(int listener, const seccomp_notif &n);
