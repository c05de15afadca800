// The seccomp filter that sends every bind of the supervised tree to the supervisor, and what
// the architecture table says about a notified call: which door it came in by, and where its
// arguments are.
#pragma once

#include <cstdint>
#include <linux/seccomp.h>

// False where no filter is built for this processor architecture.
bool filter_available();

// Installs the filter on the calling thread (no_new_privs first) and sets `listener` to its
// notification descriptor: 0, or the errno. Async-signal-safe: the program's child calls it
// before its exec.
int install_filter(int *listener);

// A notified call, as the registers tell it.
struct BindCall {
    enum Kind { OTHER, BIND, SOCKETCALL } kind;
    int fd;            // BIND: the socket descriptor
    uint64_t address;  // BIND: the address's place in the target's memory; SOCKETCALL: the argument block's
    uint64_t length;   // BIND: the address length as bind takes it (a 32-bit socklen_t)
};
BindCall bind_call(const seccomp_data &data);
