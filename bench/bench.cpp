// vavudazuvar's benchmark: what a privileged bind through the library costs against the bare
// start and wait of a do-nothing program, and what the library costs everything else. Runs as
// root: it sets up private namespaces, a policy and an ordinary user as the end-to-end tests do,
// and the measuring itself happens in worker processes of that user.
#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int REPS = 15;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One bind of a fresh TCP socket to 127.0.0.1:port; true when bind returned 0.
bool bind_once(unsigned port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(s);
    return ok;
}

// Microseconds per bind, over `count` binds.
double time_binds(unsigned port, int count)
{
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (!bind_once(port)) {
            fprintf(stderr, "bench: bind of port %u failed: %s\n", port, strerror(errno));
            exit(1);
        }
    return seconds_since(start) * 1e6 / count;
}

// Microseconds per start and wait of `program`, with or without the library preloaded.
double time_starts(const char *program, const char *preload, int count)
{
    std::string variable = std::string("LD_PRELOAD=") + (preload != nullptr ? preload : "");
    char *argv[] = {const_cast<char *>(program), nullptr};
    char *with[] = {variable.data(), nullptr};
    char *without[] = {nullptr};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, preload != nullptr ? with : without) != 0)
            exit(1);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return seconds_since(start) * 1e6 / count;
}

// The worker, run as the user: prints one line per repetition, the microseconds per operation
// of each case that the row compares.
int worker(const std::string &row, char **argv)
{
    const char *helper = getenv("VAVUDAZUVAR_HELPER");
    const std::string real_helper = helper != nullptr ? helper : "";
    if (row == "privileged") {
        // The library's own spawn, once starting the helper, once the do-nothing program.
        const char *nothing = argv[0];
        for (int rep = 0; rep < REPS; ++rep) {
            setenv("VAVUDAZUVAR_HELPER", real_helper.c_str(), 1);
            const double bind = time_binds(443, 200);
            setenv("VAVUDAZUVAR_HELPER", nothing, 1);
            const double base = time_binds(443, 200);
            printf("%f %f\n", bind, base);
        }
    } else if (row == "rules") {
        const int count = atoi(argv[0]);
        for (int rep = 0; rep < REPS; ++rep)
            printf("%f\n", time_binds(80, count));
    } else if (row == "memory") {
        // One repetition a process: the parent alternates small and large hosts, so that both
        // see the same machine.
        const size_t size = static_cast<size_t>(atol(argv[0])) << 20;
        if (size > 0) {
            void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED)
                return 1;
            for (size_t i = 0; i < size; i += 4096)
                static_cast<char *>(memory)[i] = 1;
        }
        time_binds(443, 10);  // warm: the library's first lookup, the pages of its code
        printf("%f\n", time_binds(443, 200));
    } else if (row == "unprivileged") {
        time_binds(5000, 1000);
        printf("%f\n", time_binds(5000, 50000));
    } else if (row == "startup") {
        for (int rep = 0; rep < REPS; ++rep) {
            const double with = time_starts(argv[0], argv[1], 300);
            const double without = time_starts(argv[0], nullptr, 300);
            printf("%f %f\n", with, without);
        }
    }
    return 0;
}

struct Series {
    std::vector<double> a, b;
};

// Runs a worker and reads its columns.
Series run_worker(const std::string &self, const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {self, "--worker"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = sandbox::run_as(sandbox::user(), argv, env);
    if (r.status != 0) {
        fprintf(stderr, "bench: worker %s failed (%d): %s\n", args[0].c_str(), r.status, r.err.c_str());
        exit(1);
    }
    Series s;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double x = 0, y = 0;
        fields >> x;
        s.a.push_back(x);
        if (fields >> y)
            s.b.push_back(y);
    }
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The spread: half the distance between the first and third quartiles, as a share of the median.
double spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const double q1 = v[v.size() / 4], q3 = v[(3 * v.size()) / 4];
    return (q3 - q1) / 2 / median(v) * 100;
}

std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(a[i] / b[i]);
    return r;
}

void row(const char *what, const std::vector<double> &v, const char *unit = "us")
{
    printf("  %-58s %10.2f %s  ±%4.1f%%\n", what, median(v), unit, spread(v));
}

void ratio(const char *what, const std::vector<double> &r, const char *target)
{
    printf("  %-58s %10.3f×     ±%4.1f%%   target %s\n", what, median(r), spread(r), target);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--worker")
        return worker(argv[2], argv + 3);

    std::string why;
    if (!sandbox::enter(&why)) {
        fprintf(stderr, "bench: %s\n", why.c_str());
        return 2;
    }
    const std::string self = sandbox::place_program("/proc/self/exe");
    const std::string nothing = sandbox::place_program(NOTHING_PROGRAM);
    const std::string library = sandbox::prefix() + "/lib/vavudazuvar/libvavudazuvar.so";
    const std::vector<std::string> preloaded = {"LD_PRELOAD=" + library};
    const std::string rules = "/etc/brindlet/byuid/4242";

    printf("vavudazuvar benchmark: median of %d runs, spread ± half the interquartile range\n\n", REPS);

    sandbox::write_file("/etc/brindlet/byport/443", "", 0, 0, 0755);
    const Series p = run_worker(self, {"privileged", nothing}, preloaded);
    printf("1. A privileged bind through the library, granted by a port entry\n");
    row("bind through the library and the helper", p.a);
    row("baseline: start and wait of a static do-nothing program", p.b);
    ratio("ratio", ratios(p.a, p.b), "<= 1.15");

    std::vector<std::vector<double>> by_file;
    for (const int lines : {1000, 100000}) {
        std::string text;
        for (int i = 1; i < lines; ++i)
            text += "10.0.0.0/8:80,80\n";
        text += "127.0.0.1/32:80,80\n";
        sandbox::write_file(rules, text);
        by_file.push_back(run_worker(self, {"rules", lines == 1000 ? "200" : "20"}, preloaded).a);
    }
    sandbox::remove_path(rules);
    std::vector<double> per_line;
    for (size_t i = 0; i < by_file[0].size(); ++i)
        per_line.push_back((by_file[1][i] - by_file[0][i]) / 99000 * 1000);
    std::vector<double> lines_per_second;
    for (const double ns : per_line)
        lines_per_second.push_back(1e3 / ns);
    printf("\n2. The same, granted by the last line of a rule file\n");
    row("1,000-line rule file", by_file[0]);
    row("100,000-line rule file", by_file[1]);
    row("cost per line", per_line, "ns");
    row("lines per second (millions)", lines_per_second, "M ");
    printf("  %-58s %22s target >= 5 M lines/s\n", "", "");

    Series small, large;
    for (int rep = 0; rep < REPS; ++rep) {
        small.a.push_back(run_worker(self, {"memory", "0"}, preloaded).a.at(0));
        large.a.push_back(run_worker(self, {"memory", "4096"}, preloaded).a.at(0));
    }
    printf("\n3. The privileged bind from a host with 4 GiB of touched memory\n");
    row("small host", small.a);
    row("host with 4 GiB touched", large.a);
    ratio("ratio", ratios(large.a, small.a), "<= 1.10");

    Series with, without;
    for (int rep = 0; rep < REPS; ++rep) {
        with.a.push_back(run_worker(self, {"unprivileged"}, preloaded).a.at(0));
        without.a.push_back(run_worker(self, {"unprivileged"}, {}).a.at(0));
    }
    printf("\n4. An unprivileged bind (port 5000)\n");
    row("with the library preloaded", with.a);
    row("without", without.a);
    ratio("ratio", ratios(with.a, without.a), "<= 1.05");

    const Series start = run_worker(self, {"startup", "/bin/true", library}, {});
    printf("\n5. Start-up of a small dynamically linked program (/bin/true)\n");
    row("with the library preloaded", start.a);
    row("without", start.b);
    ratio("ratio", ratios(start.a, start.b), "<= 1.10");
    return 0;
}
