// Seccomp mode as users meet it: programs that bind by the system call itself (Go servers, a
// static C program, caddy) run under brindlet by an ordinary user, get the ports that the policy
// grants and answer a client over loopback; and programs that fight the supervisor.
#include "test_base.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using sandbox::write_file;
const std::vector<std::string> ENV = {"PATH=/tmp/programs:/usr/local/bin:/usr/bin:/bin", "HOME=/tmp/home",
                                      "LANG=C.UTF-8"};

bool ci()
{
    const char *variable = getenv("CI");
    return variable != nullptr && std::string(variable) == "true";
}

// Skips a test whose program is missing, except under CI, which installs everything.
#define REQUIRE_BUILT(path, what)                                                                                      \
    do {                                                                                                               \
        if (std::string(path).empty() || access(std::string(path).c_str(), X_OK) != 0) {                               \
            if (ci())                                                                                                  \
                FAIL() << (what) << " is missing (scripts/deps.sh --test installs it)";                                \
            GTEST_SKIP() << (what) << " is missing (scripts/deps.sh --test installs it)";                              \
        }                                                                                                              \
    } while (0)

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string read_file(const std::string &path)
{
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

class Seccomp : public SandboxTest<> {
protected:
    void prepare() override
    {
        grant("0.0.0.0/0:1,1023\n[::]/0:1,1023\n");
        sandbox::make_dir("/tmp/home", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
        binder_ = sandbox::place_program(DIRECT_BINDER);
    }

    void clean_up() override
    {
        if (server_ > 0)
            sandbox::stop(server_, LOG);
    }

    static void grant(const std::string &rules) { write_file(sandbox::user_rules(), rules); }

    // The program that the test names, placed where the user can run it; "" when not built.
    static std::string program(const std::string &built)
    {
        return built.empty() || access(built.c_str(), X_OK) != 0 ? "" : sandbox::place_program(built);
    }

    // brindlet with `args`, as the user, waited for.
    static sandbox::Result run(const std::vector<std::string> &args, const std::vector<std::string> &env = ENV)
    {
        return sandbox::run_as(sandbox::user(), sandbox::command_line(brindlet(), args), env);
    }

    // brindlet with `args` in the background, as the user.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env = ENV)
    {
        unlink(LOG);
        server_ = sandbox::spawn_as(sandbox::user(), sandbox::command_line(brindlet(), args), env, LOG);
    }

    std::string log()
    {
        std::string text = sandbox::stop(server_, LOG);
        server_ = -1;
        return text;
    }

    // The environment with a helper that takes its time, so that whatever the test does to the
    // program happens while its bind waits for the supervisor.
    static std::vector<std::string> slow_helper_env()
    {
        write_file("/tmp/slow-helper", "#!/bin/sh\n/bin/sleep 0.5\nexec " + sandbox::helper_path() + " \"$@\"\n", 0, 0,
                   0755);
        std::vector<std::string> env = ENV;
        env.push_back("VAVUDAZUVAR_HELPER=/tmp/slow-helper");
        return env;
    }

    // The environment with a helper that begins by leaving $HOME/helper-began and waits until
    // $HOME/release is there (or gives up after 30 s, leaving $HOME/helper-gave-up): a bind in
    // flight for as long as the test wants.
    static std::vector<std::string> waiting_helper_env()
    {
        write_file("/tmp/waiting-helper",
                   "#!/bin/sh\n: > /tmp/home/helper-began\ni=0\nwhile [ ! -e /tmp/home/release ]; do\n"
                   "  i=$((i + 1)); if [ $i -gt 3000 ]; then : > /tmp/home/helper-gave-up; break; fi\n"
                   "  /bin/sleep 0.01\ndone\nexec " +
                       sandbox::helper_path() + " \"$@\"\n",
                   0, 0, 0755);
        std::vector<std::string> env = ENV;
        env.push_back("VAVUDAZUVAR_HELPER=/tmp/waiting-helper");
        return env;
    }

    // Waits until the background program has written `text` to its log; false if it never does.
    bool wait_for_log(const std::string &text)
    {
        for (int i = 0; i < 600; ++i) {
            if (contains(read_log(), text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Holds the thread of brindlet's that enters system call `number` next, at its entry, with
    // every other thread of brindlet's (those made meanwhile among them) let go again: the held
    // thread, or -1. The program is let on by `mark`, written once brindlet is traced.
    pid_t hold_at_call(long number, const char *mark)
    {
        std::thread let_on([mark] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            write_file(mark, "");
        });
        const pid_t held = trace_until_call(number);
        let_on.join();
        return held;
    }

    pid_t trace_until_call(long number)
    {
        std::vector<pid_t> threads;
        for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(server_) + "/task"))
            threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
        for (const pid_t thread : threads)
            if (ptrace(PTRACE_SEIZE, thread, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE) != 0 ||
                ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0)
                return -1;
        pid_t held = -1;
        while (held < 0) {
            int status = 0;
            const pid_t thread = waitpid(-1, &status, __WALL);
            if (thread < 0 || !WIFSTOPPED(status))
                return -1;
            if (std::find(threads.begin(), threads.end(), thread) == threads.end())
                threads.push_back(thread);  // made since, and traced from its start
            int pass_on = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) <= 0)
                    return -1;
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == static_cast<unsigned long>(number)) {
                    held = thread;
                    continue;
                }
            } else if (WSTOPSIG(status) != SIGTRAP && status >> 16 != PTRACE_EVENT_STOP) {
                pass_on = WSTOPSIG(status);
            }
            if (ptrace(PTRACE_SYSCALL, thread, nullptr, pass_on) != 0)
                return -1;
        }
        // The others run, wait in a call, or have a stop not yet waited for: each is stopped and
        // let go.
        for (const pid_t thread : threads) {
            if (thread == held)
                continue;
            int status = 0;
            if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0 || waitpid(thread, &status, __WALL) != thread ||
                ptrace(PTRACE_DETACH, thread, nullptr, nullptr) != 0)
                return -1;
        }
        return held;
    }

    static std::string read_log()
    {
        std::stringstream text;
        text << std::ifstream(LOG).rdbuf();
        return text.str();
    }

    // Waits for the background brindlet and returns its status as waitpid tells it.
    int wait_server()
    {
        int status = 0;
        while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
        }
        server_ = -1;
        return status;
    }

    static constexpr const char *LOG = "/tmp/server.log";
    std::string binder_;
    pid_t server_ = -1;
};

// ---- Servers ---------------------------------------------------------------------------------

enum class Needs { NOTHING, GO, CADDY };

struct ServerCase {
    const char *name;
    Needs needs;
    std::vector<std::string> args;  // after brindlet --verbose; BINDER, GO_STATIC and GO_CGO are replaced
    std::vector<const char *> clients;
    unsigned port;
    const char *answer;
    const char *report;
};
void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }


class Servers : public Seccomp, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(Servers, AnswerOnTheGrantedPort)
{
    const ServerCase &c = GetParam();
    std::vector<std::string> args = {"--verbose"};
    for (const std::string &arg : c.args) {
        if (arg == "BINDER") {
            args.push_back(binder_);
        } else if (arg == "GO_STATIC" || arg == "GO_CGO") {
            const std::string path = program(arg == "GO_STATIC" ? GO_STATIC : GO_CGO);
            REQUIRE_BUILT(path, "the Go test server (needs golang-go)");
            args.push_back(path);
        } else {
            args.push_back(arg);
        }
    }
    if (c.needs == Needs::CADDY) {
        REQUIRE_BUILT("/usr/bin/caddy", "caddy");
        sandbox::make_dir("/tmp/www", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
        write_file("/tmp/www/hello.txt", "hello from caddy\n");
    }
    start(args);
    const std::string request = c.needs == Needs::CADDY ? "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n" : "";
    for (const char *client : c.clients) {
        const std::string answer = sandbox::tcp_exchange(client, c.port, request, 30);
        EXPECT_TRUE(contains(answer, c.answer)) << client << ": " << answer;
    }
    const std::string output = log();
    EXPECT_TRUE(contains(output, c.report)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, Servers,
    ::testing::Values(ServerCase{"StaticC",
                                 Needs::NOTHING,
                                 {"BINDER", "serve", "127.0.0.1", "80"},
                                 {"127.0.0.1"},
                                 80,
                                 "hello from a direct binder",
                                 "vavudazuvar: 127.0.0.1:80 granted"},
                      ServerCase{"ForkedChildBinds",
                                 Needs::NOTHING,
                                 {"BINDER", "fork-serve", "127.0.0.1", "443"},
                                 {"127.0.0.1"},
                                 443,
                                 "hello from a direct binder",
                                 "vavudazuvar: 127.0.0.1:443 granted"},
                      ServerCase{"ThroughAShell",
                                 Needs::NOTHING,
                                 {"--mode=seccomp", "/bin/sh", "-c", "exec direct_binder serve ::1 25"},
                                 {"::1"},
                                 25,
                                 "hello from a direct binder",
                                 "vavudazuvar: [::1]:25 granted"},
                      ServerCase{"GoStatic",
                                 Needs::GO,
                                 {"GO_STATIC", "serve", "127.0.0.1:80"},
                                 {"127.0.0.1"},
                                 80,
                                 "hello from go",
                                 "vavudazuvar: 127.0.0.1:80 granted"},
                      ServerCase{"GoCgoDualStack",
                                 Needs::GO,
                                 {"GO_CGO", "serve", ":80"},
                                 {"127.0.0.1", "::1"},
                                 80,
                                 "hello from go",
                                 "vavudazuvar: [::]:80 granted"},
                      ServerCase{"Caddy",
                                 Needs::CADDY,
                                 {"caddy", "file-server", "--listen", "127.0.0.1:80", "--root", "/tmp/www"},
                                 {"127.0.0.1"},
                                 80,
                                 "hello from caddy",
                                 "vavudazuvar: 127.0.0.1:80 granted"}),
    [](const ::testing::TestParamInfo<ServerCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(Seccomp, EightGoroutinesOnTheirOwnThreadsBindAtOnce)
{
    const std::string go = program(GO_STATIC);
    REQUIRE_BUILT(go, "the Go test server (needs golang-go)");
    const sandbox::Result r = run({"--verbose", go, "parallel", "81", "8"});
    std::string expected;
    for (int port = 81; port < 89; ++port) {
        expected += "listening on 127.0.0.1:" + std::to_string(port) + "\n";
        EXPECT_TRUE(contains(r.err, "vavudazuvar: 127.0.0.1:" + std::to_string(port) + " granted")) << r.err;
    }
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST_F(Seccomp, KernelsWithoutThreadPidfdsServeEveryThread)
{
    // Before Linux 6.9 a thread that is not its process's first has no pidfd of its own, and
    // before 6.13 no pidfd tells IDs: the supervisor goes by /proc and the thread group.
    const std::string go = program(GO_STATIC);
    REQUIRE_BUILT(go, "the Go test server (needs golang-go)");
    const std::string older = sandbox::place_program(OLDER_KERNEL);
    const std::string ids = std::to_string(sandbox::USER_ID);
    const sandbox::Result r = sandbox::run_as(sandbox::ROOT,
                                              {older, "6.8", ids, ids, brindlet(), go, "parallel", "81", "8"}, ENV);
    std::string expected;
    for (int port = 81; port < 89; ++port)
        expected += "listening on 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_EQ(r.out, expected) << r.err;
    const sandbox::Result leader = sandbox::run_as(
        sandbox::ROOT, {older, "6.8", ids, ids, brindlet(), binder_, "bind", "127.0.0.1", "80"}, ENV);
    EXPECT_EQ(leader.out, "bind: 0\n") << leader.err;
}

TEST_F(Seccomp, KernelsBefore519GetPreloadModeOrAReason)
{
    const std::string older = sandbox::place_program(OLDER_KERNEL);
    const std::string ids = std::to_string(sandbox::USER_ID);
    const sandbox::Result fallback = sandbox::run_as(
        sandbox::ROOT, {older, "5.18", ids, ids, brindlet(), binder_, "bind", "127.0.0.1", "5000"}, ENV);
    EXPECT_TRUE(contains(fallback.err, "seccomp mode needs Linux 5.19 or later")) << fallback.err;
    EXPECT_TRUE(contains(fallback.err, "in preload mode")) << fallback.err;
    EXPECT_EQ(fallback.out, "bind: 0\n");
    const sandbox::Result forced = sandbox::run_as(
        sandbox::ROOT, {older, "5.18", ids, ids, brindlet(), "--mode=seccomp", "/bin/echo", "ran"}, ENV);
    EXPECT_EQ(forced.status, 2);
    EXPECT_TRUE(contains(forced.err, "seccomp mode needs Linux 5.19 or later")) << forced.err;
    EXPECT_EQ(forced.out, "");
}

TEST_F(Seccomp, DaemonKeepsItsCoverageAfterBrindletReturns)
{
    // The daemon binds after its parents, PROGRAM among them, are gone.
    const sandbox::Result r = run({binder_, "daemon", "127.0.0.1", "80"});
    ASSERT_EQ(r.status, 0) << r.err;
    const pid_t daemon = static_cast<pid_t>(std::strtol(r.out.substr(r.out.find(' ') + 1).c_str(), nullptr, 10));
    ASSERT_GT(daemon, 0) << r.out;
    EXPECT_EQ(sandbox::tcp_exchange("127.0.0.1", 80, "", 20), "hello from a direct binder\n");
    sandbox::kill_and_wait(daemon);
}

// Every bind in flight or queued holds copies of the program's descriptors in the supervisor,
// hundreds when many threads bind at once: the supervisor must not run out under a soft limit
// that the program was given, as long as the hard limit allows more.
TEST_F(Seccomp, ALowDescriptorLimitRefusesNoGrant)
{
    grant("127.0.0.1/32:80,80\n");
    const auto low = [] {
        const rlimit files{8, 1024};  // enough for brindlet to start, and no more
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            _exit(119);
    };
    const sandbox::Result r = sandbox::run_hostile(
        sandbox::user(), brindlet(), {brindlet(), "--mode=seccomp", binder_, "bind", "127.0.0.1", "80"}, ENV, -1, low);
    EXPECT_EQ(r.out, "bind: 0\n") << r.err;
    // The program keeps the limit it was started with.
    const sandbox::Result limit = sandbox::run_hostile(
        sandbox::user(), brindlet(), {brindlet(), "--mode=preload", "/bin/sh", "-c", "ulimit -n"}, ENV, -1, low);
    EXPECT_EQ(limit.out, "8\n") << limit.err;
}

TEST_F(Seccomp, RefusedBindFailsWithEacces)
{
    grant("127.0.0.1/32:443,443\n");
    const sandbox::Result r = run({"--verbose", binder_, "bind", "127.0.0.1", "80"});
    EXPECT_EQ(r.out, "bind: EACCES\n");
    EXPECT_TRUE(contains(r.err, "vavudazuvar: 127.0.0.1:80 refused: no rule in your rule file covers it")) << r.err;
    EXPECT_EQ(r.status, 1);
}

// The refusal line goes where the program writes its errors, and must never hold up the
// supervisor, which serves the whole tree, nor land in the socket being bound.
TEST_F(Seccomp, TheRefusalLineNeitherWaitsNorFillsTheSocket)
{
    grant("127.0.0.1/32:443,443\n");
    for (const char *how : {"stderr-closed", "stderr-stalled"}) {
        SCOPED_TRACE(how);
        const sandbox::Result r = run({binder_, "bind", "127.0.0.1", "80", how});
        EXPECT_EQ(r.out, "bind: EACCES\n");
        EXPECT_EQ(r.status, 1);
    }
}

// The program's standard error a terminal whose output is stopped, as by Ctrl-S: the refusal
// line cannot go out, and must not keep the supervisor from the tree's other binds and signals.
// The terminal is the user's, as a login's is, which brindlet can open again; or another user's,
// which it cannot. A terminal that runs gets the line.
struct TerminalCase {
    const char *name;
    bool users;    // the terminal belongs to the user
    bool stopped;  // its output is stopped
    bool line;     // the refusal line reaches it
};
void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

class Terminals : public Seccomp, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(Terminals, HoldUpNoOtherBindNorSignal)
{
    const TerminalCase &c = GetParam();
    grant("127.0.0.1/32:80,80\n");
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(side, 0);
    if (c.users) {
        ASSERT_EQ(fchown(side, sandbox::USER_ID, static_cast<gid_t>(-1)), 0);
    }
    if (c.stopped) {
        ASSERT_EQ(tcflow(side, TCOOFF), 0);
    }
    const sandbox::Result r = sandbox::run_hostile(
        sandbox::user(), brindlet(), {brindlet(), "--mode=seccomp", binder_, "refused-line", "127.0.0.1", "80", "443"},
        ENV, -1, [side] {
            if (dup2(side, 2) != 2)
                _exit(119);
        });
    tcflow(side, TCOON);
    close(side);
    std::string shown;
    char buffer[4096];
    for (ssize_t n = 0; (n = read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<size_t>(n));
    close(terminal);
    EXPECT_EQ(r.out, "443: EACCES\n80: 0\nsignal passed\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(contains(shown, "vavudazuvar: 127.0.0.1:443 refused"), c.line) << shown;
}

INSTANTIATE_TEST_SUITE_P(Seccomp, Terminals,
                         ::testing::Values(TerminalCase{"StoppedAndTheUsers", true, true, false},
                                           TerminalCase{"StoppedAndAnotherUsers", false, true, false},
                                           TerminalCase{"RunningAndTheUsers", true, false, true}),
                         [](const ::testing::TestParamInfo<TerminalCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A program that closed its standard error may bind the socket it then got as descriptor 2: the
// helper gets /dev/null as its standard error instead, and never writes its diagnostics into the
// socket (where a write would raise SIGPIPE).
TEST_F(Seccomp, HelperNeverGetsTheSocketAsItsStandardError)
{
    grant("127.0.0.1/32:80,80\n");
    write_file("/tmp/telling-helper",
               "#!/bin/sh\nreadlink /proc/$$/fd/2 > /tmp/home/helper-error\nexec " + sandbox::helper_path() +
                   " \"$@\"\n",
               0, 0, 0755);
    std::vector<std::string> env = ENV;
    env.push_back("VAVUDAZUVAR_HELPER=/tmp/telling-helper");
    for (const char *how : {"stderr-closed", "plain"}) {
        SCOPED_TRACE(how);
        unlink("/tmp/home/helper-error");
        const sandbox::Result r = run({"--mode=seccomp", binder_, "bind", "127.0.0.1", "80", how}, env);
        EXPECT_EQ(r.out, "bind: 0\n") << r.err;
        const std::string error = read_file("/tmp/home/helper-error");
        if (std::string(how) == "plain")
            EXPECT_EQ(error.rfind("pipe:", 0), 0U) << error;  // the program's own, as it got it
        else
            EXPECT_EQ(error, "/dev/null\n");
    }
}

TEST_F(Seccomp, MissingHelperIsNamedAndTheBindRefused)
{
    std::vector<std::string> env = ENV;
    env.push_back("VAVUDAZUVAR_HELPER=/tmp/no-such-helper");
    const sandbox::Result r = run({"--verbose", binder_, "bind", "127.0.0.1", "80"}, env);
    EXPECT_EQ(r.out, "bind: EACCES\n");
    EXPECT_TRUE(contains(r.err, "vavudazuvar: 127.0.0.1:80 refused: the helper /tmp/no-such-helper is missing"))
        << r.err;
}

// The 32-bit x86 test programs, by the bind system call and by socketcall; empty elsewhere.
const char *const I386_BINDERS[] = {I386_BIND, I386_SOCKETCALL};

class I386 : public Seccomp, public ::testing::WithParamInterface<size_t> {};

TEST_P(I386, BindsThroughEitherDoor)
{
    REQUIRE_BUILT(I386_BINDERS[GetParam()], "the i386 test program (x86-64 only)");
    const std::string binder = program(I386_BINDERS[GetParam()]);
    const sandbox::Result granted = run({"--verbose", binder});
    EXPECT_EQ(granted.status, 0) << granted.err;
    EXPECT_TRUE(contains(granted.err, "vavudazuvar: 127.0.0.1:80 granted")) << granted.err;
    grant("127.0.0.1/32:443,443\n");
    EXPECT_EQ(run({binder}).status, EACCES);
}

INSTANTIATE_TEST_SUITE_P(Seccomp, I386, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t> &param_info) {
                             return std::string(param_info.param == 0 ? "BindSystemCall" : "Socketcall");
                         });


// ---- The kernel's answers -------------------------------------------------------------------

struct AnswerCase {
    const char *name;
    std::vector<std::string> args;  // after the binder
    const char *out;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Answers : public Seccomp, public ::testing::WithParamInterface<AnswerCase> {};

// What the program finds is what the kernel would have done, had it the grant: the port is
// really bound, and only where the kernel takes the address.
TEST_P(Answers, AreTheKernelsOwn)
{
    std::vector<std::string> args = {binder_};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const sandbox::Result r = run(args);
    EXPECT_EQ(r.out, GetParam().out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, Answers,
    ::testing::Values(
        AnswerCase{"UnprivilegedPortIsReallyBound", {"bind", "127.0.0.1", "5000", "name"}, "bind: 0\nbound: 5000\n"},
        AnswerCase{"HighestPrivilegedPortIsGranted", {"bind", "127.0.0.1", "1023", "name"}, "bind: 0\nbound: 1023\n"},
        AnswerCase{"HighestPrivilegedPortIsGrantedOverIpv6", {"bind", "::1", "1023", "name"}, "bind: 0\nbound: 1023\n"},
        AnswerCase{"LongestLengthIsTaken", {"bind", "127.0.0.1", "80", "length=128"}, "bind: 0\n"},
        AnswerCase{"LengthBeyondAnyAddressIsRefused", {"bind", "127.0.0.1", "80", "length=129"}, "bind: EINVAL\n"},
        AnswerCase{"LengthTooShortForTheFamilyIsRefused", {"bind", "127.0.0.1", "80", "length=15"}, "bind: EINVAL\n"},
        // Old programs' form, which the kernel binds as AF_INET 0.0.0.0 on an IPv4 socket alone.
        AnswerCase{"UnspecifiedFamilyOnIpv4IsTheIpv4Bind", {"bind", "0.0.0.0", "80", "unspec"}, "bind: 0\nbound: 80\n"},
        AnswerCase{"UnspecifiedFamilyWithAnotherAddressIsRefused",
                   {"bind", "127.0.0.1", "80", "unspec"},
                   "bind: EAFNOSUPPORT\nbound: 0\n"},
        AnswerCase{
            "UnspecifiedFamilyOnIpv6IsRefused", {"bind", "::", "80", "unspec"}, "bind: EAFNOSUPPORT\nbound: 0\n"},
        AnswerCase{
            "Ipv4FamilyOnIpv6KeepsTheKernelsErrno", {"bind", "::", "80", "inet"}, "bind: EAFNOSUPPORT\nbound: 0\n"}),
    [](const ::testing::TestParamInfo<AnswerCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(Seccomp, UnspecifiedFamilyIsJudgedAsTheIpv4Bind)
{
    grant("0.0.0.0/32:80,80\n");
    const sandbox::Result granted = run({"--verbose", binder_, "bind", "0.0.0.0", "80", "unspec"});
    EXPECT_EQ(granted.out, "bind: 0\nbound: 80\n") << granted.err;
    EXPECT_TRUE(contains(granted.err, "vavudazuvar: 0.0.0.0:80 granted")) << granted.err;
    grant("0.0.0.0/32:443,443\n");
    const sandbox::Result refused = run({binder_, "bind", "0.0.0.0", "80", "unspec"});
    EXPECT_EQ(refused.out, "bind: EACCES\nbound: 0\n") << refused.err;
    EXPECT_TRUE(contains(refused.err, "vavudazuvar: 0.0.0.0:80 refused: no rule in your rule file covers it"))
        << refused.err;
}

TEST_F(Seccomp, ProgramWithAnotherEffectiveUserGetsTheKernelsRefusal)
{
    // brindlet and the program hold CAP_SYS_PTRACE and CAP_SETUID: the program may take another
    // effective user ID, and nothing but brindlet's own check of the IDs keeps it from reading
    // the program and taking its socket then; the helper would judge brindlet's real user, who
    // is granted the port.
    constexpr uid_t OTHER = sandbox::USER_ID + 7;
    const auto start_with_saved_id = [] {
        if (setgroups(0, nullptr) != 0 ||
            setresgid(sandbox::USER_GROUP, sandbox::USER_GROUP, sandbox::USER_GROUP) != 0 ||
            prctl(PR_SET_KEEPCAPS, 1) != 0 || setresuid(sandbox::USER_ID, sandbox::USER_ID, sandbox::USER_ID) != 0)
            _exit(119);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        data[0].effective = data[0].permitted = data[0].inheritable = (1u << CAP_SYS_PTRACE) | (1u << CAP_SETUID);
        if (syscall(SYS_capset, &header, data) != 0 ||
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_PTRACE, 0, 0) != 0 ||
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SETUID, 0, 0) != 0)
            _exit(119);
    };
    const std::string euid = "euid=" + std::to_string(OTHER);
    const sandbox::Result changed = sandbox::run_hostile(sandbox::ROOT, brindlet(),
                                                         {brindlet(), binder_, "bind", "127.0.0.1", "80", euid}, ENV,
                                                         -1, start_with_saved_id);
    EXPECT_EQ(changed.out, "bind: EACCES\n") << changed.err;
    // The same start, the IDs unchanged: granted, so it is the change that refuses.
    const sandbox::Result same = sandbox::run_hostile(sandbox::ROOT, brindlet(),
                                                      {brindlet(), binder_, "bind", "127.0.0.1", "80", "name"}, ENV, -1,
                                                      start_with_saved_id);
    EXPECT_EQ(same.out, "bind: 0\nbound: 80\n") << same.err;
}


// A process of `who` made with the process ID `pid` (free, as the caller knows), holding a TCP
// socket on descriptor `fd` and dumpable, as any process of the user is. It writes a byte to
// `answer` once it is all that, and then, once `ask` has a byte, the port its socket is bound
// to. -1 when it cannot be made.
pid_t make_with_pid(pid_t pid, int fd, const sandbox::Identity &who, int ask, int answer)
{
    clone_args args{};
    pid_t wanted = pid;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long made = syscall(SYS_clone3, &args, sizeof args);
    if (made != 0)
        return static_cast<pid_t>(made);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || (s != fd && dup2(s, fd) != fd) || !sandbox::become(who) || prctl(PR_SET_DUMPABLE, 1) != 0)
        _exit(1);
    char byte = 0;
    if (write(answer, &byte, 1) != 1 || read(ask, &byte, 1) != 1)
        _exit(1);
    sockaddr_in name{};
    socklen_t length = sizeof name;
    const int port = getsockname(fd, reinterpret_cast<sockaddr *>(&name), &length) == 0 ? ntohs(name.sin_port) : -1;
    (void)!write(answer, &port, sizeof port);
    _exit(0);
}

TEST_F(Seccomp, ThreadIdReusedWhileItsBindWaitsGetsNothingBound)
{
    // brindlet is held (by ptrace) just before it opens the waiting target's pidfd; meanwhile the
    // target dies, is reaped, and another process of the same user takes its ID, with a socket
    // on the same descriptor. What brindlet opens then is that process: it must see that the
    // bind no longer waits, and leave the other process's socket alone.
    unlink("/tmp/home/go");
    start({"--verbose", binder_, "waiting-child", "127.0.0.1", "80"});
    ASSERT_TRUE(wait_for_log("child ")) << read_log();
    const std::string log = read_log();
    char *after = nullptr;
    const auto child = static_cast<pid_t>(std::strtol(log.c_str() + log.find("child ") + 6, &after, 10));
    const int fd = static_cast<int>(std::strtol(after + std::strlen(" fd "), nullptr, 10));
    ASSERT_GT(child, 0) << log;
    ASSERT_GT(fd, 2) << log;
    const pid_t held = hold_at_call(SYS_pidfd_open, "/tmp/home/go");
    ASSERT_GT(held, 0) << strerror(errno);
    kill(child, SIGKILL);
    ASSERT_TRUE(wait_for_log("child ended")) << read_log();
    int ask[2], answer[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t other = make_with_pid(child, fd, sandbox::user(), ask[0], answer[1]);
    ASSERT_EQ(other, child) << strerror(errno);
    char ready = 1;
    ASSERT_EQ(read(answer[0], &ready, 1), 1);
    ASSERT_EQ(ptrace(PTRACE_DETACH, held, nullptr, nullptr), 0);
    // The bind is answered or dropped by now once the program has ended: brindlet is waited for.
    const int status = wait_server();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(write(ask[1], "?", 1), 1);
    int port = -2;
    ASSERT_EQ(read(answer[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    waitpid(other, nullptr, 0);
    for (const int end : {ask[0], ask[1], answer[0], answer[1]})
        close(end);
    EXPECT_EQ(port, 0) << "the other process's socket was bound" << read_log();
}

// ---- Binds at once --------------------------------------------------------------------------

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Seccomp, ManyThreadsBindingAtOnceGetEachTheirOwnAnswer)
{
    grant("127.0.0.1/32:500,600\n");
    std::vector<std::string> args = {binder_, "threads", "127.0.0.1"};
    std::string expected;
    for (int port = 501; port <= 524; ++port)  // granted
        expected += std::to_string(port) + ": 0 bound " + std::to_string(port) + "\n";
    for (int port = 701; port <= 712; ++port)  // refused
        expected += std::to_string(port) + ": EACCES\n";
    for (int port = 5001; port <= 5012; ++port)  // anyone's
        expected += std::to_string(port) + ": 0 bound " + std::to_string(port) + "\n";
    for (const std::string &line : sorted_lines(expected))
        args.push_back(line.substr(0, line.find(':')));
    const sandbox::Result r = run(args);
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(expected)) << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST_F(Seccomp, UnprivilegedBindIsAnsweredWhileAPrivilegedOneIsBeingDecided)
{
    // While one privileged bind's helper runs, brindlet is held (by ptrace) in its decision on a
    // second one, as it opens that target's pidfd: a bind that needs no helper, made meanwhile,
    // is answered all the same.
    grant("127.0.0.1/32:80,81\n");
    for (const char *mark : {"go", "helper-began", "second", "other-go", "release", "helper-gave-up"})
        unlink((std::string("/tmp/home/") + mark).c_str());
    start({binder_, "busy-then-other", "127.0.0.1", "80", "81", "5000"}, waiting_helper_env());
    write_file("/tmp/home/go", "");
    for (int i = 0; i < 600 && access("/tmp/home/helper-began", F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t held = hold_at_call(SYS_pidfd_open, "/tmp/home/second");
    ASSERT_GT(held, 0) << strerror(errno);
    write_file("/tmp/home/other-go", "");
    EXPECT_TRUE(wait_for_log("other: 0")) << read_log();
    ASSERT_EQ(ptrace(PTRACE_DETACH, held, nullptr, nullptr), 0);
    EXPECT_TRUE(wait_for_log("81: ")) << read_log();
    EXPECT_EQ(sorted_lines(log()), sorted_lines("other: 0\n80: 0 bound 80\n81: 0 bound 81\n"));
}

// More binds at once than the supervisor holds (Flight::MAX_BINDS): the kernel keeps the rest
// until room is made, and every bind gets its own answer.
TEST_F(Seccomp, MoreBindsAtOnceThanTheSupervisorHoldsAreEachAnswered)
{
    grant("127.0.0.1/32:100,699\n");
    std::string script;
    std::string expected;
    for (int first = 100; first < 700; first += 200) {
        script += binder_ + " threads 127.0.0.1";
        for (int port = first; port < first + 200; ++port) {
            script += " " + std::to_string(port);
            expected += std::to_string(port) + ": 0 bound " + std::to_string(port) + "\n";
        }
        script += " &\n";
    }
    script += "wait\n";
    const sandbox::Result r = run({"--mode=seccomp", "/bin/sh", "-c", script});
    EXPECT_EQ(sorted_lines(r.out), sorted_lines(expected)) << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST_F(Seccomp, UnprivilegedBindIsNotHeldUpByAHelperInFlight)
{
    // The helper waits until the program has made its unprivileged bind, and gives up only
    // after long enough to show a supervisor that holds every bind behind it.
    for (const char *mark : {"/tmp/home/helper-began", "/tmp/home/helper-gave-up", "/tmp/home/release"})
        unlink(mark);
    const sandbox::Result r = run({binder_, "unheld", "127.0.0.1", "80", "5000"}, waiting_helper_env());
    EXPECT_EQ(r.out, "other: 0, helper still waiting\nbind: 0\n") << r.err;
}

// ---- The mode -----------------------------------------------------------------------------------

struct ModeCase {
    const char *name;
    std::vector<std::string> args;  // BINDER and GO_CGO are replaced
    const char *line;               // on standard error, or, for preload, on standard output
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class AutoMode : public Seccomp, public ::testing::WithParamInterface<ModeCase> {};

// Seccomp mode says so under --verbose; preload mode shows in the program's environment.
TEST_P(AutoMode, PicksByWhatTheProgramIs)
{
    write_file("/tmp/programs/script", "#!/bin/sh\necho \"$LD_PRELOAD\"\n", 0, 0, 0755);
    std::vector<std::string> args = {"--verbose"};
    for (const std::string &arg : GetParam().args) {
        if (arg == "GO_CGO") {
            const std::string go = program(GO_CGO);
            REQUIRE_BUILT(go, "the Go test server (needs golang-go)");
            args.push_back(go);
        } else {
            args.push_back(arg == "BINDER" ? binder_ : arg);
        }
    }
    const sandbox::Result r = run(args);
    EXPECT_TRUE(contains(r.err + r.out, GetParam().line)) << r.err << r.out;
    EXPECT_EQ(contains(r.out, "libvavudazuvar.so"), contains(GetParam().line, "libvavudazuvar.so")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, AutoMode,
    ::testing::Values(ModeCase{"Static", {"BINDER", "bind", "127.0.0.1", "5000"}, "is statically linked: seccomp mode"},
                      ModeCase{"GoWithCgo", {"GO_CGO", "parallel", "5000", "1"}, "is a Go program: seccomp mode"},
                      ModeCase{"Dynamic", {"env"}, "/lib/vavudazuvar/libvavudazuvar.so"},
                      ModeCase{"Script", {"script"}, "/lib/vavudazuvar/libvavudazuvar.so"}),
    [](const ::testing::TestParamInfo<ModeCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(Seccomp, AFifoNamedAsTheProgramIsNotWaitedOn)
{
    ASSERT_EQ(mkfifo("/tmp/programs/fifo", 0755), 0);
    ASSERT_EQ(chmod("/tmp/programs/fifo", 0755), 0);
    const sandbox::Result r = run({"/tmp/programs/fifo"});
    unlink("/tmp/programs/fifo");
    EXPECT_EQ(r.status, 126) << r.err;
}

struct RefusalCase {
    const char *name;
    bool as_root;
    std::vector<std::string> before;  // what starts brindlet, if anything
    std::vector<std::string> args;
    const char *message;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }


class Refusals : public Seccomp, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ExitWithTwoAndSayWhy)
{
    const RefusalCase &c = GetParam();
    const sandbox::Identity who = c.as_root ? sandbox::ROOT : sandbox::user();
    const sandbox::Result r = sandbox::run_as(who, sandbox::command_line(brindlet(), c.args), ENV);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, Refusals,
    ::testing::Values(RefusalCase{"AsRoot", true, {}, {"--mode=seccomp", "/bin/echo", "ran"}, "refuses to run as root"},
                      RefusalCase{"WithTheCapability",
                                  true,
                                  {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                                   "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"},
                                  {"--mode=seccomp", "/bin/echo", "ran"},
                                  "or with CAP_NET_BIND_SERVICE"},
                      RefusalCase{"WithDepth",
                                  false,
                                  {},
                                  {"--mode=seccomp", "--depth", "1", "/bin/echo", "ran"},
                                  "--depth applies to preload mode only"},
                      RefusalCase{"UnknownMode",
                                  false,
                                  {},
                                  {"--mode=ptrace", "/bin/echo", "ran"},
                                  "--mode must be auto, preload or seccomp"}),
    [](const ::testing::TestParamInfo<RefusalCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(Seccomp, AutoFallsBackToPreloadInsideAnotherSupervisor)
{
    // The inner brindlet finds the outer one's filter in place.
    const sandbox::Result r = run(
        {"--mode=seccomp", "/bin/sh", "-c", "exec " + brindlet() + " " + binder_ + " bind 127.0.0.1 5000"});
    EXPECT_TRUE(contains(r.err, "another seccomp supervisor")) << r.err;
    EXPECT_TRUE(contains(r.err, "in preload mode")) << r.err;
    EXPECT_EQ(r.out, "bind: 0\n");
    const sandbox::Result forced = run(
        {"--mode=seccomp", "/bin/sh", "-c", "exec " + brindlet() + " --mode=seccomp /bin/true"});
    EXPECT_EQ(forced.status, 2);
    EXPECT_TRUE(contains(forced.err, "another seccomp supervisor")) << forced.err;
}

// ---- The supervisor's life ------------------------------------------------------------------

struct StatusCase {
    const char *name;
    const char *script;
    int status;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }


class ExitStatus : public Seccomp, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, IsTheProgramsAsAShellReportsIt)
{
    EXPECT_EQ(run({"--mode=seccomp", "/bin/sh", "-c", GetParam().script}).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Seccomp, ExitStatus,
                         ::testing::Values(StatusCase{"Exit", "exit 7", 7},
                                           StatusCase{"Signal", "kill -TERM $$", 128 + SIGTERM},
                                           StatusCase{"NotFound", "exec /tmp/nowhere", 127}),
                         [](const ::testing::TestParamInfo<StatusCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(Seccomp, ExitStatusCarriesThroughWhenStartedWithChildSignalsIgnored)
{
    // Ignored SIGCHLD would let the kernel reap the program before the supervisor could wait.
    const sandbox::Result r = sandbox::run_hostile(sandbox::user(), brindlet(),
                                                   {brindlet(), "--mode=seccomp", "/bin/sh", "-c", "exit 7"}, ENV, -1,
                                                   [] { (void)signal(SIGCHLD, SIG_IGN); });
    EXPECT_EQ(r.status, 7) << r.err;
}


TEST_F(Seccomp, ForwardsTerminationToTheProgram)
{
    start({"--mode=seccomp", "/bin/sh", "-c",
           "trap 'echo got TERM; exit 0' TERM; echo ready; while :; do sleep 0.05; done"});
    for (int i = 0; i < 200 && !contains(read_file(LOG), "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(server_, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(server_, &status, 0), server_);
    server_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(contains(read_file(LOG), "got TERM")) << read_file(LOG);
}

bool exists(const char *path) { return access(path, F_OK) == 0; }

// Waits for `path` to appear; false if it never does.
bool wait_for_file(const char *path)
{
    for (int i = 0; i < 600 && !exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exists(path);
}

TEST_F(Seccomp, CtrlZStopsTheJobAndForegroundContinuesIt)
{
    // A stand-in for a shell with job control: it runs brindlet as a job in a process group of
    // its own, which it makes the terminal's foreground group, waits for it to stop, brings it
    // back to the foreground and waits for its end. The program reads the terminal after it is
    // continued, which it can only as the foreground group's.
    for (const char *mark : {"/tmp/home/ready", "/tmp/home/stopped"})
        unlink(mark);
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    std::thread user([terminal] {
        if (!wait_for_file("/tmp/home/ready"))
            return;
        (void)!write(terminal, "\x1a", 1);  // Ctrl-Z
        if (!wait_for_file("/tmp/home/stopped"))
            return;
        (void)!write(terminal, "hello\n", 6);
    });
    const auto shell = [] {
        if (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) != 0)
            _exit(119);
        (void)signal(SIGTTOU, SIG_IGN);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            tcsetpgrp(0, getpid());
            (void)signal(SIGTTOU, SIG_DFL);
            return;  // on to brindlet
        }
        setpgid(job, job);
        tcsetpgrp(0, job);
        alarm(60);  // a job that never stops ends the stand-in, and the test, instead of hanging
        int status = 0;
        waitpid(job, &status, WUNTRACED);
        printf("stopped: %d\n", WIFSTOPPED(status) ? WSTOPSIG(status) : -1);
        (void)fflush(stdout);
        close(open("/tmp/home/stopped", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        tcsetpgrp(0, job);  // fg
        kill(-job, SIGCONT);
        waitpid(job, &status, 0);
        printf("exit: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        (void)fflush(stdout);
        _exit(0);
    };
    const sandbox::Result r = sandbox::run_hostile(
        sandbox::user(), brindlet(),
        {brindlet(), "--mode=seccomp", "/bin/sh", "-c", ": > /tmp/home/ready; read line; echo \"read $line\""}, ENV,
        side, shell);
    user.join();
    close(side);
    close(terminal);
    EXPECT_EQ(r.out, "stopped: " + std::to_string(SIGTSTP) + "\nread hello\nexit: 0\n") << r.err;
}

TEST_F(Seccomp, InterruptFromTheTerminalArrivesOnce)
{
    // The terminal signals its whole foreground group, brindlet and the program alike.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    std::thread interrupt([terminal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)!write(terminal, "\x03", 1);
    });
    const sandbox::Result r = sandbox::run_hostile(
        sandbox::user(), brindlet(), {brindlet(), "--mode=seccomp", binder_, "count-interrupts"}, ENV, side, [] {
            if (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) != 0)
                _exit(119);
        });
    interrupt.join();
    close(side);
    close(terminal);
    EXPECT_EQ(r.out, "interrupts: 1\n") << r.err;
    EXPECT_EQ(r.status, 0);
}


// ---- Signals ---------------------------------------------------------------------------------

// How a signal is sent to a program started as `brindlet PROGRAM` in a job of its own.
enum class Path { PID, GROUP, EVERY_MEMBER };

struct SignalCase {
    const char *name;
    Path path;
    int sig;
};
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

// Every process whose process group is `group`, as a service manager that signals the processes
// of a unit one by one finds them.
std::vector<pid_t> members_of(pid_t group)
{
    std::vector<pid_t> members;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        if (pid > 0 && getpgid(pid) == group)
            members.push_back(pid);
    }
    return members;
}

class Signals : public Seccomp, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, ReachTheProgramExactlyOnce)
{
    const SignalCase &c = GetParam();
    start({"--mode=seccomp", binder_, "count-signals"});
    ASSERT_TRUE(wait_for_log("ready\n")) << read_log();
    if (c.path == Path::PID) {
        kill(server_, c.sig);
    } else if (c.path == Path::GROUP) {
        kill(-server_, c.sig);  // brindlet leads its job's group, as a shell makes it
    } else {
        for (const pid_t member : members_of(server_))
            kill(member, c.sig);
    }
    // The fence, to brindlet alone: whatever brindlet passed on before it has arrived by then.
    kill(server_, SIGRTMAX);
    const int status = wait_server();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_log(), "ready\nsignal " + std::to_string(c.sig) + ": 1\n");
}

INSTANTIATE_TEST_SUITE_P(Seccomp, Signals,
                         ::testing::Values(SignalCase{"AlarmToThePid", Path::PID, SIGALRM},
                                           SignalCase{"PowerToThePid", Path::PID, SIGPWR},
                                           SignalCase{"RealTimeToThePid", Path::PID, SIGRTMIN + 1},
                                           SignalCase{"TerminationToThePid", Path::PID, SIGTERM},
                                           SignalCase{"UserToTheGroup", Path::GROUP, SIGUSR1},
                                           SignalCase{"RealTimeToTheGroup", Path::GROUP, SIGRTMIN + 2},
                                           SignalCase{"TerminationToEveryMember", Path::EVERY_MEMBER, SIGTERM},
                                           SignalCase{"RealTimeToEveryMember", Path::EVERY_MEMBER, SIGRTMIN + 3}),
                         [](const ::testing::TestParamInfo<SignalCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// Signals that the program handles or ignores, sent to the job's process group over and over
// while it binds: they reach brindlet and every helper it runs, which are in brindlet's group, and
// must never cost a granted bind.
struct GroupSignalCase {
    const char *name;
    bool nohup;  // brindlet is started with the signal ignored, as nohup starts it
    int sig;
};
void PrintTo(const GroupSignalCase &c, std::ostream *os) { *os << c.name; }

class GroupSignals : public Seccomp, public ::testing::WithParamInterface<GroupSignalCase> {};

TEST_P(GroupSignals, NeverCostAGrantedBind)
{
    const GroupSignalCase &c = GetParam();
    grant("127.0.0.1/32:80,80\n");
    std::vector<std::string> args = {brindlet(), "--mode=seccomp", binder_, "many", "127.0.0.1", "80", "300"};
    if (c.nohup)
        args.insert(args.begin(), "/usr/bin/nohup");
    unlink(LOG);
    server_ = sandbox::spawn_as(sandbox::user(), args, ENV, LOG);
    ASSERT_TRUE(wait_for_log("ready\n")) << read_log();
    for (int i = 0; i < 30000 && !contains(read_log(), "done\n"); ++i) {
        kill(-server_, c.sig);  // brindlet leads its job's group, as a shell makes it
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int status = wait_server();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(contains(read_log(), "granted: 300 of 300\n")) << read_log();
}

INSTANTIATE_TEST_SUITE_P(Seccomp, GroupSignals,
                         ::testing::Values(GroupSignalCase{"HandledUser", false, SIGUSR1},
                                           GroupSignalCase{"HandledHangUp", false, SIGHUP},
                                           GroupSignalCase{"IgnoredHangUpUnderNohup", true, SIGHUP}),
                         [](const ::testing::TestParamInfo<GroupSignalCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST_F(Seccomp, SignalsReachTheProgramsChildrenInItsGroup)
{
    // The program is a shell whose child, in the program's process group, counts the signals;
    // the shell ignores them itself.
    start({"--mode=seccomp", "/bin/sh", "-c",
           "trap '' " + std::to_string(SIGUSR1) + " " + std::to_string(SIGRTMAX) + "; " + binder_ +
               " count-signals & wait"});
    ASSERT_TRUE(wait_for_log("ready\n")) << read_log();
    kill(server_, SIGUSR1);
    kill(server_, SIGRTMAX);  // the fence, passed on after SIGUSR1
    const int status = wait_server();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_log(), "ready\nsignal " + std::to_string(SIGUSR1) + ": 1\n");
}

// brindlet's report line for a refused bind goes to the program's standard error, here a pipe of
// another user's whose reader has left: the write raises SIGPIPE in brindlet, which is brindlet's
// own and not the program's.
TEST_F(Seccomp, BrindletsOwnBrokenPipeIsNotPassedOn)
{
    grant("127.0.0.1/32:443,443\n");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    const int error = ends[1];
    const sandbox::Result r = sandbox::run_hostile(
        sandbox::user(), brindlet(), {brindlet(), "--mode=seccomp", binder_, "bind", "127.0.0.1", "80", "pipe-fence"},
        ENV, -1, [error] {
            if (dup2(error, 2) != 2)
                _exit(119);
        });
    close(error);
    EXPECT_EQ(r.out, "bind: EACCES\nsigpipe: 0\n");
}

// A descriptor that brindlet was given from 3 up, here a pipe's write end, is the program's
// alone once it runs: when the program closes it, the reader sees the end while the program
// still runs, as it would without brindlet.
TEST_F(Seccomp, DescriptorTheProgramClosesIsClosed)
{
    for (const int number : {3, 9}) {
        SCOPED_TRACE(number);
        int given[2], told[2], held[2];
        ASSERT_EQ(pipe2(given, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
        // Out of the way of the numbers the program gets them at.
        for (int *fd : {&given[1], &told[1], &held[0]}) {
            const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 100);
            ASSERT_GE(moved, 100);
            close(*fd);
            *fd = moved;
        }
        // The bind is answered once the supervisor is at its work, past its set-up.
        const std::string script = "exec " + std::to_string(number) + ">&-; " + binder_ +
                                   " bind 127.0.0.1 0 > /dev/null; echo closed >&4; exec 4>&-; read go";
        std::vector<std::string> argv = {brindlet(), "--mode=seccomp", "/bin/sh", "-c", script};
        std::vector<char *> args, env;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> environment = ENV;
        for (std::string &variable : environment)
            env.push_back(variable.data());
        env.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (dup2(given[1], number) != number || dup2(told[1], 4) != 4 || dup2(held[0], 0) != 0 ||
                !sandbox::become(sandbox::user()))
                _exit(119);
            execve(args[0], args.data(), env.data());
            _exit(122);
        }
        ASSERT_GT(pid, 0);
        close(given[1]);
        close(told[1]);
        close(held[0]);
        // Once the program says it closed the descriptor, nothing should hold the write end;
        // the program goes on until it is let go.
        char line[16] = {};
        const ssize_t n = read(told[0], line, sizeof line);
        pollfd p{given[0], POLLIN, 0};
        const bool ended = poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
        (void)!write(held[1], "go\n", 3);
        close(held[1]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(given[0]);
        close(told[0]);
        EXPECT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0), "closed\n");
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(Seccomp, DeathBySignalIsBrindletsToo)
{
    // A shell tells a program killed by a signal from one that exited with 128 + N.
    start({"--mode=seccomp", "/bin/sh", "-c", "kill -USR2 $$"});
    const int status = wait_server();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2) << status;
}

// ---- Hostile programs -------------------------------------------------------------------------

struct HostileCase {
    const char *name;
    const char *how;
    bool slow_helper;
    const char *out;
};
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }


class Hostile : public Seccomp, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, BindReturnsOnceWithTheRightAnswer)
{
    const HostileCase &c = GetParam();
    const sandbox::Result r = run({binder_, "bind", "127.0.0.1", "80", c.how}, c.slow_helper ? slow_helper_env() : ENV);
    EXPECT_EQ(r.out, c.out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Seccomp, Hostile,
                         ::testing::Values(
                             // A signal while the bind waits: the handler runs after it, and the bind is not issued
                             // a second time (which would fail, the socket being bound already).
                             HostileCase{"SignalWithRestart", "restart", true, "bind: 0\nhandled: 1\n"},
                             HostileCase{"SignalWithoutRestart", "norestart", true, "bind: 0\nhandled: 1\n"},
                             HostileCase{"StoppedAndContinued", "stop", true, "bind: 0\n"},
                             // The supervisor carries on after a target died while it waited.
                             HostileCase{"TargetKilledWhileWaiting", "killed-child", true, "child: killed\nbind: 0\n"},
                             // Its memory cannot be read: the kernel answers, as without brindlet.
                             HostileCase{"NotDumpable", "nondumpable", false, "bind: EACCES\n"}),
                         [](const ::testing::TestParamInfo<HostileCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A helper that leaves no exit status of its own, killed by a signal before or after it did its
// work: the program's bind agrees with what its socket shows.
struct KilledHelperCase {
    const char *name;
    const char *rules;
    const char *helper;  // the script run as the helper; HELPER is the real one
    const char *out;
};
void PrintTo(const KilledHelperCase &c, std::ostream *os) { *os << c.name; }

class KilledHelper : public Seccomp, public ::testing::WithParamInterface<KilledHelperCase> {};

TEST_P(KilledHelper, AnswerAgreesWithTheSocket)
{
    const KilledHelperCase &c = GetParam();
    grant(c.rules);
    std::string script = c.helper;
    script.replace(script.find("HELPER"), 6, sandbox::helper_path());
    write_file("/tmp/killed-helper", "#!/bin/sh\n" + script + "\n", 0, 0, 0755);
    std::vector<std::string> env = ENV;
    env.push_back("VAVUDAZUVAR_HELPER=/tmp/killed-helper");
    const sandbox::Result r = run({"--mode=seccomp", binder_, "bind", "127.0.0.1", "80", "name"}, env);
    EXPECT_EQ(r.out, c.out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, KilledHelper,
    ::testing::Values(KilledHelperCase{"AfterItsGrantedBind", "127.0.0.1/32:80,80\n", "HELPER \"$@\"; kill -KILL $$",
                                       "bind: 0\nbound: 80\n"},
                      KilledHelperCase{"AfterItsRefusal", "127.0.0.1/32:443,443\n", "HELPER \"$@\"; kill -KILL $$",
                                       "bind: EACCES\nbound: 0\n"},
                      KilledHelperCase{"BeforeItsBind", "127.0.0.1/32:80,80\n", "kill -KILL $$; HELPER \"$@\"",
                                       "bind: EACCES\nbound: 0\n"}),
    [](const ::testing::TestParamInfo<KilledHelperCase> &param_info) { return std::string(param_info.param.name); });

TEST_F(Seccomp, RewrittenAddressNeverGetsARefusedPort)
{
    grant("127.0.0.1/32:80,80\n");
    const sandbox::Result r = run({binder_, "rewrite", "127.0.0.1", "80", "81"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "bound 80\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "bound 81")) << r.out;
}

TEST_F(Seccomp, KilledSupervisorTakesTheProgramWithIt)
{
    start({binder_, "bind", "127.0.0.1", "80"}, slow_helper_env());
    // The program, once it waits in its bind.
    pid_t program = -1;
    for (int i = 0; i < 100 && program <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream children("/proc/" + std::to_string(server_) + "/task/" + std::to_string(server_) + "/children");
        children >> program;
    }
    ASSERT_GT(program, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
        std::string pid, name, state;
        gone = !(stat >> pid >> name >> state) || state == "Z" || state == "X";
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
