// vavudazuvar's load test: 8 processes of 64 threads each bind privileged ports at once through
// the library, 10,000 binds in all, three of every four granted by a port entry and the fourth
// refused. Every granted bind must return 0 with its socket bound to what it asked, every refused
// one EACCES with its socket unbound, and no process may be left with a descriptor or a child
// of ours. Prints the latency per bind. Runs as root: it sets up private namespaces, a policy and
// an ordinary user as the end-to-end tests do; the binds happen in worker processes of that user.
#include "measure.h"
#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int PROCESSES = 8;
constexpr int THREADS = 64;
constexpr int BINDS = 10000;
constexpr unsigned GRANTED_PORT = 443;  // byport/443 grants it
constexpr unsigned REFUSED_PORT = 444;  // nothing grants it

// Bind number `n` of the whole run: its own loopback address, so that every granted bind can be
// told apart, and a refusal every fourth.
bool granted(int n) { return n % 4 != 3; }

sockaddr_in address_of(int n)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(granted(n) ? GRANTED_PORT : REFUSED_PORT));
    a.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<unsigned>(n / 250) << 8) |
                              static_cast<unsigned>(n % 250 + 1));
    return a;
}

int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    // cppcheck-suppress readdirCalled ; a stream of its own, which readdir keeps apart (readdir_r is deprecated)
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // the directory's own
}

double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One worker process: its threads start together at `start` (CLOCK_MONOTONIC, shared by every
// process), bind, keep their sockets until all are checked, and close them. Prints one line per
// bind, "latency_us" or "FAIL what", and a last line on what the process was left with.
int worker(int index, double start)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int descriptors = open_descriptors();

    struct Bind {
        int n;
        int fd;
        int result;
        int error;
        double microseconds;
    };
    std::vector<std::vector<Bind>> binds(THREADS);
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            while (now_seconds() < start)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (int n = index * THREADS + t; n < BINDS; n += PROCESSES * THREADS) {
                const sockaddr_in to = address_of(n);
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const double before = now_seconds();
                const int result = bind(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
                const int error = errno;
                binds[static_cast<size_t>(t)].push_back({n, fd, result, error, (now_seconds() - before) * 1e6});
            }
        });
    for (auto &t : threads)
        t.join();
    const double end = now_seconds();

    std::string out = "end " + std::to_string(end) + "\n";
    for (const auto &list : binds)
        for (const Bind &b : list) {
            const sockaddr_in to = address_of(b.n);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
            const std::string asked = std::string(text) + ":" + std::to_string(ntohs(to.sin_port));
            if (granted(b.n) && (b.result != 0 || sandbox::bound_name(b.fd) != asked))
                out += "FAIL granted " + asked + ": bind " + std::to_string(b.result) + " (" + strerror(b.error) +
                       "), bound to '" + sandbox::bound_name(b.fd) + "'\n";
            else if (!granted(b.n) && (b.result != -1 || b.error != EACCES || !sandbox::bound_name(b.fd).empty()))
                out += "FAIL refused " + asked + ": bind " + std::to_string(b.result) + " (" + strerror(b.error) +
                       "), bound to '" + sandbox::bound_name(b.fd) + "'\n";
            else
                out += std::to_string(b.microseconds) + "\n";
            close(b.fd);
        }
    const bool children = waitpid(-1, nullptr, WNOHANG | __WALL) != -1 || errno != ECHILD;
    out += "left " + std::to_string(open_descriptors() - descriptors) + " descriptors, " +
           (children ? "children" : "no children") + "\n";
    (void)fputs(out.c_str(), stdout);
    return 0;
}

// What is left of the run beside the workers: this process is their subreaper, so a helper or
// supervisor that outlived its worker ends up as its child, running or a zombie.
int left_behind()
{
    int count = 0;
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG | __WALL);
        if (pid > 0) {
            ++count;
            continue;
        }
        return pid == 0 ? count + 1 : count;  // 0: at least one still runs
    }
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[1]) == "--worker")
        return worker(static_cast<int>(std::strtol(argv[2], nullptr, 10)), std::strtod(argv[3], nullptr));

    measure::enter_sandbox("load");
    const std::string self = sandbox::place_program("/proc/self/exe");
    const std::string library = sandbox::prefix() + "/lib/vavudazuvar/libvavudazuvar.so";
    sandbox::write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Every process starts its threads at the same moment, well after all have started.
    char start[32];
    (void)snprintf(start, sizeof start, "%.6f", now_seconds() + 2);
    std::vector<pid_t> pids;
    for (int i = 0; i < PROCESSES; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            const auto r = sandbox::run_as(sandbox::user(), {self, "--worker", std::to_string(i), start},
                                           {"LD_PRELOAD=" + library});
            std::ofstream("/tmp/load-" + std::to_string(i)) << r.out << r.err;
            _exit(r.status == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    bool ok = true;
    for (const pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::vector<double> latencies;
    int failures = 0;
    double last_end = 0;
    for (int i = 0; i < PROCESSES; ++i) {
        std::ifstream in("/tmp/load-" + std::to_string(i));
        std::string line;
        bool left_clean = false;
        while (std::getline(in, line)) {
            if (line.rfind("FAIL ", 0) == 0) {
                if (++failures <= 10)
                    printf("%s\n", line.c_str());
            } else if (line.rfind("end ", 0) == 0) {
                last_end = std::max(last_end, std::strtod(line.c_str() + 4, nullptr));
            } else if (line.rfind("left ", 0) == 0) {
                left_clean = line == "left 0 descriptors, no children";
                if (!left_clean)
                    printf("process %d: %s\n", i, line.c_str());
            } else {
                latencies.push_back(std::strtod(line.c_str(), nullptr));
            }
        }
        ok = ok && left_clean;
    }
    const int left = left_behind();
    if (left != 0)
        printf("%d processes left behind by the workers\n", left);
    ok = ok && left == 0 && failures == 0 && static_cast<int>(latencies.size()) == BINDS;
    printf("%d binds from %d processes of %d threads at once: %d as expected, %d not\n", BINDS, PROCESSES, THREADS,
           static_cast<int>(latencies.size()), failures);
    if (!latencies.empty())
        printf("latency per bind: p50 %.0f us, p99 %.0f us, max %.0f us; %.0f binds a second\n",
               percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
               BINDS / (last_end - std::strtod(start, nullptr)));
    printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
