#include "seccomp_filter.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The architectures whose bind the filter knows. On x86-64 the 32-bit programs come in by two
// doors: their own bind and the older socketcall multiplexer.
#if defined(__x86_64__)
constexpr bool BUILT = true;
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr uint32_t NATIVE_BIND = 49;
constexpr uint32_t X32_BIND = 0x40000000u | 49;
constexpr bool HAS_COMPAT = true;
constexpr uint32_t COMPAT_ARCH = AUDIT_ARCH_I386;
constexpr uint32_t COMPAT_BIND = 361;
constexpr uint32_t COMPAT_SOCKETCALL = 102;
#elif defined(__aarch64__)
constexpr bool BUILT = true;
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr uint32_t NATIVE_BIND = 200;
constexpr uint32_t X32_BIND = 200;
constexpr bool HAS_COMPAT = false;
constexpr uint32_t COMPAT_ARCH = 0, COMPAT_BIND = ~0u - 1, COMPAT_SOCKETCALL = ~0u;  // no call's numbers
#elif defined(__i386__)
constexpr bool BUILT = true;
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_I386;
constexpr uint32_t NATIVE_BIND = 361;
constexpr uint32_t X32_BIND = 361;
constexpr bool HAS_COMPAT = true;  // socketcall, same architecture
constexpr uint32_t COMPAT_ARCH = AUDIT_ARCH_I386;
constexpr uint32_t COMPAT_BIND = 361;
constexpr uint32_t COMPAT_SOCKETCALL = 102;
#else
constexpr bool BUILT = false;
constexpr uint32_t NATIVE_ARCH = 0, NATIVE_BIND = 0, X32_BIND = 0;
constexpr bool HAS_COMPAT = false;
constexpr uint32_t COMPAT_ARCH = 0, COMPAT_BIND = ~0u - 1, COMPAT_SOCKETCALL = ~0u;  // no call's numbers
#endif

constexpr uint32_t ARG0_LOW = offsetof(seccomp_data, args);  // little-endian: the low half first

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

}  // namespace

bool filter_available() { return BUILT; }

int install_filter(int *listener)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    sock_fprog program{static_cast<unsigned short>(sizeof FILTER / sizeof FILTER[0]),
                       const_cast<sock_filter *>(FILTER)};
    // Waiting killably: a signal that comes while the supervisor holds the notification neither
    // interrupts the bind (EINTR, which bind never returns otherwise) nor repeats it.
    const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                            SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, &program);
    if (fd < 0)
        return errno;
    *listener = static_cast<int>(fd);
    return 0;
}

BindCall bind_call(const seccomp_data &data)
{
    const uint32_t nr = static_cast<uint32_t>(data.nr);
    if (data.arch == NATIVE_ARCH && (nr == NATIVE_BIND || nr == X32_BIND))
        return {BindCall::BIND, static_cast<int>(data.args[0]), data.args[1], static_cast<uint32_t>(data.args[2])};
    if (!HAS_COMPAT || data.arch != COMPAT_ARCH)
        return {BindCall::OTHER, -1, 0, 0};
    if (nr == COMPAT_BIND)
        return {BindCall::BIND, static_cast<int>(data.args[0]), static_cast<uint32_t>(data.args[1]),
                static_cast<uint32_t>(data.args[2])};
    if (nr == COMPAT_SOCKETCALL)
        return {BindCall::SOCKETCALL, -1, static_cast<uint32_t>(data.args[1]), 0};
    return {BindCall::OTHER, -1, 0, 0};
}
