// vavudazuvar's benchmark: what a privileged bind through the library costs against the floor,
// the bare start and wait of a static do-nothing program with the socket on its descriptor 0, and
// what the library costs everything else. Runs as
// root: it sets up private namespaces, a policy and an ordinary user as the end-to-end tests do,
// and the measuring itself happens in worker processes of that user.
#include "measure.h"
#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace measure;

// The C library's own posix_spawn. The workers run with the library preloaded, and its
// posix_spawn hands a static program to brindlet's supervisor: a floor started through it would
// carry our own cost.
int bare_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions, char *const argv[],
               char *const envp[])
{
    using Spawn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                          char *const[], char *const[]);
    static const Spawn spawn = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void *found = libc != nullptr ? dlsym(libc, "posix_spawn") : nullptr;
        if (found == nullptr)
            exit(1);
        return reinterpret_cast<Spawn>(found);
    }();
    return spawn(pid, path, actions, nullptr, argv, envp);
}

// Microseconds per fresh socket handed to `program` as its descriptor 0, by posix_spawn, with
// `args` and an empty environment, and waited for.
double time_spawns(const char *program, const std::vector<const char *> &args, int count)
{
    std::vector<char *> argv = {const_cast<char *>(program)};
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, s, 0);
        pid_t pid = 0;
        if (bare_spawn(&pid, program, &actions, argv.data(), envp) != 0)
            exit(1);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        close(s);
    }
    return micros_since(start) / count;
}

// The floor of a privileged bind: a static do-nothing program started on the socket. No bind can
// be granted by another process for less.
double time_floor(const char *nothing, int count) { return time_spawns(nothing, {}, count); }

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
        if (bare_spawn(&pid, program, nullptr, argv, preload != nullptr ? with : without) != 0)
            exit(1);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return micros_since(start) / count;
}

// The worker, run as the user: prints one line per repetition, the microseconds per operation
// of each case that the row compares.
int worker(const std::string &row, char **argv)
{
    if (row == "privileged") {
        // A bind through the library and the helper, and the floor, taking turns.
        const char *nothing = argv[0];
        time_binds(443, 10);  // warm: the library's first lookup, the pages of its code
        for (int rep = 0; rep < REPS; ++rep) {
            const double bind = time_binds(443, 200);
            const double floor = time_floor(nothing, 200);
            printf("%f %f\n", bind, floor);
        }
    } else if (row == "threaded") {
        // The same from a host with a second thread, which could wait for our children.
        std::thread idle([] { pause(); });
        idle.detach();
        const char *nothing = argv[0];
        time_binds(443, 10);
        for (int rep = 0; rep < REPS; ++rep) {
            const double bind = time_binds(443, 200);
            const double floor = time_floor(nothing, 200);
            printf("%f %f\n", bind, floor);
        }
        (void)fflush(stdout);
        _exit(0);
    } else if (row == "helper") {
        // The helper started by hand for 127.0.0.1:443, and the floor, taking turns.
        const char *helper = getenv("VAVUDAZUVAR_HELPER");
        if (helper == nullptr)
            return 1;
        for (int rep = 0; rep < REPS; ++rep) {
            const double start = time_spawns(helper, {"100007f", "bb01"}, 200);
            const double floor = time_floor(argv[0], 200);
            printf("%f %f\n", start, floor);
        }
    } else if (row == "rules") {
        // One repetition a process: the parent alternates the short and the long file.
        const int count = static_cast<int>(std::strtol(argv[0], nullptr, 10));
        time_binds(80, 2);  // warm: the library's first lookup, the file in the page cache
        printf("%f\n", time_binds(80, count));
    } else if (row == "memory") {
        // One repetition a process, its memory touched first; the bind and the floor take turns
        // in it.
        const size_t size = static_cast<size_t>(std::strtol(argv[0], nullptr, 10)) << 20;
        if (size > 0) {
            void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED)
                return 1;
            for (size_t i = 0; i < size; i += 4096)
                static_cast<char *>(memory)[i] = 1;
        }
        time_binds(443, 10);
        double bind = 0, floor = 0;
        for (int turn = 0; turn < 4; ++turn) {
            bind += time_binds(443, 50) / 4;
            floor += time_floor(argv[1], 50) / 4;
        }
        printf("%f %f\n", bind, floor);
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
        (void)fprintf(stderr, "bench: worker %s failed (%d): %s\n", args[0].c_str(), r.status, r.err.c_str());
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

std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(a[i] / b[i]);
    return r;
}

void ratio(const char *what, const std::vector<double> &r, const char *target)
{
    printf("  %-58s %10.3f×     ±%4.1f%%%s%s\n", what, median(r), spread(r), *target != '\0' ? "   target " : "",
           target);
}

// What every row needs: this program and the do-nothing one placed where the user can run them,
// and the library.
struct Setup {
    std::string self, nothing, library;
    std::vector<std::string> preloaded;
};

// A bind granted by a port entry, measured by `worker` with `env`, and the floor, taking turns.
void against_floor(const Setup &setup, const char *worker, const std::vector<std::string> &env, const char *title,
                   const char *measured, const char *floor, const char *target)
{
    sandbox::write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
    const Series p = run_worker(setup.self, {worker, setup.nothing}, env);
    printf("%s\n", title);
    row(measured, p.a);
    row(floor, p.b);
    ratio("ratio", ratios(p.a, p.b), target);
}

void privileged_row(const Setup &setup)
{
    against_floor(setup, "privileged", setup.preloaded,
                  "1. A privileged bind through the library, granted by a port entry",
                  "bind through the library and the helper",
                  "baseline (the floor): posix_spawn + wait, static do-nothing", "<= 1.15");
}

void threaded_row(const Setup &setup)
{
    against_floor(setup, "threaded", setup.preloaded, "\n1b. The same from a host with a second thread",
                  "bind through the library and the helper", "baseline (the floor) from the same host", "");
}

void helper_row(const Setup &setup)
{
    against_floor(setup, "helper", {"VAVUDAZUVAR_HELPER=" + sandbox::helper_path()},
                  "\n1c. The set-user-ID helper alone, granting by a port entry, started by posix_spawn",
                  "posix_spawn + wait of the helper", "baseline (the floor): posix_spawn + wait, static do-nothing",
                  "");
}

void rule_file_row(const Setup &setup)
{
    const std::string rules = sandbox::user_rules();
    // Different lines, each a well-formed rule whose ports cover the request and whose address
    // does not (past 10.255.255.0 the octets exceed 255 and the range check turns them down),
    // the granting line last. The short file is the long one's start, so the difference between
    // the two is what 99,000 lines cost the helper.
    const auto rule_file = [](int lines) {
        std::string text;
        char line[32];
        for (int i = 0; i < lines - 1; ++i) {
            (void)snprintf(line, sizeof line, "10.%d.%d.0/24:1,1023\n", i / 256, i % 256);
            text += line;
        }
        return text + "127.0.0.0/24:1,1023\n";
    };
    const std::string short_file = rule_file(1000), long_file = rule_file(100000);
    Series by_file;
    for (int rep = 0; rep < REPS; ++rep) {
        sandbox::write_file(rules, short_file);
        by_file.a.push_back(run_worker(setup.self, {"rules", "200"}, setup.preloaded).a.at(0));
        sandbox::write_file(rules, long_file);
        by_file.b.push_back(run_worker(setup.self, {"rules", "20"}, setup.preloaded).a.at(0));
    }
    sandbox::remove_path(rules);
    std::vector<double> per_line;
    per_line.reserve(by_file.a.size());
    for (size_t i = 0; i < by_file.a.size(); ++i)
        per_line.push_back((by_file.b[i] - by_file.a[i]) / 99000 * 1000);
    std::vector<double> lines_per_second;
    lines_per_second.reserve(per_line.size());
    for (const double ns : per_line)
        lines_per_second.push_back(1e3 / ns);
    printf("\n2. The same, granted by the last line of a rule file\n");
    row("1,000-line rule file", by_file.a);
    row("100,000-line rule file", by_file.b);
    row("cost per line", per_line, "ns");
    row("lines per second (millions)", lines_per_second, "M ");
    printf("  %-58s %22s target >= 10 M lines/s\n", "", "");
}

void large_host_row(const Setup &setup)
{
    sandbox::write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
    // One host per repetition: touching 4 GiB takes longer than the binds.
    Series large;
    for (int rep = 0; rep < REPS; ++rep) {
        const Series one = run_worker(setup.self, {"memory", "4096", setup.nothing}, setup.preloaded);
        large.a.push_back(one.a.at(0));
        large.b.push_back(one.b.at(0));
    }
    printf("\n3. The privileged bind from a host with 4 GiB of touched memory\n");
    row("bind through the library and the helper", large.a);
    row("baseline (the floor) from the same host", large.b);
    ratio("ratio", ratios(large.a, large.b), "<= 1.15");
}

void unprivileged_row(const Setup &setup)
{
    Series with, without;
    for (int rep = 0; rep < REPS; ++rep) {
        with.a.push_back(run_worker(setup.self, {"unprivileged"}, setup.preloaded).a.at(0));
        without.a.push_back(run_worker(setup.self, {"unprivileged"}, {}).a.at(0));
    }
    printf("\n4. An unprivileged bind (port 5000)\n");
    row("with the library preloaded", with.a);
    row("without", without.a);
    ratio("ratio", ratios(with.a, without.a), "<= 1.05");
}

void startup_row(const Setup &setup)
{
    const Series start = run_worker(setup.self, {"startup", "/bin/true", setup.library}, {});
    printf("\n5. Start-up of a small dynamically linked program (/bin/true)\n");
    row("with the library preloaded", start.a);
    row("without", start.b);
    ratio("ratio", ratios(start.a, start.b), "<= 1.10");
}

const struct {
    const char *number;
    void (*run)(const Setup &);
} ROWS[] = {
    {"1", privileged_row}, {"1b", threaded_row},    {"1c", helper_row}, {"2", rule_file_row},
    {"3", large_host_row}, {"4", unprivileged_row}, {"5", startup_row},
};

}  // namespace

// With row numbers as arguments, only those rows run.
int main(int argc, char **argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--worker")
        return worker(argv[2], argv + 3);

    measure::enter_sandbox("bench");
    Setup setup;
    setup.self = sandbox::place_program("/proc/self/exe");
    setup.nothing = sandbox::place_program(NOTHING_PROGRAM);
    setup.library = sandbox::prefix() + "/lib/vavudazuvar/libvavudazuvar.so";
    setup.preloaded = {"LD_PRELOAD=" + setup.library};
    const std::vector<std::string> only(argv + 1, argv + argc);

    printf("vavudazuvar benchmark: median of %d runs, spread ± half the interquartile range\n\n", REPS);
    for (const auto &r : ROWS)
        if (only.empty() || std::find(only.begin(), only.end(), r.number) != only.end())
            r.run(setup);
    return 0;
}
