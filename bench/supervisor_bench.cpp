// What seccomp mode costs, and what brindlet adds to a program's start in either mode, each
// against the cheapest way to do the same work: a bind without any supervisor, the start of a
// static do-nothing program, and two static launchers that do nothing but exec, or fork, exec
// and wait. Runs as root like the main benchmark: it sets up the private namespaces, a policy
// and an ordinary user, and measures in worker processes of that user.
#include "measure.h"
#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace measure;

// Microseconds per start and wait of argv.
double time_starts(std::vector<std::string> args, int count)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *env[] = {nullptr};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0 || waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            (void)fprintf(stderr, "bench: %s failed\n", argv[0]);
            exit(1);
        }
    }
    return micros_since(start) / count;
}

// A fresh TCP socket bound to address:port and closed; false when the bind failed.
bool bind_once(uint32_t address, unsigned port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(address);
    const bool bound = bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(s);
    return bound;
}

constexpr int THREADS = 16;
constexpr int BINDS_PER_THREAD = 20;

// Privileged binds a second, with THREADS threads binding BINDS_PER_THREAD times each, all at
// once, each bind to port 80 of a loopback address of its own (127.0.T.I): a socket just closed
// may live on for a moment in a helper started for another thread, and keep its address.
double time_parallel_binds()
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> threads;
    threads.reserve(THREADS);
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            for (int i = 0; i < BINDS_PER_THREAD; ++i)
                if (!bind_once(INADDR_LOOPBACK + (static_cast<uint32_t>(t + 1) << 8) + static_cast<uint32_t>(i + 1),
                               80))
                    failed.store(true);
        });
    while (ready.load() < THREADS) {
    }
    const auto start = Clock::now();
    go.store(true);
    for (std::thread &t : threads)
        t.join();
    const double seconds = micros_since(start) / 1e6;
    if (failed.load()) {
        (void)fprintf(stderr, "bench: a privileged bind failed\n");
        exit(1);
    }
    return THREADS * BINDS_PER_THREAD / seconds;
}

// Threads that bind port 80 without a pause until stopped, each on addresses of its own,
// 127.0.T.I, in turn: the privileged binds in flight that another bind is timed beside. All
// of them run once the constructor returns.
class BusyBinders {
public:
    explicit BusyBinders(int count)
    {
        threads_.reserve(static_cast<size_t>(count));
        for (int t = 0; t < count; ++t)
            threads_.emplace_back([this, t] {
                started_.fetch_add(1);
                for (uint32_t i = 0; !done_.load(); ++i)
                    if (!bind_once(INADDR_LOOPBACK + (static_cast<uint32_t>(t + 1) << 8) + 1 + i % 200, 80))
                        failed_.store(true);
            });
        while (started_.load() < count) {
        }
    }
    BusyBinders(const BusyBinders &) = delete;
    BusyBinders &operator=(const BusyBinders &) = delete;
    ~BusyBinders() { (void)stop(); }

    // Stops and joins the threads; false when a bind of theirs failed.
    bool stop()
    {
        done_.store(true);
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
        return !failed_.load();
    }

private:
    std::atomic<bool> done_{false}, failed_{false};
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

// Microseconds per unprivileged bind while THREADS threads keep a privileged bind each in flight
// (each thread on addresses of its own, 127.0.T.I, in turn).
double time_bind_beside_helpers(int count)
{
    BusyBinders busy(THREADS);
    time_binds(5000, count / 10 + 1);  // warm, and the helpers under way
    const double micros = time_binds(5000, count);
    if (!busy.stop()) {
        (void)fprintf(stderr, "bench: a privileged bind failed\n");
        exit(1);
    }
    return micros;
}

// The median microseconds of `count` unprivileged binds (port 0: the kernel picks one) made
// `gap_us` apart, so that the supervisor has gone back to waiting before each, while `busy`
// threads bind privileged ports without a pause (each on addresses of its own, 127.0.T.I, in
// turn).
double time_paced_binds(int busy, int count, int gap_us)
{
    BusyBinders binders(busy);
    bool failed = false;
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(count));
    auto next = Clock::now();
    for (int i = 0; i < count + count / 10; ++i) {  // the first tenth warms
        next += std::chrono::microseconds(gap_us);
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        if (!bind_once(INADDR_LOOPBACK, 0))
            failed = true;
        if (i >= count / 10)
            micros.push_back(micros_since(start));
    }
    if (!binders.stop() || failed) {
        (void)fprintf(stderr, "bench: a bind failed\n");
        exit(1);
    }
    return median(micros);
}

// A worker, as the user: one line with the microseconds per operation.
int worker(const std::string &row, char **argv)
{
    if (row == "bind") {
        const auto port = static_cast<unsigned>(strtoul(argv[0], nullptr, 10));
        const auto count = static_cast<int>(strtol(argv[1], nullptr, 10));
        time_binds(port, count / 10 + 1);  // warm
        printf("%f\n", time_binds(port, count));
    } else if (row == "parallel") {
        time_parallel_binds();  // warm
        printf("%f\n", time_parallel_binds());
    } else if (row == "paced") {
        printf("%f\n", time_paced_binds(static_cast<int>(strtol(argv[0], nullptr, 10)), 400, 500));
    } else if (row == "beside") {
        printf("%f\n", time_bind_beside_helpers(static_cast<int>(strtol(argv[0], nullptr, 10))));
    } else if (row == "starts") {
        std::vector<std::string> args;
        for (char **a = argv; *a != nullptr; ++a)
            args.emplace_back(*a);
        time_starts(args, 20);
        printf("%f\n", time_starts(args, 300));
    }
    return 0;
}

double run_worker(const std::string &self, const std::vector<std::string> &prefix, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = prefix;
    argv.push_back(self);
    argv.push_back("--worker");
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = sandbox::run_as(sandbox::user(), argv, {"PATH=/usr/bin:/bin"});
    if (r.status != 0) {
        (void)fprintf(stderr, "bench: worker %s failed (%d): %s\n", args[0].c_str(), r.status, r.err.c_str());
        exit(1);
    }
    return strtod(r.out.c_str(), nullptr);
}

void result(const char *what, const std::vector<double> &v, const char *unit, const char *target)
{
    printf("  %-58s %10.3f%-3s   ±%4.1f%%   target %s\n", what, median(v), unit, spread(v), target);
}

// Two cases measured alternately, so that both see the same machine.
struct Pair {
    std::vector<double> a, b;
    std::vector<double> ratios() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < a.size(); ++i)
            r.push_back(a[i] / b[i]);
        return r;
    }
    std::vector<double> differences() const
    {
        std::vector<double> d;
        for (size_t i = 0; i < a.size(); ++i)
            d.push_back(a[i] - b[i]);
        return d;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--worker")
        return worker(argv[2], argv + 3);

    measure::enter_sandbox("bench");
    const std::string self = sandbox::place_program("/proc/self/exe");
    const std::string nothing = sandbox::place_program(NOTHING_PROGRAM);
    const std::string exec_floor = sandbox::place_program(EXEC_FLOOR);
    const std::string fork_floor = sandbox::place_program(FORK_FLOOR);
    const std::string listen_floor = sandbox::place_program(LISTEN_FLOOR);
    const std::string brindlet = sandbox::prefix() + "/bin/brindlet";
    const std::vector<std::string> supervised = {brindlet, "--mode=seccomp"};
    sandbox::write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
    sandbox::write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0755);

    printf("vavudazuvar benchmark of seccomp mode and start-up: median of %d runs, spread ± half the "
           "interquartile range\n\n",
           REPS);

    // Rows may be named on the command line; all by default.
    const std::vector<std::string> only(argv + 1, argv + argc);
    auto wanted = [&](const char *row) {
        return only.empty() || std::find(only.begin(), only.end(), row) != only.end();
    };

    Pair unprivileged;
    for (int rep = 0; rep < REPS && wanted("6"); ++rep) {
        unprivileged.a.push_back(run_worker(self, supervised, {"bind", "5000", "20000"}));
        unprivileged.b.push_back(run_worker(self, {}, {"bind", "5000", "20000"}));
    }
    if (wanted("6")) {
        printf("6. An unprivileged bind (port 5000) under the seccomp supervisor\n");
        row("under the supervisor", unprivileged.a);
        row("floor: without it", unprivileged.b);
        result("added per bind", unprivileged.differences(), " us", "<= +20 us");
    }
    Pair privileged;
    for (int rep = 0; rep < REPS && wanted("7"); ++rep) {
        privileged.a.push_back(run_worker(self, supervised, {"bind", "443", "200"}));
        privileged.b.push_back(run_worker(self, {}, {"starts", nothing}));
    }
    if (wanted("7")) {
        printf("\n7. A privileged bind under the seccomp supervisor, granted by a port entry\n");
        row("bind through the supervisor and the helper", privileged.a);
        row("floor: posix_spawn and wait of a static do-nothing program", privileged.b);
        result("ratio", privileged.ratios(), "×", "<= 1.15");
    }

    Pair parallel;
    for (int rep = 0; rep < REPS && wanted("10"); ++rep) {
        parallel.a.push_back(run_worker(self, supervised, {"parallel"}));
        parallel.b.push_back(run_worker(self, {brindlet, "--mode=preload"}, {"parallel"}));
    }
    if (wanted("10")) {
        printf("\n10. %d threads × %d privileged binds at once, granted by a port entry\n", THREADS, BINDS_PER_THREAD);
        row("binds a second under the seccomp supervisor", parallel.a, "/s");
        row("binds a second in preload mode", parallel.b, "/s");
        result("ratio", parallel.ratios(), "×", ">= 0.8");
        // The other way round: preload mode against seccomp mode, the same turns.
        const Pair preload_side{parallel.b, parallel.a};
        result("preload mode vs seccomp mode", preload_side.ratios(), "×", ">= 0.8");
    }
    Pair beside;
    for (int rep = 0; rep < REPS && wanted("11"); ++rep) {
        beside.a.push_back(run_worker(self, supervised, {"beside", "2000"}));
        beside.b.push_back(run_worker(self, supervised, {"bind", "5000", "2000"}));
    }
    if (wanted("11")) {
        printf("\n11. An unprivileged bind under the supervisor while %d privileged binds are in flight\n", THREADS);
        row("beside the privileged binds", beside.a);
        row("floor: the same supervisor idle", beside.b);
        result("added per bind", beside.differences(), " us", "<= +50 us");
    }

    // The same unprivileged bind, timed alone at a steady pace, beside 2, 8 and 16 threads that
    // keep privileged binds in flight, each against the same supervisor idle in the same turn.
    constexpr int BUSY[] = {2, 8, 16};
    Pair paced[3];
    for (int rep = 0; rep < REPS && wanted("11b"); ++rep) {
        for (int b = 0; b < 3; ++b) {
            paced[b].a.push_back(run_worker(self, supervised, {"paced", std::to_string(BUSY[b])}));
            paced[b].b.push_back(run_worker(self, supervised, {"paced", "0"}));
        }
    }
    if (wanted("11b")) {
        printf("\n11b. An unprivileged bind, 500 us after the last, under the supervisor while threads bind "
               "privileged ports without a pause: the median of 400\n");
        for (int b = 0; b < 3; ++b) {
            const std::string what = "beside " + std::to_string(BUSY[b]) + " threads";
            row(what.c_str(), paced[b].a);
            row("floor: the same supervisor idle", paced[b].b);
            result("added per bind", paced[b].differences(), " us", "<= +50 us");
        }
    }

    // The helper's arguments for 127.0.0.1 and a port, as every caller forms them: the native
    // readings of the socket address's fields, in hexadecimal.
    auto hex = [](unsigned long value) {
        char text[20];
        (void)snprintf(text, sizeof text, "%lx", value);
        return std::string(text);
    };
    const std::string loopback = hex(htonl(INADDR_LOOPBACK));
    Pair handed;
    for (int rep = 0; rep < REPS && wanted("12"); ++rep) {
        handed.a.push_back(run_worker(
            self, {}, {"starts", brindlet, "--listen", "127.0.0.1:80", "--listen", "127.0.0.1:443", "--", nothing}));
        handed.b.push_back(run_worker(self, {},
                                      {"starts", listen_floor, sandbox::helper_path(), loopback, hex(htons(80)),
                                       loopback, hex(htons(443)), "--", nothing}));
    }
    if (wanted("12")) {
        printf("\n12. Start-up of a static do-nothing program with two sockets handed over, granted by port "
               "entries\n");
        row("brindlet --listen 127.0.0.1:80 --listen 127.0.0.1:443", handed.a);
        row("floor: a static program that starts the helper twice, then execs it", handed.b);
        result("ratio", handed.ratios(), "×", "<= 1.15");
    }

    Pair preload, seccomp;
    for (int rep = 0; rep < REPS && wanted("8"); ++rep) {
        preload.a.push_back(run_worker(self, {}, {"starts", brindlet, "--mode=preload", nothing}));
        preload.b.push_back(run_worker(self, {}, {"starts", exec_floor, nothing}));
        seccomp.a.push_back(run_worker(self, {}, {"starts", brindlet, "--mode=seccomp", nothing}));
        seccomp.b.push_back(run_worker(self, {}, {"starts", fork_floor, nothing}));
    }
    if (!wanted("8"))
        return 0;
    printf("\n8. Start-up of a static do-nothing program through brindlet\n");
    row("brindlet --mode=preload", preload.a);
    row("floor: a static program that only execs it", preload.b);
    result("ratio", preload.ratios(), "×", "<= 1.25");
    row("brindlet --mode=seccomp", seccomp.a);
    row("floor: a static program that forks, execs it and waits", seccomp.b);
    result("ratio", seccomp.ratios(), "×", "<= 1.30");
    return 0;
}
