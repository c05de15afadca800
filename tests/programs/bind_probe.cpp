// A host program for the preload library's tests: binds as told and prints what happened, one
// line each, "bound A:P" or "errno N".
#include "test_user.h"

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <pthread.h>
#include <sched.h>
#include <chrono>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> reaped{0};
std::atomic<int> sigchld_count{0};

void reap_everything(int)
{
    ++sigchld_count;
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ++reaped;
    errno = saved;
}

void on_sigchld(void (*handler)(int), int flags)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigaction(SIGCHLD, &action, nullptr);
}

// `family` is what the address names: the socket is IPv4 whatever it says.
std::string bind_once(const char *address, unsigned port, int type = SOCK_STREAM, sa_family_t family = AF_INET)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in to{};
    to.sin_family = family;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    errno = EDOM;  // a bind that succeeds must leave it alone
    const int result = bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    const int error = errno;
    sockaddr_in name{};
    socklen_t length = sizeof name;
    getsockname(s, reinterpret_cast<sockaddr *>(&name), &length);
    close(s);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &name.sin_addr, text, sizeof text);
    const std::string where = std::string(text) + ":" + std::to_string(ntohs(name.sin_port));
    if (result != 0)
        return "errno " + std::to_string(error) + " (" + strerror(error) + ")" +
               (name.sin_port == 0 ? "" : " yet bound to " + where);
    return "bound " + where + (error == EDOM ? "" : " errno changed to " + std::to_string(error));
}

// The same for IPv6; `length` 24 is the old sockaddr_in6, which had no scope ID.
std::string bind_once6(const char *address, unsigned port, socklen_t length = sizeof(sockaddr_in6))
{
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &to.sin6_addr);
    if (length < sizeof to)
        to.sin6_scope_id = 0xdeadbeef;  // beyond the length given: must count for nothing
    const int result = bind(s, reinterpret_cast<sockaddr *>(&to), length);
    const int error = errno;
    sockaddr_in6 name{};
    socklen_t name_length = sizeof name;
    getsockname(s, reinterpret_cast<sockaddr *>(&name), &name_length);
    close(s);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &name.sin6_addr, text, sizeof text);
    const std::string where = "[" + std::string(text) + "]:" + std::to_string(ntohs(name.sin6_port));
    if (result != 0)
        return "errno " + std::to_string(error) + " (" + strerror(error) + ")" +
               (name.sin6_port == 0 ? "" : " yet bound to " + where);
    return "bound " + where;
}

// The calling thread's processors, as the kernel lists them.
std::string thread_processors()
{
    std::string found;
    if (FILE *status = fopen("/proc/thread-self/status", "re")) {
        char line[4096];
        while (fgets(line, sizeof line, status) != nullptr)
            if (strncmp(line, "Cpus_allowed_list:", 18) == 0)
                found.assign(line, strcspn(line, "\n"));
        (void)fclose(status);
    }
    return found;
}

// A bind from a thread that keeps to fewer processors than the process may use (all but the one
// it runs on): its processors before, what the bind did, and its processors after.
std::string bind_on_fewer_processors(const char *address, unsigned port)
{
    cpu_set_t some;
    CPU_ZERO(&some);
    sched_getaffinity(0, sizeof some, &some);
    const int cpu = sched_getcpu();
    if (CPU_COUNT(&some) > 1 && cpu >= 0)
        CPU_CLR(static_cast<size_t>(cpu), &some);
    sched_setaffinity(0, sizeof some, &some);
    const std::string before = thread_processors();
    const std::string result = bind_once(address, port);
    return before + "\n" + result + "\n" + thread_processors();
}

std::string bind_in_thread(const char *address, unsigned port)
{
    std::string result;
    std::thread([&] { result = bind_once(address, port); }).join();
    return result;
}

std::string handler_result;
const char *handler_address;
unsigned handler_port;

void bind_in_handler(int) { handler_result = bind_once(handler_address, handler_port); }

// Makes clone3, and with `clone_too` clone as well, fail: for hosts whose sandbox forbids them.
// Installs the seccomp filter while still root, which needs no no_new_privs, so the set-user-ID
// helper that the library starts later keeps its privilege; then becomes the user.
bool filter_then_become_user(sock_filter *filter, size_t length)
{
    sock_fprog program{static_cast<unsigned short>(length), filter};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return false;
    const gid_t group = test_user::USER_GROUP;
    return test_user::become(test_user::USER_ID, test_user::USER_GROUP, &group, 1);
}

// Installed as root, before dropping to the user, so that the helper keeps its privilege.
bool forbid_clone(bool clone_too)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, clone_too ? __NR_clone : 0xffffffff, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return filter_then_become_user(filter, sizeof filter / sizeof filter[0]);
}

// Answers as a kernel without pidfds from clone (before 5.2) or, with `clone_has_them`, one
// whose waitid knows no pidfds yet (before 5.4). Installed as root, like forbid_clone.
bool answer_as_older_kernel(bool clone_has_them)
{
    constexpr uint32_t PIDFD_FLAG = 0x1000;  // CLONE_PIDFD
    constexpr uint32_t BY_PIDFD = 3;         // P_PIDFD
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, clone_has_them ? 0 : PIDFD_FLAG, 3, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BY_PIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return filter_then_become_user(filter, sizeof filter / sizeof filter[0]);
}

// Answers close_range with ENOSYS, as kernels before 5.9 do. Installed as root, like
// forbid_clone.
bool answer_without_close_range()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return filter_then_become_user(filter, sizeof filter / sizeof filter[0]);
}

// A thread cancelled while it had cancellation disabled, which then enables it and binds: bind
// is no cancellation point, so the bind completes and the cancellation acts at the next one.
std::string cancelled_result;

void *bind_then_cancel(void *)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(handler_port));
    inet_pton(AF_INET, handler_address, &to.sin_addr);
    const int r = bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    const int error = errno;
    sockaddr_in name{};
    socklen_t length = sizeof name;
    getsockname(s, reinterpret_cast<sockaddr *>(&name), &length);
    cancelled_result = r == 0 ? "bind 0, bound to port " + std::to_string(ntohs(name.sin_port))
                              : "errno " + std::to_string(error);
    pthread_testcancel();
    // cppcheck-suppress resourceLeak ; the cancellation ends the thread above: the socket goes with the process
    return nullptr;
}

// Sixteen threads bind, `rounds` times each, a port that the policy grants (a new one each time,
// from `port` on: another thread's helper may still hold a copy of a socket just closed), a port
// that it refuses (`port` + 400) and one in use (`port` + 401), while another thread waits for
// every child of the process, of every kind, and reaps whatever it can.
void bind_beside_a_reaper(const char *address, unsigned port, int rounds)
{
    const unsigned refused = port + 400, in_use = port + 401;
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(in_use));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (bind(held, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        printf("cannot hold port %u: %s\n", in_use, strerror(errno));
        return;
    }
    std::atomic<bool> done{false};
    std::thread reaper([&] {
        while (!done.load())
            if (waitpid(-1, nullptr, __WALL) < 0)
                sched_yield();
    });
    std::vector<std::vector<std::string>> unexpected(16);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < rounds; ++round) {
                const unsigned granted = port + i * static_cast<unsigned>(rounds) + static_cast<unsigned>(round);
                const struct {
                    unsigned port;
                    std::string expected;
                } cases[] = {
                    {granted, "bound " + std::string(address) + ":" + std::to_string(granted)},
                    {refused, "errno 13 (Permission denied)"},
                    {in_use, "errno 98 (Address already in use)"},
                };
                for (const auto &c : cases)
                    if (const std::string got = bind_once(address, c.port); got != c.expected)
                        unexpected[i].push_back(std::to_string(c.port) + ": " + got);
            }
        });
    for (auto &t : threads)
        t.join();
    done = true;
    reaper.join();
    int count = 0;
    for (const auto &list : unexpected)
        for (const auto &line : list)
            if (++count <= 5)
                puts(line.c_str());
    printf("%d of %d binds not as expected\n", count, 16 * 3 * rounds);
}

// Ends the program at its first wait by process ID, for a child of any kind: whatever waits
// through a pidfd gets by. Installed as root, like forbid_clone.
bool die_at_a_wait_by_id()
{
    constexpr uint32_t BY_PIDFD = 3;  // P_PIDFD
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_wait4, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_waitid, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BY_PIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    return filter_then_become_user(filter, sizeof filter / sizeof filter[0]);
}

// A host whose SIGUSR1 handler leaves through siglongjmp. The helper named for these runs sends
// SIGUSR1 to the process ID in /tmp/host.pid and exits, so the signal is always pending when the
// library lets signals through again. Each jump must find cancellation enabled, as it was, and
// the next bind must not need a mapping of its own.
sigjmp_buf jump_back;

void jump_out(int) { siglongjmp(jump_back, 1); }

size_t mappings()
{
    FILE *maps = fopen("/proc/self/maps", "r");
    size_t lines = 0;
    for (int c; maps != nullptr && (c = fgetc(maps)) != EOF;)
        lines += c == '\n';
    if (maps != nullptr)
        (void)fclose(maps);
    return lines;
}

void jump_out_of_bind(const char *address, unsigned port, int rounds)
{
    FILE *pid_file = fopen("/tmp/host.pid", "w");
    if (pid_file == nullptr || fprintf(pid_file, "%d\n", getpid()) < 0 || fclose(pid_file) != 0) {
        puts("cannot write /tmp/host.pid");
        return;
    }
    struct sigaction action {};
    action.sa_handler = jump_out;
    sigaction(SIGUSR1, &action, nullptr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    static int jumps, disabled;
    static size_t first;
    jumps = disabled = 0;
    first = 0;
    for (int round = 0; round < rounds; ++round) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (sigsetjmp(jump_back, 1) == 0)
            (void)bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        else
            ++jumps;
        close(s);
        int state = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
        disabled += state == PTHREAD_CANCEL_DISABLE;
        if (round == 0)
            first = mappings();
    }
    printf("%d jumps of %d, cancellation left disabled by %d, %zd more mappings after the first\n", jumps, rounds,
           disabled, static_cast<ssize_t>(mappings() - first));
}

// A thread made by the clone system call, which the C library does not know of: it runs on this
// thread's TLS, so it makes its system calls without the C library, which would set errno here.
std::atomic<bool> raw_reaper_done{false};

long raw_syscall(long number, long a, long b, long c, long d)
{
#if defined(__x86_64__)
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(result) : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#else
    return syscall(number, a, b, c, d);  // sets errno: the binding thread may see it change
#endif
}

int reap_every_child(void *)
{
    while (!raw_reaper_done.load(std::memory_order_relaxed))
        if (raw_syscall(SYS_wait4, -1, 0, __WALL, 0) < 0)
            raw_syscall(SYS_sched_yield, 0, 0, 0, 0);
    raw_syscall(SYS_exit, 0, 0, 0, 0);
    return 0;
}

// Binds `rounds` granted ports from `port` on, each followed by a refused one (`port` + 200),
// while the raw thread reaps every child it can.
void bind_beside_a_raw_reaper(const char *address, unsigned port, int rounds)
{
    constexpr size_t STACK = 65536;
    void *stack = mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED ||
        clone(reap_every_child, static_cast<char *>(stack) + STACK,
              CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, nullptr) < 0) {
        printf("cannot start the raw thread: %s\n", strerror(errno));
        return;
    }
    int count = 0;
    for (int round = 0; round < rounds; ++round) {
        const unsigned granted = port + static_cast<unsigned>(round);
        const struct {
            unsigned port;
            std::string expected;
        } cases[] = {
            {granted, "bound " + std::string(address) + ":" + std::to_string(granted)},
            {port + 200, "errno 13 (Permission denied)"},
        };
        for (const auto &c : cases)
            if (const std::string got = bind_once(address, c.port); got != c.expected && ++count <= 5)
                puts((std::to_string(c.port) + ": " + got).c_str());
    }
    raw_reaper_done = true;
    printf("%d of %d binds not as expected\n", count, 2 * rounds);
}

// Binds `rounds` times while a child of ours sends `sig` to the whole process group every
// 2 ms, as a shell's `kill %1` or a program's own kill(0, ...) would: `sig` handled by the
// program or ignored, from a host with one thread or two. Every granted bind must succeed.
std::atomic<int> group_signals_seen{0};

void count_signal(int) { ++group_signals_seen; }

void bind_under_group_signals(const char *address, unsigned port, const std::string &how, int rounds)
{
    const int sig = how.find("usr1") != std::string::npos ? SIGUSR1 : SIGHUP;
    struct sigaction action {};
    action.sa_handler = how.find("handled") != std::string::npos ? count_signal : SIG_IGN;
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
    setpgid(0, 0);  // a job of its own, as a shell makes it
    std::thread idle;
    if (how.find("thread") != std::string::npos)
        idle = std::thread([] { pause(); });
    const pid_t sender = fork();
    if (sender == 0) {
        for (;;) {
            kill(0, sig);
            usleep(2000);
        }
    }
    int failed = 0;
    for (int round = 0; round < rounds; ++round)
        if (const std::string got = bind_once(address, port); got.rfind("bound ", 0) != 0 && ++failed <= 5)
            puts(got.c_str());
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    printf("%d of %d binds failed\n", failed, rounds);
    (void)fflush(stdout);
    _exit(0);  // the idle thread never ends
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        (void)fprintf(stderr, "usage: bind_probe once|udp|threads|ignore-sigchld|reap-sigchld|fork ADDRESS PORT\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char *address = argv[2];
    const unsigned port = static_cast<unsigned>(strtoul(argv[3], nullptr, 10));

    if (mode == "once") {
        puts(bind_once(address, port).c_str());
    } else if (mode == "once-before-5.4" || mode == "thread-before-5.4") {
        // As "once" and "thread", where the library can wait for its children only by ID.
        if (!answer_as_older_kernel(true)) {
            perror("bind_probe: seccomp");
            return 2;
        }
        puts(mode == "once-before-5.4" ? bind_once(address, port).c_str() : bind_in_thread(address, port).c_str());
    } else if (mode.rfind("group-", 0) == 0) {
        bind_under_group_signals(address, port, mode, 300);
    } else if (mode == "unspec") {
        // AF_UNSPEC on an IPv4 socket, which the kernel takes as AF_INET with 0.0.0.0 alone.
        puts(bind_once(address, port, SOCK_STREAM, AF_UNSPEC).c_str());
    } else if (mode == "open-descriptors" || mode == "open-descriptors-before-5.9") {
        // Descriptors that stay open across an exec, which the helper must not get.
        if (mode != "open-descriptors" && !answer_without_close_range()) {
            perror("bind_probe: seccomp");
            return 2;
        }
        for (int i = 0; i < 3; ++i)
            (void)!dup(1);
        puts(bind_once(address, port).c_str());
    } else if (mode == "processors") {
        // As the only thread, and from a second one.
        puts(bind_on_fewer_processors(address, port).c_str());
        std::string result;
        std::thread([&] { result = bind_on_fewer_processors(address, port); }).join();
        puts(result.c_str());
    } else if (mode == "thread") {
        // From a second thread, so that the library starts its supervisor.
        puts(bind_in_thread(address, port).c_str());
    } else if (mode == "once6") {
        puts(bind_once6(address, port).c_str());
    } else if (mode == "old6") {
        puts(bind_once6(address, port, 24).c_str());
    } else if (mode == "pidfd-waits") {
        // Once as the only thread, and once from a second one.
        if (!die_at_a_wait_by_id()) {
            perror("bind_probe: seccomp");
            return 2;
        }
        puts(bind_once(address, port).c_str());
        puts(bind_in_thread(address, port + 1).c_str());
    } else if (mode == "jump-out") {
        jump_out_of_bind(address, port, 10);
    } else if (mode == "jump-out-thread") {
        // Only the binding thread takes SIGUSR1.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        std::thread([&] {
            pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
            jump_out_of_bind(address, port, 10);
        }).join();
    } else if (mode == "raw-reaper") {
        bind_beside_a_raw_reaper(address, port, 30);
    } else if (mode == "stderr-closed") {
        // As a daemon that closed its standard error: the socket takes descriptor 2.
        close(2);
        puts(bind_once(address, port).c_str());
    } else if (mode == "stderr-reader-gone") {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) != 2)
            return 2;
        close(ends[0]);
        close(ends[1]);
        (void)signal(SIGPIPE, SIG_DFL);
        puts(bind_once(address, port).c_str());
    } else if (mode == "udp") {
        puts(bind_once(address, port, SOCK_DGRAM).c_str());
    } else if (mode == "before-5.2" || mode == "before-5.4") {
        // Binds from a second thread, so that the library starts its supervisor; afterwards the
        // host has neither a child nor a descriptor of the library's.
        if (!answer_as_older_kernel(mode == "before-5.4")) {
            perror("bind_probe: seccomp");
            return 2;
        }
        const int first_free = dup(0);
        close(first_free);
        std::string result;
        std::thread([&] { result = bind_once(address, port); }).join();
        puts(result.c_str());
        const pid_t child = waitpid(-1, nullptr, WNOHANG | __WALL);
        puts(child < 0 && errno == ECHILD ? "no child" : ("child " + std::to_string(child)).c_str());
        const int next_free = dup(0);
        puts(next_free == first_free ? "no descriptor left" : "a descriptor left");
    } else if (mode == "threads") {
        // Sixteen binds at once, each through its own helper.
        std::vector<std::string> results(16);
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < 16; ++i)
            threads.emplace_back([&, i] { results[i] = bind_once(address, port + i); });
        for (auto &t : threads)
            t.join();
        for (const auto &r : results)
            puts(r.c_str());
        const pid_t child = waitpid(-1, nullptr, WNOHANG | __WALL);
        puts(child < 0 && errno == ECHILD ? "no child" : ("child " + std::to_string(child)).c_str());
    } else if (mode == "ignore-sigchld") {
        (void)signal(SIGCHLD, SIG_IGN);
        puts(bind_once(address, port).c_str());
    } else if (mode == "then-wait") {
        // Right after the bind, the host has no child of any kind, not even one to reap.
        puts(bind_once(address, port).c_str());
        const pid_t child = waitpid(-1, nullptr, WNOHANG | __WALL);
        puts(child < 0 && errno == ECHILD ? "no child" : ("child " + std::to_string(child)).c_str());
    } else if (mode == "no-child-wait") {
        // The kernel reaps every child of this host at once.
        on_sigchld(SIG_DFL, SA_NOCLDWAIT);
        puts(bind_once(address, port).c_str());
    } else if (mode == "reap-sigchld") {
        on_sigchld(reap_everything, SA_RESTART);
        puts(bind_once(address, port).c_str());
        printf("SIGCHLD %d\n", sigchld_count.load());
        // A child of the program's own is still reaped by its handler: the handler works, and
        // the helper was never among what it reaped.
        if (fork() == 0)
            _exit(0);
        for (int i = 0; i < 200 && reaped.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        printf("reaped %d\n", reaped.load());
    } else if (mode == "fork") {
        const pid_t child = fork();
        if (child == 0) {
            printf("child %s\n", bind_once(address, port).c_str());
            return 0;
        }
        waitpid(child, nullptr, 0);
        printf("parent %s\n", bind_once(address, port + 1).c_str());
    } else if (mode == "stdin-socket") {
        // The socket itself becomes descriptor 0.
        close(0);
        puts(bind_once(address, port).c_str());
    } else if (mode == "stdin-cloexec-socket") {
        // ... and is closed on exec, as every socket of a careful host is.
        close(0);
        puts(bind_once(address, port, SOCK_STREAM | SOCK_CLOEXEC).c_str());
    } else if (mode == "fd-limit") {
        // Every descriptor the host may have is in use when it binds.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        rlimit limit{static_cast<rlim_t>(s + 1), static_cast<rlim_t>(s + 1)};
        setrlimit(RLIMIT_NOFILE, &limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &to.sin_addr);
        const int result = bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
        printf("%s\n", result == 0 ? "bound" : strerror(errno));
    } else if (mode == "small-stack") {
        // A thread with the smallest stack the C library allows binds.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, static_cast<size_t>(PTHREAD_STACK_MIN));
        pthread_t thread;
        static std::string result;
        static const char *where;
        static unsigned which;
        where = address;
        which = port;
        pthread_create(
            &thread, &attr,
            [](void *) -> void * {
                result = bind_once(where, which);
                return nullptr;
            },
            nullptr);
        pthread_join(thread, nullptr);
        puts(result.c_str());
    } else if (mode == "block-signals") {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        puts(bind_once(address, port).c_str());
        // A host that takes its SIGCHLD by sigwait or a signalfd finds none of ours.
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGCHLD))
            puts("SIGCHLD pending");
    } else if (mode == "in-handler") {
        handler_address = address;
        handler_port = port;
        (void)signal(SIGUSR1, bind_in_handler);
        (void)raise(SIGUSR1);
        // cppcheck-suppress unreachableCode ; raise returns once the handler has run
        puts(handler_result.c_str());
    } else if (mode == "no-clone3" || mode == "no-clone") {
        if (!forbid_clone(mode == "no-clone")) {
            perror("bind_probe: seccomp");
            return 2;
        }
        puts(bind_once(address, port).c_str());
    } else if (mode == "cancelled") {
        handler_address = address;
        handler_port = port;
        pthread_t thread;
        pthread_create(&thread, nullptr, bind_then_cancel, nullptr);
        void *result = nullptr;
        pthread_join(thread, &result);
        printf("%s, %s\n", cancelled_result.c_str(), result == PTHREAD_CANCELED ? "then cancelled" : "never cancelled");
    } else if (mode == "reaper") {
        bind_beside_a_reaper(address, port, 20);
    } else {
        (void)fprintf(stderr, "bind_probe: unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
