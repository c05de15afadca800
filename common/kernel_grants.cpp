/*
 * Finds out what the kernel itself allows for low ports: the first port that needs no privilege,
 * and whether a process holds CAP_NET_BIND_SERVICE over its network namespace. Both are read from
 * /proc, where a pid of 0 stands for the calling process. The threshold of a foreign network
 * namespace is fetched by a forked child that enters it. The querying functions return 0 or an
 * errno and give their result through a pointer; the last three only put a threshold into words.
 */
#include "kernel_grants.h"

#include "decimal.h"
#include "descriptor.h"
#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The kernel shows the value of the reader's own network namespace here, which is why
// read_port_start_in has to enter the other one before reading.
constexpr const char PORT_START[] = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

// "/proc/self/WHAT" or "/proc/PID/WHAT".
void proc_path(pid_t pid, const char *what, char *path, size_t size)
{
    if (pid == 0)
        (void)snprintf(path, size, "/proc/self/%s", what);
    else
        (void)snprintf(path, size, "/proc/%d/%s", static_cast<int>(pid), what);
}

// Reads the whole of a small file into `buffer`, zero-terminated. Returns 0 or the errno.
int read_small_file(const char *path, char *buffer, size_t size, size_t *length)
{
    const Descriptor fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return errno;
    size_t filled = 0;
    // One byte is kept back for the terminator, so at most size - 1 bytes are taken, and a longer
    // file is cut there with 0 returned.
    while (filled + 1 < size) {
        const ssize_t n = read(fd.get(), buffer + filled, size - 1 - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        filled += static_cast<size_t>(n);
    }
    buffer[filled] = '\0';
    *length = filled;
    return 0;
}

// The threshold as the sysctl file gives it: digits and a line end.
int read_port_start_file(unsigned *first)
{
    char text[32];
    size_t length = 0;
    if (const int error = read_small_file(PORT_START, text, sizeof text, &length); error != 0)
        return error;
    std::string_view digits(text, length);
    // The sysctl text "1024\n" becomes "1024" before it is parsed.
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
        digits.remove_suffix(1);
    unsigned long value = 0;
    if (!read_decimal(digits, 65535, &value))
        return EINVAL;
    *first = static_cast<unsigned>(value);
    return 0;
}

// The threshold in another network namespace: a child enters it and reads the sysctl there,
// and hands over the value or the errno through a pipe. Only system calls run in the child, so
// a caller with threads may use it.
int read_port_start_in(int netns_fd, unsigned *first)
{
    int ends[2];
    // O_CLOEXEC keeps a program started meanwhile by another thread from inheriting the write end,
    // which would hold the pipe open.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return errno;
    const Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);
    const pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        int answer[2] = {0, 0};
        unsigned value = 0;
        // The answer is a pair: the errno or 0, then the threshold. setns changes the child alone,
        // so the caller stays in its own namespace.
        answer[0] = setns(netns_fd, CLONE_NEWNET) != 0 ? errno : read_port_start_file(&value);
        answer[1] = static_cast<int>(value);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(write(write_end.get(), answer, sizeof answer) == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
    }
    // The parent's write end must go before the read: with it open, a child that died without
    // answering would leave the read waiting forever.
    write_end.reset();
    int answer[2] = {EIO, 0};
    ssize_t n = 0;
    do
        n = read(read_end.get(), answer, sizeof answer);
    while (n < 0 && errno == EINTR);
    int status = 0;
    // The child is reaped whatever it answered, so that no zombie is left. Its exit status is not
    // used, since the length of the answer already tells whether it is complete.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof answer))
        return EIO;
    if (answer[0] == 0)
        *first = static_cast<unsigned>(answer[1]);
    return answer[0];
}

// The inode of a namespace's descriptor.
int inode_of(int fd, NetNamespace *ns)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return errno;
    *ns = {st.st_dev, st.st_ino};
    return 0;
}

// True when the user namespace `user` is `owner` or one of its ancestors. Walks up from the
// owner; the walk ends at the top that the caller can see.
bool is_self_or_ancestor(const NetNamespace &user, int owner_fd)
{
    // `current` takes over owner_fd, so the caller does not close it, and then holds each parent
    // in turn.
    Descriptor current(owner_fd);
    for (;;) {
        NetNamespace id{};
        if (inode_of(current.get(), &id) != 0)
            return false;
        // Comparing before stepping up makes the owner itself count as a match.
        if (same_namespace(id, user))
            return true;
        const int parent = ioctl(current.get(), NS_GET_PARENT);
        if (parent < 0)
            return false;
        current.reset(parent);
    }
}

}  // namespace

int network_namespace_of(pid_t pid, NetNamespace *ns)
{
    char path[64];
    proc_path(pid, "ns/net", path, sizeof path);
    struct stat st {};
    // stat follows the /proc link to the namespace itself, so device and inode together identify
    // it.
    if (stat(path, &st) != 0)
        return errno;
    *ns = {st.st_dev, st.st_ino};
    return 0;
}

int read_unprivileged_port_start(unsigned *first) { return read_port_start_file(first); }

int read_unprivileged_port_start_of(pid_t pid, unsigned *first)
{
    if (pid == 0)
        return read_port_start_file(first);
    char path[64];
    proc_path(pid, "ns/net", path, sizeof path);
    // The same descriptor is compared and later entered, so both steps concern one namespace even
    // if the process exits in between.
    const Descriptor theirs(open(path, O_RDONLY | O_CLOEXEC));
    if (!theirs)
        return errno;
    NetNamespace their_ns{}, own_ns{};
    if (const int error = inode_of(theirs.get(), &their_ns); error != 0)
        return error;
    if (const int error = network_namespace_of(0, &own_ns); error != 0)
        return error;
    // Within the caller's own namespace the file can be read directly, without a fork or the
    // privilege that setns demands.
    if (same_namespace(their_ns, own_ns))
        return read_port_start_file(first);
    return read_port_start_in(theirs.get(), first);
}

int holds_bind_capability(pid_t pid, bool *held)
{
    *held = false;
    char path[64];
    proc_path(pid, "status", path, sizeof path);
    char status[8192];
    size_t length = 0;
    if (const int error = read_small_file(path, status, sizeof status, &length); error != 0)
        return error;
    // The newline in the pattern ties the match to the start of a line.
    const char *line = strstr(status, "\nCapEff:");
    if (line == nullptr)
        return EINVAL;
    unsigned long long effective = 0;
    bool any = false;
    for (const char *c = line + strlen("\nCapEff:"); *c != '\n' && *c != '\0'; ++c) {
        if (*c == '\t' || *c == ' ')
            continue;
        const int digit = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
        // Once the top four bits are in use, another digit would push them out, so the line is
        // refused instead of losing bits.
        if (digit < 0 || (effective >> 60) != 0)
            return EINVAL;
        // Each hex digit adds four bits: "0000000000000400" gives 0x400, which is bit 10,
        // CAP_NET_BIND_SERVICE.
        effective = effective << 4 | static_cast<unsigned>(digit);
        any = true;
    }
    if (!any)
        return EINVAL;
    if ((effective & (1ull << CAP_NET_BIND_SERVICE)) == 0)
        return 0;
    // The capability counts only over the network namespaces that its user namespace owns, or
    // a namespace below it owns.
    char net_path[64], user_path[64];
    proc_path(pid, "ns/net", net_path, sizeof net_path);
    proc_path(pid, "ns/user", user_path, sizeof user_path);
    const Descriptor net(open(net_path, O_RDONLY | O_CLOEXEC));
    struct stat user_st {};
    if (!net || stat(user_path, &user_st) != 0)
        return errno;
    // NS_GET_USERNS opens the user namespace that owns the network namespace. A process with the
    // capability in a child user namespace, but still in its parent's network namespace, gets
    // false: the walk up from the owner never meets the child.
    const int owner = ioctl(net.get(), NS_GET_USERNS);
    if (owner < 0)
        return errno;
    *held = is_self_or_ancestor(NetNamespace{user_st.st_dev, user_st.st_ino}, owner);
    return 0;
}

std::string kernel_threshold_words(unsigned first)
{
    return "granted by the kernel: ports from " + std::to_string(first) + " up need no privilege here";
}

std::string unhelped_privilege_words(unsigned first)
{
    // The sentence fits only a threshold above LAST_PRIVILEGED_PORT + 1, where some ports need
    // privilege and yet lie beyond the helper. That is not checked here, so the caller has to
    // choose the wording.
    return "privilege the helper does not give: ports below " + std::to_string(first) +
           " need privilege here, and the helper binds only ports up to " + std::to_string(LAST_PRIVILEGED_PORT);
}

std::string beyond_helper_words(unsigned first) { return "held by " + unhelped_privilege_words(first); }
