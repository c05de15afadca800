// A notified call decoded into the bind request that the supervisor acts on, or into the finding
// that the kernel decides it.
#pragma once

#include <cstdint>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

struct Decoded {
    enum Kind {
        KERNEL,      // the kernel carries it out, with the target's credentials and its own reading
        PRIVILEGED,  // a privileged port: read, but not yet known to be the target's (see below)
        GONE,        // the call no longer waits: no answer is owed
    } kind;
    int fd;  // PRIVILEGED: the target's socket descriptor
    Request request;
};

// True while the notification `id` still waits in its system call: what was read about it since
// it came belongs to it.
bool still_waiting(int listener, uint64_t id);

// Decodes notification `n` of `listener`. Whatever is read of the target's memory is checked
// against the notification's still waiting, except for PRIVILEGED, whose caller opens the
// target first and then checks once for both.
Decoded decode_request(int listener, const seccomp_notif &n);
