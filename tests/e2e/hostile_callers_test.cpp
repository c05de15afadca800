// The installed set-user-ID helper against callers that try to make it misbehave. Whatever they
// do, it ends with a status its policy implies (or a plain failure), never 0 without a grant,
// prints nothing but its fixed diagnostics, writes nothing, and binds only what is granted.
#include "protocol.h"
#include "requests.h"
#include "sandbox.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <random>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

using sandbox::bound_name;
using sandbox::write_file;
// Ends in a slash, so a rule or port entry is named by appending its relative path.
const std::string DIR = sandbox::permission_dir() + "/";
// 127.0.0.1 port 443, as the library passes it on this little-endian host.
const std::vector<std::string> REQUEST = {"100007f", "bb01"};
// run() compares stderr with this for equality, so a usage diagnostic with anything added to it
// fails the case.
const std::string USAGE = sandbox::bad_usage("helper.cpp");

// For cases with an ordinary argv[0]. Cases about argv[0] itself, such as an empty name or none at
// all, write out the whole vector instead.
std::vector<std::string> argv_of(const std::vector<std::string> &args)
{
    return sandbox::command_line(sandbox::helper_path(), args);
}

// Close-on-exec keeps this descriptor number out of a program started later; a copy made with dup2
// does not inherit the flag. The caller closes the socket.
int tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

class HostileCallers : public SandboxTest<> {
protected:
    // The policy for the cases: granting 127.0.0.1:443 by a port entry, or by a rule line, or
    // refusing it.
    enum class Policy { port_entry, rule_line, refusal };
    // Resets first, so exactly one policy is in force and nothing from the case before can grant
    // or refuse.
    void apply(Policy policy)
    {
        sandbox::reset_policy();
        if (policy == Policy::port_entry)
            write_file(DIR + "byport/443", "", 0, 0, 0755);
        if (policy == Policy::rule_line)
            write_file(DIR + "byuid/4242", "127.0.0.1/32:443,443\n");
        // The rule names the right address but only ports 80 to 80. A request for 443 is therefore
        // refused by a readable rule, not by a missing file.
        if (policy == Policy::refusal)
            write_file(DIR + "byuid/4242", "127.0.0.1/32:80,80\n");
    }

    // Runs the helper hostilely and checks what must hold whatever the caller did.
    sandbox::Result run(
        const std::string &what, const std::vector<std::string> &argv, int fd,
        const std::function<void()> &prepare = [] {}, const std::vector<std::string> &env = {})
    {
        // The expectations below are shared by many cases, so a failure has to carry the name of
        // the case that caused it.
        SCOPED_TRACE(what);
        // Taken after the caller has applied its policy, so the files that the test itself writes
        // are in both snapshots and only the run can make them differ.
        const std::string before = sandbox::written_files();
        auto r = sandbox::run_hostile(sandbox::user(), sandbox::helper_path(), argv, env, fd, prepare);
        EXPECT_EQ(sandbox::written_files(), before) << "the helper wrote a file";
        EXPECT_EQ(r.out, "");
        // Four outcomes pass: silence, the exact usage text, or one of two prefixes. rfind with
        // position 0 matches only at the start, which leaves the error text after the prefix open;
        // cases that care compare r.err themselves.
        EXPECT_TRUE(r.err.empty() || r.err == USAGE ||
                    r.err.rfind("vavudazuvar's helper: read per-uid file: ", 0) == 0 ||
                    r.err.rfind("vavudazuvar's helper: chdir " + sandbox::permission_dir() + ": ", 0) == 0)
            << r.err;
        // The status and the socket's name depend on the case, so they are left to the caller to
        // check.
        return r;
    }
};

TEST_F(HostileCallers, StrangeCommandLines)
{
    // With 443 granted throughout, a failing status here comes from the command line and not from
    // the policy.
    apply(Policy::port_entry);
    // Each argument takes 2 bytes with its terminator and 8 for its pointer on a 64-bit host. That
    // makes about 1,000,000 bytes, within the 2 MiB that Linux allows under the usual 8 MiB stack
    // limit.
    std::vector<std::string> many(100000, "1");
    // Leading zeros leave a hexadecimal value unchanged. With "100007f" appended the string has
    // 100,007 characters, under Linux's limit of 131,072 bytes for one argument with 4 KiB pages.
    const std::string zeros(100000, '0');
    const struct {
        const char *what;
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {"no arguments at all, not even a name", {}, STATUS_BAD_USAGE},
        {"100,000 arguments", many, STATUS_BAD_USAGE},
        {"a very long address that is still 127.0.0.1", argv_of({zeros + "100007f", "bb01"}), STATUS_GRANTED},
        {"a very long port that is still 443", argv_of({"100007f", zeros + "bb01"}), STATUS_GRANTED},
        {"a very long number", argv_of({std::string(100000, 'f'), "bb01"}), STATUS_BAD_USAGE},
        {"a very long word", argv_of({std::string(100000, 'x'), "bb01"}), STATUS_BAD_USAGE},
        {"an empty program name", {"", "100007f", "bb01"}, STATUS_GRANTED},
    };
    for (const auto &c : cases) {
        const int s = tcp_socket();
        const auto r = run(c.what, c.argv, s);
        EXPECT_EQ(r.status, c.status) << c.what;
        // The helper works on the same open socket, so a bind it made can be read here through the
        // test's own descriptor.
        EXPECT_EQ(bound_name(s), c.status == STATUS_GRANTED ? "127.0.0.1:443" : "") << c.what;
        close(s);
    }
}

TEST_F(HostileCallers, ClosedDescriptorsAndTinyLimits)
{
    // A limit of 3 allows only descriptors 0 to 2, so a further open fails with EMFILE, while
    // descriptors already open stay usable even under a limit of 0. The memory limit is 1 MiB of
    // address space.
    const rlimit three{3, 3}, none{0, 0}, tiny_memory{1 << 20, 1 << 20};
    // A status is either one of the STATUS_ values or a plain errno. With descriptor 0 closed, a
    // grant ends in ENOTSOCK but a refusal still in STATUS_NOT_COVERED, so the refusal does not
    // depend on what descriptor 0 is. A port entry grants even when no file can be opened; a rule
    // needs its file.
    const struct {
        const char *what;
        Policy policy;
        std::function<void()> prepare;
        int status;  // -1: any failure but 0
        bool bound;
    } cases[] = {
        // The C library opens /dev/null on each standard descriptor that a set-user-ID program
        // starts without, so no file the helper opens can take their place.
        {"descriptor 0 closed, a port entry grants", Policy::port_entry, [] { close(0); }, ENOTSOCK, false},
        {"descriptor 0 closed, a rule grants", Policy::rule_line, [] { close(0); }, ENOTSOCK, false},
        {"descriptor 0 closed, refused", Policy::refusal, [] { close(0); }, STATUS_NOT_COVERED, false},
        {"descriptor 1 closed", Policy::rule_line, [] { close(1); }, STATUS_GRANTED, true},
        {"descriptor 2 closed", Policy::rule_line, [] { close(2); }, STATUS_GRANTED, true},
        {"descriptor 2 closed, refused", Policy::refusal, [] { close(2); }, STATUS_NOT_COVERED, false},
        {"all three closed", Policy::rule_line,
         [] {
             close(0);
             close(1);
             close(2);
         },
         ENOTSOCK, false},
        {"RLIMIT_NOFILE 3, a port entry grants", Policy::port_entry, [&] { setrlimit(RLIMIT_NOFILE, &three); },
         STATUS_GRANTED, true},
        {"RLIMIT_NOFILE 3, the rule file cannot open", Policy::rule_line, [&] { setrlimit(RLIMIT_NOFILE, &three); },
         EMFILE, false},
        {"RLIMIT_NOFILE 0", Policy::port_entry, [&] { setrlimit(RLIMIT_NOFILE, &none); }, STATUS_GRANTED, true},
        {"RLIMIT_NOFILE 0, refused", Policy::rule_line, [&] { setrlimit(RLIMIT_NOFILE, &none); }, EMFILE, false},
        {"a tiny RLIMIT_AS, refused", Policy::refusal, [&] { setrlimit(RLIMIT_AS, &tiny_memory); }, -1, false},
    };
    for (const auto &c : cases) {
        apply(c.policy);
        const int s = tcp_socket();
        const auto r = run(c.what, argv_of(REQUEST), s, c.prepare);
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status) << c.what;
        } else {
            // With so little memory the run may fail at different points, so no single status is
            // expected, only that it is not a grant.
            EXPECT_NE(r.status, STATUS_GRANTED) << c.what;
        }
        EXPECT_EQ(bound_name(s), c.bound ? "127.0.0.1:443" : "") << c.what;
        close(s);
    }
}

TEST_F(HostileCallers, AHostileEnvironmentChangesNothing)
{
    // The same path goes into LD_PRELOAD and LD_AUDIT below. The loader ignores preload names with
    // a slash when a program runs set-user-ID.
    const std::string evil = sandbox::place_program(EVIL_LIBRARY);
    std::vector<std::string> env = {
        "LD_PRELOAD=" + evil,     "LD_LIBRARY_PATH=/tmp/programs",
        "LD_AUDIT=" + evil,       "MALLOC_CHECK_=3",
        "MALLOC_PERTURB_=85",     "GLIBC_TUNABLES=glibc.malloc.check=3",
        "LANG=de_DE.UTF-8",       "LC_ALL=de_DE.UTF-8",
        "LC_MESSAGES=fr_FR",      "LANGUAGE=fr",
        "TZ=../../../etc/shadow", "NLSPATH=/tmp/%N",
        "PATH=/tmp/programs",
    };
    // As large as the kernel lets one string and the whole environment be.
    env.push_back("HUGE=" + std::string(120000, 'x'));
    // Each entry is about 106 bytes long with its terminator, so the 8000 together add some
    // 855,000 bytes to the environment.
    for (int i = 0; i < 8000; ++i) {
        // Appended piece by piece: GCC 12 at -O3 takes "V" + std::to_string(i) for an
        // overlapping copy.
        std::string variable = "V";
        variable += std::to_string(i);
        variable += "=";
        variable.append(100, 'y');
        env.push_back(variable);
    }
    // Both directions matter: the environment must neither cost a grant nor turn a refusal into
    // one.
    for (const Policy policy : {Policy::port_entry, Policy::refusal}) {
        apply(policy);
        const int s = tcp_socket();
        const auto r = run(
            "hostile environment", argv_of(REQUEST), s, [] {}, env);
        EXPECT_EQ(r.status, policy == Policy::port_entry ? STATUS_GRANTED : STATUS_NOT_COVERED);
        // Stricter than run(), which would let a usage or read diagnostic pass.
        EXPECT_EQ(r.err, "");
        close(s);
    }
    // Checked after both runs, so a trace left by either of them fails the test.
    EXPECT_NE(access("/tmp/evil-was-here", F_OK), 0);
    // Diagnostics stay in the helper's own words.
    sandbox::remove_path(sandbox::permission_dir());
    // The expected error text is English although the environment asks for German and French, so a
    // translated message would fail the comparison.
    const auto r = run(
        "hostile environment, no directory", argv_of(REQUEST), tcp_socket(), [] {}, env);
    EXPECT_EQ(r.err, "vavudazuvar's helper: chdir " + sandbox::permission_dir() + ": No such file or directory\n");
    // The permission directory is still gone, yet the usage text is expected: the arguments are
    // judged before the directory is entered.
    EXPECT_EQ(run(
                  "hostile environment, bad usage", argv_of({"x"}), tcp_socket(), [] {}, env)
                  .err,
              USAGE);
}

TEST_F(HostileCallers, DescriptorZeroASocketOfAnotherKind)
{
    const int listening = tcp_socket();
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    any.sin_port = htons(3000);
    EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    listen(listening, 1);
    // The request is for an IPv4 address, and Linux answers EINVAL when such an address is bound
    // on a socket of another family. The sockets are opened as the table is built, and each round
    // closes its own.
    const struct {
        const char *what;
        int fd;
        int status;         // with the port entry granting
        const char *bound;  // nullptr: a raw socket names its protocol as its port, bound or not
    } cases[] = {
        {"AF_UNIX", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), EINVAL, ""},
        {"AF_INET6", socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), EINVAL, ""},
        {"AF_NETLINK", socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE), EINVAL, ""},
        {"a UDP socket", socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), STATUS_GRANTED, "127.0.0.1:443"},
        {"a raw socket", socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP), STATUS_GRANTED, nullptr},
        {"a socket already listening", listening, EINVAL, "127.0.0.1:3000"},
    };
    for (const auto &c : cases) {
        ASSERT_GE(c.fd, 0) << c.what;
        // The refusal comes first and on the same socket: had it bound anything, the granted run
        // after it could not succeed as expected.
        apply(Policy::refusal);
        // A raw socket names its protocol as its port from the start.
        const std::string before = bound_name(c.fd);
        const auto refused = run(std::string(c.what) + ", refused", argv_of(REQUEST), c.fd);
        EXPECT_EQ(refused.status, STATUS_NOT_COVERED) << c.what;
        // Compared with the earlier name and not with "", because the listening socket has a name
        // before the helper runs.
        EXPECT_EQ(bound_name(c.fd), before) << c.what;
        apply(Policy::port_entry);
        const auto granted = run(std::string(c.what) + ", granted", argv_of(REQUEST), c.fd);
        EXPECT_EQ(granted.status, c.status) << c.what;
        if (c.bound != nullptr) {
            EXPECT_EQ(bound_name(c.fd), c.bound) << c.what;
        }
        close(c.fd);
    }
}

TEST_F(HostileCallers, StoppedAndKilledAtRandomMoments)
{
    // The same moments on every run, so that a failure can be repeated.
    std::mt19937 random(20261218);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (int round = 0; round < 60; ++round) {
        // Even rounds grant and every third round stops instead of kills. Of the 60 rounds, 20
        // stop and 40 kill, and each kind is half granting and half refusing.
        const bool granting = round % 2 == 0;
        apply(granting ? Policy::rule_line : Policy::refusal);
        const int s = tcp_socket();
        const std::string before = sandbox::written_files();
        const std::string path = sandbox::helper_path();
        const sandbox::Identity without_groups = {sandbox::USER_ID, sandbox::USER_GROUP, {}};
        const pid_t pid = fork();
        if (pid == 0) {
            // The copy on 0 survives execve, as dup2 does not carry over close-on-exec; the
            // original number is closed there.
            dup2(s, 0);
            // Exit statuses 121 and 122 tell a failed change of identity from a failed execve when
            // the check on the exit status reports them.
            if (!sandbox::become(without_groups))
                _exit(121);
            // Output is discarded, so these rounds judge only the status, the socket's name and
            // the files written.
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            char *argv[] = {const_cast<char *>(path.c_str()), const_cast<char *>("100007f"), const_cast<char *>("bb01"),
                            nullptr};
            char *envp[] = {nullptr};
            execve(argv[0], argv, envp);
            _exit(122);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        // Signalling a child that has already exited does no harm: until waitpid collects it, its
        // pid cannot pass to another process.
        if (round % 3 == 0) {
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            // Without this the child would stay stopped and the waitpid below would never return.
            kill(pid, SIGCONT);
        } else {
            kill(pid, SIGKILL);
        }
        int status = 0;
        // Without WUNTRACED this returns when the child has ended, not when it is merely stopped.
        waitpid(pid, &status, 0);
        // A killed round can land here too, if the helper finished before the signal came. Its
        // status must then be the full answer of the policy.
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), granting ? STATUS_GRANTED : STATUS_NOT_COVERED) << round;
        } else {
            EXPECT_EQ(WTERMSIG(status), SIGKILL) << round;
        }
        const std::string name = bound_name(s);
        // A granting run that was killed may have died before or after its bind, so its socket's
        // name is left open. A refusing run must leave the socket unbound however it ended.
        if (!granting || (WIFEXITED(status) && WEXITSTATUS(status) != STATUS_GRANTED)) {
            EXPECT_EQ(name, "") << round;
        }
        EXPECT_EQ(sandbox::written_files(), before) << round;
        close(s);
    }
}

// The caller shares the socket with the helper and may flip IPV6_V6ONLY at any moment until the
// bind: whatever the helper could read of it proves nothing, so an IPv6-only grant must never
// bind `::` on a socket that takes IPv4 too.
TEST_F(HostileCallers, AThreadFlippingIpv6OnlyNeverWinsTheIpv4Wildcard)
{
    write_file(DIR + "byuid/4242", "[::]/0:80,80\n");
    const std::vector<std::string> argv = sandbox::helper_command("[::]:80");
    for (int round = 0; round < 200; ++round) {
        const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        int on = 1;
        // Starts as IPv6 only, the state that the rule would cover, before the thread begins to
        // change it.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            // v alternates 0, 1, 0, 1. Relaxed order is enough, as the flag hands over no other
            // data and join() does the synchronising.
            for (int v = 0; !stop.load(std::memory_order_relaxed); v ^= 1)
                setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
        });
        const auto r = sandbox::run_as(sandbox::user(), argv, {}, s);
        stop = true;
        // Joined before the socket is closed; otherwise the thread could set the option on a
        // descriptor number that the next round has reused.
        flipper.join();
        // Refusal is expected in each round, including those where the option happens to be on
        // when the helper looks.
        EXPECT_EQ(r.status, STATUS_NOT_COVERED) << round;
        EXPECT_EQ(bound_name(s), "") << round;
        close(s);
        // One wrong answer settles the matter, so the remaining rounds are not run.
        if (r.status != STATUS_NOT_COVERED)
            break;
    }
}

// A rule file that is a FIFO would block the helper in its open, a device in its reads; either
// would hang the caller's bind. Each run is given a deadline, so that a hang fails the case.
TEST_F(HostileCallers, ARuleFileThatIsNoRegularFileNeverHangsTheHelper)
{
    const std::string rules = DIR + "byuid/4242";
    const std::string read_failure = "vavudazuvar's helper: read per-uid file: ";
    const struct {
        const char *what;
        std::function<void()> make;
        int status;
        std::string err;
    } cases[] = {
        {"a FIFO", [&] { mkfifo(rules.c_str(), 0644); }, STATUS_RULE_FILE_NOT_REGULAR,
         read_failure + strerror(EINVAL) + "\n"},
        {"a symlink to a FIFO",
         [&] {
             mkfifo("/tmp/fifo", 0644);
             EXPECT_EQ(symlink("/tmp/fifo", rules.c_str()), 0);
         },
         STATUS_RULE_FILE_NOT_REGULAR, read_failure + strerror(EINVAL) + "\n"},
        {"a symlink to /dev/zero", [&] { EXPECT_EQ(symlink("/dev/zero", rules.c_str()), 0); },
         STATUS_RULE_FILE_NOT_REGULAR, read_failure + strerror(EINVAL) + "\n"},
        {"a Unix socket",
         [&] {
             sockaddr_un name{};
             name.sun_family = AF_UNIX;
             // Copies the terminator as well; the path with it must fit in sun_path, which holds
             // 108 bytes on Linux.
             memcpy(name.sun_path, rules.c_str(), rules.size() + 1);
             const int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             EXPECT_EQ(bind(u, reinterpret_cast<sockaddr *>(&name), sizeof name), 0);
             // Closing the socket leaves its file in the directory, and that file is what the
             // helper finds.
             close(u);
         },
         STATUS_RULE_FILE_NOT_REGULAR, read_failure + strerror(EINVAL) + "\n"},
        {"a directory", [&] { sandbox::make_dir(rules, 0, 0, 0755); }, STATUS_RULE_FILE_IS_DIRECTORY,
         read_failure + strerror(EISDIR) + "\n"},
        {"a symlink to a regular file",
         [&] {
             // The counterpart to the cases above: a symlink is followed and granted from, so it
             // is the kind of the target that counts.
             write_file("/tmp/rules", "127.0.0.1/32:443,443\n");
             EXPECT_EQ(symlink("/tmp/rules", rules.c_str()), 0);
         },
         STATUS_GRANTED, ""},
    };
    for (const auto &c : cases) {
        apply(Policy::refusal);
        // apply() has just written a regular file here, and mkfifo, symlink and bind all fail on a
        // name that exists. The FIFO in /tmp is removed for the same reason.
        sandbox::remove_path(rules);
        sandbox::remove_path("/tmp/fifo");
        c.make();
        const int s = tcp_socket();
        // A pending alarm survives execve, and SIGALRM kills by default. A helper that hangs is
        // ended after 10 seconds and fails the status check.
        const auto r = run(c.what, argv_of(REQUEST), s, [] { alarm(10); });
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(bound_name(s), c.status == STATUS_GRANTED ? "127.0.0.1:443" : "") << c.what;
        close(s);
    }
}

}  // namespace
