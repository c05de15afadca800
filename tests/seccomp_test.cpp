// Seccomp mode as users meet it: programs that bind by the system call itself (Go servers, a
// static C program, caddy) run under brindlet by an ordinary user, get the ports that the policy
// grants and answer a client over loopback; and programs that fight the supervisor.
#include "test_base.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using sandbox::write_file;
// /tmp/programs comes first in PATH, so a test can name a program placed there without its
// directory, as AutoMode does with "script". HOME is the directory that prepare() makes.
const std::vector<std::string> ENV = {"PATH=/tmp/programs:/usr/local/bin:/usr/bin:/bin", "HOME=/tmp/home",
                                      "LANG=C.UTF-8"};

// The value must be exactly "true": with CI=1 a missing program still skips its test instead of
// failing it.
bool ci()
{
    // getenv gives null for an unset variable, and a std::string must not be built from null, so
    // the null check has to come first.
    const char *variable = getenv("CI");
    return variable != nullptr && std::string(variable) == "true";
}

// Skips a test whose program is missing, except under CI, which installs everything.
#define REQUIRE_BUILT(path, what)                                                              \
    do {                                                                                       \
        if (std::string(path).empty() || access(std::string(path).c_str(), X_OK) != 0) {       \
            if (ci())                                                                          \
                FAIL() << (what) << " is missing (scripts/deps.sh --test installs it)";        \
            GTEST_SKIP() << (what) << " is missing (scripts/deps.sh --test installs it)";      \
        }                                                                                      \
    } while (0)

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Holds what the tests share: a policy, a home, the placed direct binder and at most one
// background brindlet. server_ is that brindlet's pid, or -1 when there is none to stop. start()
// sets it; whoever then reaps the process, log() or a test with its own waitpid, must put it back
// to -1, or clean_up() would stop a pid that is no longer ours.
class Seccomp : public SandboxTest<> {
protected:
    void prepare() override
    {
        // Both address families and the whole range 1 to 1023, so tests about servers need no
        // policy of their own. A test about refusal has to call grant() again with less.
        grant("0.0.0.0/0:1,1023\n[::]/0:1,1023\n");
        sandbox::make_dir("/tmp/home", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
        binder_ = sandbox::place_program(DIRECT_BINDER);
    }

    void clean_up() override
    {
        // Reached with a live pid when a test left early, for instance through a failed ASSERT, or
        // never called log().
        if (server_ > 0)
            sandbox::stop(server_, LOG);
    }

    // Replaces the rule file rather than adding to it: RefusedBindFailsWithEacces depends on the
    // wide rules from prepare() being gone after its own call.
    static void grant(const std::string &rules) { write_file(sandbox::user_rules(), rules); }

    // The program that the test names, placed where the user can run it; "" when not built.
    static std::string program(const std::string &built)
    {
        // "" covers both a program that was not configured and one that is not there or not
        // executable. REQUIRE_BUILT takes "" as missing, and it has to stand in the test body,
        // since FAIL and GTEST_SKIP return from the function they are in.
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
        // Output goes to LOG, which read_file() can poll while brindlet runs and log() returns at
        // the end. A second start() before log() would lose the first pid.
        server_ = sandbox::spawn_as(sandbox::user(), sandbox::command_line(brindlet(), args), env, LOG);
    }

    // Stops the background brindlet and returns what it wrote, so it belongs after the last
    // exchange with the server.
    std::string log()
    {
        std::string text = sandbox::stop(server_, LOG);
        // Tells clean_up() that nothing is left to stop.
        server_ = -1;
        return text;
    }

    // The environment with a helper that takes its time, so that whatever the test does to the
    // program happens while its bind waits for the supervisor.
    static std::vector<std::string> slow_helper_env()
    {
        // Half a second is the window in which the test's signal, stop or kill has to fall. The
        // script then becomes the real helper by exec with its arguments unchanged, so the answer
        // and exit status are the helper's own.
        write_file("/tmp/slow-helper", "#!/bin/sh\n/bin/sleep 0.5\nexec " + sandbox::helper_path() + " \"$@\"\n", 0,
                   0, 0755);
        std::vector<std::string> env = ENV;
        env.push_back("VAVUDAZUVAR_HELPER=/tmp/slow-helper");
        return env;
    }

    static constexpr const char *LOG = "/tmp/server.log";
    std::string binder_;
    pid_t server_ = -1;
};

// ---- Servers ---------------------------------------------------------------------------------

enum class Needs { NOTHING, GO, CADDY };

// One server to run and how to reach it. The test connects to `port` at every address in `clients`
// and looks for `answer` in the reply; `report` is looked for in the log. Both are matched as
// parts, so surrounding headers or log lines do not matter.
struct ServerCase {
    const char *name;
    Needs needs;
    std::vector<std::string> args;  // after brindlet --verbose; BINDER, GO_STATIC and GO_CGO are replaced
    std::vector<const char *> clients;
    unsigned port;
    const char *answer;
    const char *report;
};
// Without this, googletest would print a failing parameter as a dump of its bytes.
void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }


class Servers : public Seccomp, public ::testing::WithParamInterface<ServerCase> {};

// Turns the placeholders into paths, starts the server, asks it from each client address and reads
// the log last. The placeholders exist because the paths are known only once the programs have
// been placed, after the table of cases is built.
TEST_P(Servers, AnswerOnTheGrantedPort)
{
    const ServerCase &c = GetParam();
    std::vector<std::string> args = {"--verbose"};
    for (const std::string &arg : c.args) {
        if (arg == "BINDER") {
            args.push_back(binder_);
        } else if (arg == "GO_STATIC" || arg == "GO_CGO") {
            // Placed first and checked afterwards: program() yields "" for a server that was not
            // built, and the macro then ends the test before anything is started.
            const std::string path = program(arg == "GO_STATIC" ? GO_STATIC : GO_CGO);
            REQUIRE_BUILT(path, "the Go test server (needs golang-go)");
            args.push_back(path);
        } else {
            args.push_back(arg);
        }
    }
    // The file must be there before the request; its text is what the case expects back as "hello
    // from caddy".
    if (c.needs == Needs::CADDY) {
        REQUIRE_BUILT("/usr/bin/caddy", "caddy");
        sandbox::make_dir("/tmp/www", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
        write_file("/tmp/www/hello.txt", "hello from caddy\n");
    }
    start(args);
    // The binder and the Go server are sent nothing and must greet by themselves; caddy needs a
    // full HTTP request, closed by the empty line.
    const std::string request = c.needs == Needs::CADDY ? "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n" : "";
    for (const char *client : c.clients) {
        const std::string answer = sandbox::tcp_exchange(client, c.port, request, 30);
        EXPECT_TRUE(contains(answer, c.answer)) << client << ": " << answer;
    }
    // log() stops the server, so moving it above the loop would leave the clients nobody to talk
    // to.
    const std::string output = log();
    EXPECT_TRUE(contains(output, c.report)) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, Servers,
    ::testing::Values(
        ServerCase{"StaticC", Needs::NOTHING, {"BINDER", "serve", "127.0.0.1", "80"}, {"127.0.0.1"}, 80,
                   "hello from a direct binder", "vavudazuvar: 127.0.0.1:80 granted"},
        ServerCase{"ForkedChildBinds", Needs::NOTHING, {"BINDER", "fork-serve", "127.0.0.1", "443"}, {"127.0.0.1"},
                   443, "hello from a direct binder", "vavudazuvar: 127.0.0.1:443 granted"},
        ServerCase{"ThroughAShell",
                   Needs::NOTHING,
                   {"--mode=seccomp", "/bin/sh", "-c", "exec direct_binder serve ::1 25"},
                   {"::1"},
                   25,
                   "hello from a direct binder",
                   "vavudazuvar: [::1]:25 granted"},
        ServerCase{"GoStatic", Needs::GO, {"GO_STATIC", "serve", "127.0.0.1:80"}, {"127.0.0.1"}, 80,
                   "hello from go", "vavudazuvar: 127.0.0.1:80 granted"},
        ServerCase{"GoCgoDualStack", Needs::GO, {"GO_CGO", "serve", ":80"}, {"127.0.0.1", "::1"}, 80,
                   "hello from go", "vavudazuvar: [::]:80 granted"},
        ServerCase{"Caddy",
                   Needs::CADDY,
                   {"caddy", "file-server", "--listen", "127.0.0.1:80", "--root", "/tmp/www"},
                   {"127.0.0.1"},
                   80,
                   "hello from caddy",
                   "vavudazuvar: 127.0.0.1:80 granted"}),
    [](const ::testing::TestParamInfo<ServerCase> &info) { return std::string(info.param.name); });

// Eight binds wait on the supervisor from one process, for ports 81 to 88. Each must get its own
// answer: a mix-up of replies would show as a missing port or a missing grant.
TEST_F(Seccomp, EightGoroutinesOnTheirOwnThreadsBindAtOnce)
{
    const std::string go = program(GO_STATIC);
    REQUIRE_BUILT(go, "the Go test server (needs golang-go)");
    const sandbox::Result r = run({"--verbose", go, "parallel", "81", "8"});
    std::string expected;
    // The bound is exclusive: 81 + 8 = 89. The grants are looked up one by one, because their
    // order on standard error is not fixed.
    for (int port = 81; port < 89; ++port) {
        expected += "listening on 127.0.0.1:" + std::to_string(port) + "\n";
        EXPECT_TRUE(contains(r.err, "vavudazuvar: 127.0.0.1:" + std::to_string(port) + " granted")) << r.err;
    }
    // Compared whole, so the server has to list its ports in ascending order, with nothing else on
    // standard output.
    EXPECT_EQ(r.out, expected) << r.err;
    EXPECT_EQ(r.status, 0);
}

// Runs brindlet twice under older_kernel's 6.8 rules: once with the eight parallel binds, once
// with a single bind by the C binder. older_kernel is started as root, installs its filter and
// then takes on the user's identity itself, so run() would not do here.
TEST_F(Seccomp, KernelsWithoutThreadPidfdsServeEveryThread)
{
    // Before Linux 6.9 a thread that is not its process's first has no pidfd of its own, and
    // before 6.13 no pidfd tells IDs: the supervisor goes by /proc and the thread group.
    const std::string go = program(GO_STATIC);
    REQUIRE_BUILT(go, "the Go test server (needs golang-go)");
    const std::string older = sandbox::place_program(OLDER_KERNEL);
    // The same number is handed over as UID and as GID.
    const std::string ids = std::to_string(sandbox::USER_ID);
    const sandbox::Result r =
        sandbox::run_as(sandbox::ROOT, {older, "6.8", ids, ids, brindlet(), go, "parallel", "81", "8"}, ENV);
    std::string expected;
    for (int port = 81; port < 89; ++port)
        expected += "listening on 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_EQ(r.out, expected) << r.err;
    const sandbox::Result leader =
        sandbox::run_as(sandbox::ROOT, {older, "6.8", ids, ids, brindlet(), binder_, "bind", "127.0.0.1", "80"}, ENV);
    EXPECT_EQ(leader.out, "bind: 0\n") << leader.err;
}

// Under the 5.18 rules the automatic choice must fall back and still run the program, while an
// explicit --mode=seccomp must stop with the reason. The user asked for that mode, so a silent
// change would be wrong.
TEST_F(Seccomp, KernelsBefore519GetPreloadModeOrAReason)
{
    const std::string older = sandbox::place_program(OLDER_KERNEL);
    const std::string ids = std::to_string(sandbox::USER_ID);
    // Port 5000 lies above 1023 and needs no grant, so the bind succeeds although preloading does
    // not reach a statically linked program.
    const sandbox::Result fallback =
        sandbox::run_as(sandbox::ROOT, {older, "5.18", ids, ids, brindlet(), binder_, "bind", "127.0.0.1", "5000"}, ENV);
    EXPECT_TRUE(contains(fallback.err, "seccomp mode needs Linux 5.19 or later")) << fallback.err;
    EXPECT_TRUE(contains(fallback.err, "in preload mode")) << fallback.err;
    EXPECT_EQ(fallback.out, "bind: 0\n");
    const sandbox::Result forced =
        sandbox::run_as(sandbox::ROOT, {older, "5.18", ids, ids, brindlet(), "--mode=seccomp", "/bin/echo", "ran"}, ENV);
    EXPECT_EQ(forced.status, 2);
    EXPECT_TRUE(contains(forced.err, "seccomp mode needs Linux 5.19 or later")) << forced.err;
    // Empty output shows that /bin/echo was not run at all, not merely that the status was 2.
    EXPECT_EQ(forced.out, "");
}

// run() returns as soon as brindlet does, so everything after it happens while just the daemon is
// left, and the grant for port 80 must still reach it.
TEST_F(Seccomp, DaemonKeepsItsCoverageAfterBrindletReturns)
{
    // The daemon binds after its parents, PROGRAM among them, are gone.
    const sandbox::Result r = run({binder_, "daemon", "127.0.0.1", "80"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Takes the number after the first space. Without a space, find() gives npos, npos + 1 wraps
    // to 0 and the whole text is parsed; text that is no number gives 0, which the next check
    // catches.
    const pid_t daemon = static_cast<pid_t>(std::strtol(r.out.substr(r.out.find(' ') + 1).c_str(), nullptr, 10));
    ASSERT_GT(daemon, 0) << r.out;
    EXPECT_EQ(sandbox::tcp_exchange("127.0.0.1", 80, "", 20), "hello from a direct binder\n");
    // The daemon is not server_, so clean_up() would leave it holding port 80. The exchange above
    // is an EXPECT so that a failure there still gets here.
    sandbox::kill_and_wait(daemon);
}

TEST_F(Seccomp, RefusedBindFailsWithEacces)
{
    // Replaces the wide rules: the address fits, but the range 443 to 443 leaves out port 80. The
    // reason must therefore be the missing rule, not a missing rule file.
    grant("127.0.0.1/32:443,443\n");
    const sandbox::Result r = run({"--verbose", binder_, "bind", "127.0.0.1", "80"});
    EXPECT_EQ(r.out, "bind: EACCES\n");
    EXPECT_TRUE(contains(r.err, "vavudazuvar: 127.0.0.1:80 refused: no rule in your rule file covers it")) << r.err;
    EXPECT_EQ(r.status, 1);
}

// The rules from prepare() would grant this port, so the refusal can come from nothing but the
// helper's absence, and the message must name the path that was tried.
TEST_F(Seccomp, MissingHelperIsNamedAndTheBindRefused)
{
    std::vector<std::string> env = ENV;
    env.push_back("VAVUDAZUVAR_HELPER=/tmp/no-such-helper");
    const sandbox::Result r = run({"--verbose", binder_, "bind", "127.0.0.1", "80"}, env);
    EXPECT_EQ(r.out, "bind: EACCES\n");
    EXPECT_TRUE(contains(r.err, "vavudazuvar: 127.0.0.1:80 refused: the helper /tmp/no-such-helper is missing")) << r.err;
}

// The 32-bit x86 test programs, by the bind system call and by socketcall; empty elsewhere.
const char *const I386_BINDERS[] = {I386_BIND, I386_SOCKETCALL};

// The parameter is an index into I386_BINDERS.
class I386 : public Seccomp, public ::testing::WithParamInterface<size_t> {};

// Binds once under the wide rules and once under rules for 443 alone. The program's exit status is
// read as the result of its bind: 0 for success, EACCES for the refusal, so the second run needs
// no look at its output.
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

// size_t{0} rather than 0, so that the values have the fixture's parameter type.
INSTANTIATE_TEST_SUITE_P(Seccomp, I386, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(info.param == 0 ? "BindSystemCall" : "Socketcall");
                         });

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
    // Lies in the first directory of ENV's PATH, so the case can call it by its bare name. It
    // prints LD_PRELOAD, which a script run in preload mode finds set.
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
    // The two streams are joined because the expected line is on standard error for seccomp mode
    // and on standard output for preload mode.
    EXPECT_TRUE(contains(r.err + r.out, GetParam().line)) << r.err << r.out;
    // Both sides must agree. For "Dynamic" the line names the library and the output must too; for
    // "Static" the line does not, and a library name in the output would fail the test.
    EXPECT_EQ(contains(r.out, "libvavudazuvar.so"), contains(GetParam().line, "libvavudazuvar.so")) << r.out;
}

// Port 5000 needs no privilege, so these cases turn on the choice of mode and not on the policy.
INSTANTIATE_TEST_SUITE_P(
    Seccomp, AutoMode,
    ::testing::Values(ModeCase{"Static", {"BINDER", "bind", "127.0.0.1", "5000"}, "is statically linked: seccomp mode"},
                      ModeCase{"GoWithCgo", {"GO_CGO", "parallel", "5000", "1"}, "is a Go program: seccomp mode"},
                      ModeCase{"Dynamic", {"env"}, "/lib/vavudazuvar/libvavudazuvar.so"},
                      ModeCase{"Script", {"script"}, "/lib/vavudazuvar/libvavudazuvar.so"}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// Opening a FIFO to read blocks until a writer comes, and none does here: a brindlet that simply
// opened the program to see what it is would hang. 126 is what shells report for a file that was
// found but cannot be executed.
TEST_F(Seccomp, AFifoNamedAsTheProgramIsNotWaitedOn)
{
    ASSERT_EQ(mkfifo("/tmp/programs/fifo", 0755), 0);
    // mkfifo's mode is cut by the umask; chmod makes sure that the execute bits are there, so the
    // file is not passed over for lack of them.
    ASSERT_EQ(chmod("/tmp/programs/fifo", 0755), 0);
    const sandbox::Result r = run({"/tmp/programs/fifo"});
    unlink("/tmp/programs/fifo");
    EXPECT_EQ(r.status, 126) << r.err;
}

// A way of calling brindlet that it must turn down. `message` is a part of the reason expected on
// standard error.
struct RefusalCase {
    const char *name;
    bool as_root;
    std::vector<std::string> before;  // what starts brindlet, if anything
    std::vector<std::string> args;
    const char *message;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }


class Refusals : public Seccomp, public ::testing::WithParamInterface<RefusalCase> {};

// Where the command is /bin/echo ran, an empty standard output proves that brindlet refused before
// starting the program, rather than complaining afterwards.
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
    ::testing::Values(
        RefusalCase{"AsRoot", true, {}, {"--mode=seccomp", "/bin/echo", "ran"}, "refuses to run as root"},
        RefusalCase{"WithTheCapability",
                    true,
                    {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                     "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"},
                    {"--mode=seccomp", "/bin/echo", "ran"},
                    "or with CAP_NET_BIND_SERVICE"},
        RefusalCase{"WithDepth", false, {}, {"--mode=seccomp", "--depth", "1", "/bin/echo", "ran"},
                    "--depth applies to preload mode only"},
        RefusalCase{"UnknownMode", false, {}, {"--mode=ptrace", "/bin/echo", "ran"},
                    "--mode must be auto, preload or seccomp"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// First the inner brindlet chooses for itself and must fall back; then it is told --mode=seccomp
// and must give up. Port 5000 lets the static binder succeed without any supervisor's grant.
TEST_F(Seccomp, AutoFallsBackToPreloadInsideAnotherSupervisor)
{
    // The inner brindlet finds the outer one's filter in place.
    const sandbox::Result r = run({"--mode=seccomp", "/bin/sh", "-c", "exec " + brindlet() + " " + binder_ + " bind 127.0.0.1 5000"});
    EXPECT_TRUE(contains(r.err, "another seccomp supervisor")) << r.err;
    EXPECT_TRUE(contains(r.err, "in preload mode")) << r.err;
    EXPECT_EQ(r.out, "bind: 0\n");
    // The shell is replaced by the inner brindlet through exec, so the status 2 that the outer one
    // passes on is the inner one's.
    const sandbox::Result forced = run({"--mode=seccomp", "/bin/sh", "-c", "exec " + brindlet() + " --mode=seccomp /bin/true"});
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

// The script's end must come out of brindlet as a shell would give it in $?, whether the program
// exits or is killed.
TEST_P(ExitStatus, IsTheProgramsAsAShellReportsIt)
{
    EXPECT_EQ(run({"--mode=seccomp", "/bin/sh", "-c", GetParam().script}).status, GetParam().status);
}

// SIGTERM is 15, so the "Signal" case expects 128 + 15 = 143. In "NotFound" the 127 comes from the
// shell, which runs but cannot exec the path; brindlet just hands it on.
INSTANTIATE_TEST_SUITE_P(Seccomp, ExitStatus,
                         ::testing::Values(StatusCase{"Exit", "exit 7", 7},
                                           StatusCase{"Signal", "kill -TERM $$", 128 + SIGTERM},
                                           StatusCase{"NotFound", "exec /tmp/nowhere", 127}),
                         [](const ::testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

// An ignored signal stays ignored across exec, so brindlet starts with SIGCHLD ignored and has to
// undo that itself to learn the 7.
TEST_F(Seccomp, ExitStatusCarriesThroughWhenStartedWithChildSignalsIgnored)
{
    // Ignored SIGCHLD would let the kernel reap the program before the supervisor could wait.
    const sandbox::Result r =
        sandbox::run_hostile(sandbox::user(), brindlet(), {brindlet(), "--mode=seccomp", "/bin/sh", "-c", "exit 7"}, ENV,
                             -1, [] { (void)signal(SIGCHLD, SIG_IGN); });
    EXPECT_EQ(r.status, 7) << r.err;
}

// A file that cannot be opened reads as "", so a loop may poll LOG before it exists.
std::string read_file(const std::string &path)
{
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Sends SIGTERM to brindlet alone. The shell's trap must run, and its exit 0 must become
// brindlet's status.
TEST_F(Seccomp, ForwardsTerminationToTheProgram)
{
    start({"--mode=seccomp", "/bin/sh", "-c", "trap 'echo got TERM; exit 0' TERM; echo ready; while :; do sleep 0.05; done"});
    // Waits up to 200 times 50 ms, 10 seconds, for "ready", which is printed after the trap is
    // set. A signal sent earlier would end the shell by the default action. The script sleeps in
    // short steps because a shell runs its trap once the current command has ended.
    for (int i = 0; i < 200 && !contains(read_file(LOG), "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(server_, SIGTERM);
    int status = 0;
    // Waited for here and not through log(), because the test needs the exit status; server_ is
    // then cleared by hand.
    ASSERT_EQ(waitpid(server_, &status, 0), server_);
    server_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(contains(read_file(LOG), "got TERM")) << read_file(LOG);
}

// The program sits in the terminal's foreground group and gets the interrupt directly. If brindlet
// forwarded its own copy too, the count would be 2.
TEST_F(Seccomp, InterruptFromTheTerminalArrivesOnce)
{
    // The terminal signals its whole foreground group, brindlet and the program alike.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // O_NOCTTY keeps the test process from taking this as its own controlling terminal; the child
    // takes it instead.
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    // A thread of its own, since run_hostile() waits for the program to end. Byte 3 is Ctrl-C,
    // which the terminal turns into SIGINT; the half second gives the program time to install its
    // handler.
    std::thread interrupt([terminal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)!write(terminal, "\x03", 1);
    });
    const sandbox::Result r = sandbox::run_hostile(
        sandbox::user(), brindlet(), {brindlet(), "--mode=seccomp", binder_, "count-interrupts"}, ENV, side, [] {
            // A terminal can be acquired just by a session leader that has none yet, so setsid()
            // must come first. Status 119 marks a failed preparation apart from any result of the
            // program.
            if (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) != 0)
                _exit(119);
        });
    // Before the descriptors are closed, as the thread writes to one of them; a std::thread
    // destroyed unjoined would also end the whole test program.
    interrupt.join();
    close(side);
    close(terminal);
    EXPECT_EQ(r.out, "interrupts: 1\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

// ---- Hostile programs -------------------------------------------------------------------------

struct HostileCase {
    // `how` tells the binder which trick to play around its bind. slow_helper is set where the
    // trick has to happen while the bind is still waiting.
    const char *name;
    const char *how;
    bool slow_helper;
    const char *out;
};
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }


class Hostile : public Seccomp, public ::testing::WithParamInterface<HostileCase> {};

// The output is compared whole, so a bind that is answered twice, or a handler that runs twice,
// fails as surely as a wrong answer.
TEST_P(Hostile, BindReturnsOnceWithTheRightAnswer)
{
    const HostileCase &c = GetParam();
    const sandbox::Result r = run({binder_, "bind", "127.0.0.1", "80", c.how}, c.slow_helper ? slow_helper_env() : ENV);
    EXPECT_EQ(r.out, c.out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Seccomp, Hostile,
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
    [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

// The program changes the port in its address from 80 to 81 around the bind, trying to get 81 on
// the strength of the grant for 80. At least one "bound 80" is required, so that a run where every
// bind failed cannot pass.
TEST_F(Seccomp, RewrittenAddressNeverGetsARefusedPort)
{
    // First and last port of the range, so 80 alone is granted and 81 is not.
    grant("127.0.0.1/32:80,80\n");
    const sandbox::Result r = run({binder_, "rewrite", "127.0.0.1", "80", "81"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "bound 80\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "bound 81")) << r.out;
}

// A program left without its supervisor would wait in its bind with nobody to answer, so it must
// die along with it. SIGKILL cannot be caught, which rules out any cleaning up by brindlet at that
// moment.
TEST_F(Seccomp, KilledSupervisorTakesTheProgramWithIt)
{
    start({binder_, "bind", "127.0.0.1", "80"}, slow_helper_env());
    // The program, once it waits in its bind.
    pid_t program = -1;
    // Up to 100 times 20 ms, 2 seconds. While brindlet has no child the file is empty and
    // `program` stays at or below 0, so the loop goes on; the first pid listed is taken as the
    // program.
    for (int i = 0; i < 100 && program <= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream children("/proc/" + std::to_string(server_) + "/task/" + std::to_string(server_) + "/children");
        children >> program;
    }
    ASSERT_GT(program, 0);
    // The child exists a little before it binds; 100 ms more puts the kill inside the slow
    // helper's half second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(server_, SIGKILL);
    // Reaps brindlet, so that clean_up() has nothing to do once server_ is -1.
    waitpid(server_, nullptr, 0);
    server_ = -1;
    bool gone = false;
    // Allows 250 times 20 ms, 5 seconds, since the program's death follows the supervisor's with
    // some delay.
    for (int i = 0; i < 250 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
        std::string pid, name, state;
        // The line begins like "1234 (direct_binder) S": pid, name, state. A name with a space in
        // it would shift the state, but this one has none. An unreadable file means that the
        // process is gone; Z and X count too, as a dead process may wait to be reaped by its new
        // parent.
        gone = !(stat >> pid >> name >> state) || state == "Z" || state == "X";
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
