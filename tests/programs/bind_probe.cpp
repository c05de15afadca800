// A host program for the preload library's tests: binds as told and prints what happened, one
// line each, "bound A:P" or "errno N".
#include "test_user.h"

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <pthread.h>
#include <chrono>
#include <cerrno>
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

std::string bind_once(const char *address, unsigned port, int type = SOCK_STREAM)
{
    const int s = socket(AF_INET, type, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    errno = EDOM;  // a bind that succeeds must leave it alone
    const int result = bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    const int error = errno;
    sockaddr_in name{};
    socklen_t length = sizeof name;
    getsockname(s, reinterpret_cast<sockaddr *>(&name), &length);
    close(s);
    if (result != 0)
        return "errno " + std::to_string(error) + " (" + strerror(error) + ")";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &name.sin_addr, text, sizeof text);
    return std::string("bound ") + text + ":" + std::to_string(ntohs(name.sin_port)) +
           (error == EDOM ? "" : " errno changed to " + std::to_string(error));
}

std::string handler_result;
const char *handler_address;
unsigned handler_port;

void bind_in_handler(int)
{
    handler_result = bind_once(handler_address, handler_port);
}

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
        pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN);
        pthread_t thread;
        static std::string result;
        static const char *where;
        static unsigned which;
        where = address;
        which = port;
        pthread_create(&thread, &attr, [](void *) -> void * {
            result = bind_once(where, which);
            return nullptr;
        }, nullptr);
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
