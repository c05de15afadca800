// What `brindlet-policy ports` costs on a busy machine, against the floor: a static program that
// only lists the privileged sockets with one raw sock_diag dump and reads every /proc/PID/fd
// link once, started and waited for the same way. Runs as root inside the tests' sandbox, whose
// network namespace holds the 10,000 sockets; no port of the machine is touched.
#include "measure.h"
#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace measure;

constexpr int SOCKETS = 10000;

// A socket of the test user's (a socket belongs to whoever makes it) bound by root, as the
// helper binds for the user.
int users_socket(int type, uint32_t address, unsigned port)
{
    if (seteuid(sandbox::USER_ID) != 0)
        exit(1);
    const int s = socket(AF_INET, type, 0);
    if (seteuid(0) != 0 || s < 0)
        exit(1);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(address);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || (type == SOCK_STREAM && listen(s, 1) != 0)) {
        perror("ports_bench: bind");
        exit(1);
    }
    return s;
}

// A process holding SOCKETS sockets, `privileged` of them on distinct privileged addresses and
// ports, half TCP listeners and half UDP; the rest on ports from 10000 up. Ends with the pipe.
pid_t hold_sockets(int privileged)
{
    int ready[2];
    if (pipe(ready) != 0)
        exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit enough{SOCKETS + 100, SOCKETS + 100};
        if (setrlimit(RLIMIT_NOFILE, &enough) != 0)
            exit(1);
        for (int i = 0; i < SOCKETS; ++i) {
            const int type = i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM;
            if (i < privileged)  // 127.0.1.1 to 127.0.1.10, ports 1 to 1000
                users_socket(type, 0x7f000101 + static_cast<uint32_t>(i / 1000), 1 + static_cast<unsigned>(i % 1000));
            else
                users_socket(type, 0x7f000001, 10000 + static_cast<unsigned>(i));
        }
        // Then the user's alone, as a server that got its sockets from the helper: without
        // root's capabilities, so that the kernel grants none of them and each is judged.
        const gid_t group = sandbox::USER_GROUP;
        if (setgroups(1, &group) != 0 || setresgid(group, group, group) != 0 ||
            setresuid(sandbox::USER_ID, sandbox::USER_ID, sandbox::USER_ID) != 0)
            exit(1);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1) {
        (void)fprintf(stderr, "ports_bench: the holder of the sockets failed\n");
        exit(1);
    }
    close(ready[0]);
    return pid;
}

// Processor time of the children waited for so far, user and system, in microseconds.
struct Cpu {
    double user, system;
};

Cpu children_cpu()
{
    rusage usage{};
    (void)getrusage(RUSAGE_CHILDREN, &usage);
    const auto micros = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {micros(usage.ru_utime), micros(usage.ru_stime)};
}

// Microseconds per start and wait of argv, its output going nowhere; with `cpu`, the processor
// time per run that it and the children it waited for took, in milliseconds.
double time_runs(const std::vector<std::string> &args, int count, Cpu *cpu = nullptr)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const Cpu before = children_cpu();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0)
            exit(1);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
            (void)fprintf(stderr, "ports_bench: %s failed (%d)\n", argv[0], status);
            exit(1);
        }
    }
    const double took = micros_since(start) / count;
    posix_spawn_file_actions_destroy(&actions);
    if (cpu != nullptr) {
        const Cpu after = children_cpu();
        *cpu = {(after.user - before.user) / count / 1000, (after.system - before.system) / count / 1000};
    }
    return took;
}

void ports_row(const char *title, int privileged, int count, const char *target)
{
    const pid_t holder = hold_sockets(privileged);
    const std::vector<std::string> tool = {sandbox::prefix() + "/sbin/brindlet-policy", "ports"};
    std::vector<double> measured, floor, dump_only;
    // The processor time of each, user and system: where processors are all busy, that rather
    // than the time on the clock is what a run waits for.
    std::vector<double> user, system, floor_user, floor_system;
    time_runs(tool, 1);  // warm: the program's pages, the policy's inodes
    for (int rep = 0; rep < REPS; ++rep) {
        Cpu cpu{}, floor_cpu{};
        measured.push_back(time_runs(tool, count, &cpu) / 1000);
        floor.push_back(time_runs({PORTS_FLOOR}, count, &floor_cpu) / 1000);
        dump_only.push_back(time_runs({PORTS_FLOOR, "dump"}, count) / 1000);
        user.push_back(cpu.user);
        system.push_back(cpu.system);
        floor_user.push_back(floor_cpu.user);
        floor_system.push_back(floor_cpu.system);
    }
    sandbox::kill_and_wait(holder);
    std::vector<double> ratio, cpu_ratio;
    for (size_t i = 0; i < measured.size(); ++i) {
        ratio.push_back(measured[i] / floor[i]);
        cpu_ratio.push_back((user[i] + system[i]) / (floor_user[i] + floor_system[i]));
    }
    printf("%s\n", title);
    row("brindlet-policy ports", measured, "ms");
    row("baseline (the floor): raw sock_diag dumps + /proc/PID/fd scan", floor, "ms");
    row("the raw sock_diag dumps alone", dump_only, "ms");
    row("brindlet-policy ports: user time, its children's too", user, "ms");
    row("brindlet-policy ports: system time, its children's too", system, "ms");
    row("the floor: user time", floor_user, "ms");
    row("the floor: system time", floor_system, "ms");
    printf("  %-58s %10.3f×     ±%4.1f%%\n", "ratio of processor time, user and system", median(cpu_ratio),
           spread(cpu_ratio));
    printf("  %-58s %10.3f×     ±%4.1f%%   target: %s\n", "ratio to the floor", median(ratio), spread(ratio), target);
}

}  // namespace

// With row numbers as arguments, only those rows run.
int main(int argc, char **argv)
{
    const std::vector<std::string> only(argv + 1, argv + argc);
    const auto wanted = [&only](const char *number) {
        return only.empty() || std::find(only.begin(), only.end(), number) != only.end();
    };
    (void)setvbuf(stdout, nullptr, _IOLBF, 0);
    measure::enter_sandbox("ports_bench");
    // Every socket the user holds is granted by the rule file, so each is judged to the end.
    sandbox::write_file(sandbox::user_rules(), "127.0.0.0/8:1,1023\n");
    printf("brindlet-policy ports with %d sockets: median of %d runs, spread ± half the interquartile range\n\n",
           SOCKETS, REPS);
    if (wanted("9"))
        ports_row("9. 100 of them privileged, the rest on unprivileged ports", 100, 5, "well under 1 s");
    if (wanted("9b"))
        ports_row("\n9b. Every one of them privileged, each on an address and port of its own", SOCKETS, 1, "<= 1.5×");
    return 0;
}
