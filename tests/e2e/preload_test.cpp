// The preload library and the launcher, installed, run by an ordinary user: host programs of
// our own that bind as the tests tell them, and real servers answering over loopback.
#include "protocol.h"
#include "test_base.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using sandbox::write_file;
const std::string DIR = sandbox::permission_dir() + "/";
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }
// The library preloaded without brindlet, which sets nothing of its own.
const std::string LIBRARY = "LD_PRELOAD=" + sandbox::prefix() + "/lib/vavudazuvar/libvavudazuvar.so";

class Preload : public SandboxTest<> {
protected:
    void prepare() override { probe_ = sandbox::place_program(BIND_PROBE); }

    sandbox::Result probe(const std::vector<std::string> &args, const std::vector<std::string> &options = {},
                          const sandbox::Identity &who = sandbox::user())
    {
        std::vector<std::string> argv = sandbox::command_line(brindlet(), options);
        argv.push_back(probe_);
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox::run_as(who, argv, ENV);
    }

    std::string probe_;
};

TEST_F(Preload, GrantsAndReportsEachRefusalAsTheKernelWould)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    write_file(DIR + "byport/81", "", 0, 0, 0644);
    write_file(DIR + "byaddr/127.0.0.1:82", "", 0, 0, 0755);
    const std::string top = std::to_string(LAST_PRIVILEGED_PORT);
    const struct {
        const char *what;
        std::string rules;  // the user's rule file, none when empty
        const char *address;
        const char *port;
        std::string out;
        std::string verbose;
    } cases[] = {
        {"a port entry grants", "", "127.0.0.1", "80", "bound 127.0.0.1:80\n", "vavudazuvar: 127.0.0.1:80 granted\n"},
        {"a non-executable port entry", "", "127.0.0.1", "81", "errno 13 (Permission denied)\n",
         "vavudazuvar: 127.0.0.1:81 refused: a port or address entry exists but is not executable for you, or the bind "
         "itself failed: Permission denied (helper status 13)\n"},
        {"no rule file", "", "127.0.0.1", "83", "errno 13 (Permission denied)\n",
         "vavudazuvar: 127.0.0.1:83 refused: no rule file for you, or the bind itself failed: Operation not permitted "
         "(helper status 1)\n"},
        {"no covering rule", "127.0.0.1/32:84,84\n", "127.0.0.1", "83", "errno 13 (Permission denied)\n",
         "vavudazuvar: 127.0.0.1:83 refused: no rule in your rule file covers it (helper status 2)\n"},
        {"a rule grants", "127.0.0.1/32:84,84\n", "127.0.0.1", "84", "bound 127.0.0.1:84\n",
         "vavudazuvar: 127.0.0.1:84 granted\n"},
        {"an address entry grants", "", "127.0.0.1", "82", "bound 127.0.0.1:82\n",
         "vavudazuvar: 127.0.0.1:82 granted\n"},
        {"the top of the privileged range goes through the helper", "127.0.0.1/32:" + top + "," + top + "\n",
         "127.0.0.1", top.c_str(), "bound 127.0.0.1:" + top + "\n", "vavudazuvar: 127.0.0.1:" + top + " granted\n"},
        // The kernel turns away an address that is not local before it looks at the port.
        {"a non-local address passes straight through", "", "192.0.2.1", "80",
         "errno 99 (Cannot assign requested address)\n", ""},
        {"an unprivileged port passes straight through", "", "127.0.0.1", "8080", "bound 127.0.0.1:8080\n", ""},
    };
    // The library alone, as the environment asks it to report: silent unless asked, every
    // privileged bind under VERBOSE, the ones that did not succeed under REPORT=refusals.
    const struct {
        std::vector<std::string> settings;
        bool granted_too;
        bool refused;
    } reports[] = {
        {{}, false, false},
        {{"VAVUDAZUVAR_REPORT=refusals"}, false, true},
        {{"VAVUDAZUVAR_VERBOSE=1"}, true, true},
        {{"VAVUDAZUVAR_VERBOSE=1", "VAVUDAZUVAR_REPORT=refusals"}, true, true},
        {{"VAVUDAZUVAR_REPORT=every"}, false, false},
        {{"VAVUDAZUVAR_VERBOSE=yes"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::remove_path(DIR + "byuid/4242");
        if (!c.rules.empty())
            write_file(DIR + "byuid/4242", c.rules);
        const bool granted = c.out.rfind("bound", 0) == 0;
        for (const auto &report : reports) {
            SCOPED_TRACE(::testing::PrintToString(report.settings));
            auto env = ENV;
            env.push_back(LIBRARY);
            env.insert(env.end(), report.settings.begin(), report.settings.end());
            const auto r = sandbox::run_as(sandbox::user(), {probe_, "once", c.address, c.port}, env);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, (granted ? report.granted_too : report.refused) ? c.verbose : "");
        }
        auto verbose = probe({"once", c.address, c.port}, {"--verbose"});
        EXPECT_EQ(verbose.out, c.out);
        EXPECT_EQ(verbose.err, c.verbose);
    }
}

TEST_F(Preload, VerboseNamesABrokenInstallationOfTheHelper)
{
    // The policy would grant: only the helper itself stands in the way.
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    const std::string helper = sandbox::helper_path();
    for (const auto &[copy, mode] : {std::pair{"/tmp/plain-helper", 0755}, {"/tmp/root-only-helper", 04700}}) {
        std::filesystem::copy_file(helper, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(copy, static_cast<mode_t>(mode)), 0);
    }
    const struct {
        const char *helper;
        std::string reason;
    } cases[] = {
        {"/tmp/no-such-helper",
         "the helper /tmp/no-such-helper is missing (No such file or directory): install vavudazuvar as root"},
        {"/tmp/plain-helper", "the helper /tmp/plain-helper is not set-user-ID root: as root, run chown root:root "
                              "/tmp/plain-helper && chmod 4755 /tmp/plain-helper"},
        {"/tmp/root-only-helper", "the helper /tmp/root-only-helper is not executable for you (Permission denied): "
                                  "as root, run chmod 4755 /tmp/root-only-helper"},
    };
    // The library and the seccomp supervisor say the same.
    for (const char *mode : {"--mode=preload", "--mode=seccomp"})
        for (const auto &c : cases) {
            auto env = ENV;
            env.push_back(std::string("VAVUDAZUVAR_HELPER=") + c.helper);
            const auto r = sandbox::run_as(sandbox::user(),
                                           {brindlet(), mode, "--verbose", probe_, "once", "127.0.0.1", "80"}, env);
            EXPECT_EQ(r.out, "errno 13 (Permission denied)\n") << mode << " " << c.helper;
            EXPECT_EQ(r.err, "vavudazuvar: 127.0.0.1:80 refused: " + c.reason + "\n") << mode;
        }
}

TEST_F(Preload, AnAddressInUseComesThroughAsEaddrinuse)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    const auto r = probe({"fork", "127.0.0.1", "80"});  // the child holds :80 while the parent binds :81
    EXPECT_EQ(r.out, "child bound 127.0.0.1:80\nparent errno 13 (Permission denied)\n");
    write_file("/tmp/hold.py", "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',80))\ns.listen()\n"
                               "print('held',flush=True)\ntime.sleep(30)\n");
    const pid_t holder_pid = sandbox::spawn_as(sandbox::Identity{0, 0, {0}}, {"/usr/bin/python3", "/tmp/hold.py"}, ENV,
                                               "/tmp/hold.log");
    ASSERT_GE(sandbox::connect_tcp("127.0.0.1", 80, 10), 0);
    const auto busy = probe({"once", "127.0.0.1", "80"}, {"--verbose"});
    EXPECT_EQ(busy.out, "errno 98 (Address already in use)\n");
    EXPECT_EQ(busy.err, "vavudazuvar: 127.0.0.1:80 failed: Address already in use (helper status 98)\n");
    sandbox::stop(holder_pid, "/tmp/hold.log");
}

// The library's own line must never end the host or land in its socket: a daemon that closed
// its standard error gets the socket as descriptor 2, and a pipe whose reader left raises SIGPIPE.
TEST_F(Preload, TheReportLineNeverHarmsItsHost)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    const struct {
        const char *mode;
        const char *port;
        const char *out;
    } cases[] = {
        {"stderr-closed", "81", "errno 13 (Permission denied)\n"},
        {"stderr-closed", "80", "bound 127.0.0.1:80\n"},
        {"stderr-reader-gone", "81", "errno 13 (Permission denied)\n"},
        {"stderr-reader-gone", "80", "bound 127.0.0.1:80\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " port " + c.port);
        for (const char *option : {"--mode=preload", "--verbose"}) {
            SCOPED_TRACE(option);
            const auto r = probe({c.mode, "127.0.0.1", c.port}, {option});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// A signal that the program handles or ignores, sent to its whole job while it binds, reaches
// the helpers too: none of them may die of it and cost a granted bind.
TEST_F(Preload, SignalsToTheJobCostNoGrantedBind)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    for (const char *mode :
         {"group-usr1-handled", "group-hup-ignored", "group-usr1-handled-thread", "group-hup-ignored-thread"}) {
        const auto r = probe({mode, "127.0.0.1", "80"});
        EXPECT_EQ(r.out, "0 of 300 binds failed\n") << mode << ": " << r.err;
        EXPECT_EQ(r.status, 0) << mode;
    }
}

// The kernel binds AF_UNSPEC with 0.0.0.0 on an IPv4 socket as AF_INET, for old programs: so
// does the helper where the policy grants it, and every other AF_UNSPEC keeps the kernel's answer.
TEST_F(Preload, AnUnspecifiedFamilyBindsAsTheKernelTakesIt)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    const struct {
        const char *address;
        const char *port;
        const char *out;
    } cases[] = {
        {"0.0.0.0", "80", "bound 0.0.0.0:80\n"},
        {"0.0.0.0", "81", "errno 13 (Permission denied)\n"},
        {"127.0.0.1", "80", "errno 97 (Address family not supported by protocol)\n"},
    };
    for (const auto &c : cases)
        for (const char *mode : {"--mode=preload", "--verbose"}) {
            const auto r = probe({"unspec", c.address, c.port}, {mode});
            EXPECT_EQ(r.out, c.out) << mode << " " << c.address << ":" << c.port << ": " << r.err;
        }
}

TEST_F(Preload, RootBindsWithoutTheHelper)
{
    // No policy at all: only the kernel's own permission can make this succeed.
    sandbox::remove_path(sandbox::permission_dir());
    const auto r = probe({"once", "127.0.0.1", "80"}, {"--verbose"}, sandbox::Identity{0, 0, {0}});
    EXPECT_EQ(r.out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Preload, HostProgramsThatHandleTheirOwnChildren)
{
    write_file(DIR + "byuid/4242", "0.0.0.0/0:1,1023\n");
    std::string sixteen;
    for (int port = 100; port < 116; ++port)
        sixteen += "bound 127.0.0.1:" + std::to_string(port) + "\n";
    EXPECT_EQ(probe({"threads", "127.0.0.1", "100"}).out, sixteen + "no child\n");
    EXPECT_EQ(probe({"ignore-sigchld", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(probe({"no-child-wait", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(probe({"then-wait", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\nno child\n");
    EXPECT_EQ(probe({"reap-sigchld", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\nSIGCHLD 0\nreaped 1\n");
    EXPECT_EQ(probe({"fork", "127.0.0.1", "80"}).out, "child bound 127.0.0.1:80\nparent bound 127.0.0.1:81\n");
    EXPECT_EQ(probe({"udp", "127.0.0.1", "53"}).out, "bound 127.0.0.1:53\n");
}

TEST_F(Preload, HostileHosts)
{
    write_file(DIR + "byuid/4242", "0.0.0.0/0:1,1023\n");
    EXPECT_EQ(probe({"stdin-socket", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(probe({"stdin-cloexec-socket", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(probe({"fd-limit", "127.0.0.1", "80"}).out, "bound\n");
    EXPECT_EQ(probe({"block-signals", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(probe({"small-stack", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    EXPECT_EQ(probe({"in-handler", "127.0.0.1", "80"}).out, "bound 127.0.0.1:80\n");
    // The filter goes on as root; the probe then becomes the user.
    const auto no_clone3 = probe({"no-clone3", "127.0.0.1", "80"}, {}, sandbox::ROOT);
    EXPECT_EQ(no_clone3.out, "bound 127.0.0.1:80\n") << no_clone3.err;
    // With no way to start the helper, the bind fails as the kernel refused it, and at once.
    const auto start = std::chrono::steady_clock::now();
    const auto no_clone = probe({"no-clone", "127.0.0.1", "80"}, {"--verbose"}, sandbox::ROOT);
    EXPECT_EQ(no_clone.out, "errno 13 (Permission denied)\n") << no_clone.err;
    EXPECT_NE(no_clone.err.find("could not run"), std::string::npos) << no_clone.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Preload, KernelsWithoutPidfdsForChildrenStillGetTheHelper)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    // The filter goes on as root; the probe then becomes the user.
    for (const char *kernel : {"before-5.2", "before-5.4"}) {
        const auto r = probe({kernel, "127.0.0.1", "80"}, {}, sandbox::ROOT);
        EXPECT_EQ(r.out, "bound 127.0.0.1:80\nno child\nno descriptor left\n") << kernel << ": " << r.err;
    }
}

TEST_F(Preload, TheLibraryWaitsThroughPidfdsWhereTheKernelHasThem)
{
    // The probe dies at any wait by process ID, whose ID may have passed to another child.
    write_file(DIR + "byuid/4242", "127.0.0.1/32:80,81\n");
    const auto r = probe({"pidfd-waits", "127.0.0.1", "80"}, {}, sandbox::ROOT);
    EXPECT_EQ(r.out, "bound 127.0.0.1:80\nbound 127.0.0.1:81\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

// A helper that stands in for the real one, a shell script as the library would start it.
std::vector<std::string> with_helper(const std::string &script)
{
    write_file("/tmp/stand-in-helper", "#!/bin/sh\n" + script, 0, 0, 0755);
    auto env = ENV;
    env.push_back("VAVUDAZUVAR_HELPER=/tmp/stand-in-helper");
    return env;
}

TEST_F(Preload, AHandlerThatJumpsOutOfBindFindsEverythingAsBefore)
{
    // The stand-in signals the host while the library waits for it, so the handler runs as soon
    // as the library lets signals through.
    const auto env = with_helper("read pid < /tmp/host.pid\nkill -USR1 \"$pid\"\nexit 13\n");
    write_file("/tmp/host.pid", "", sandbox::USER_ID, sandbox::USER_GROUP, 0644);  // the probe's to fill
    for (const char *mode : {"jump-out", "jump-out-thread"}) {
        const auto r = sandbox::run_as(sandbox::user(), {brindlet(), probe_, mode, "127.0.0.1", "80"}, env);
        EXPECT_EQ(r.out, "10 jumps of 10, cancellation left disabled by 0, 0 more mappings after the first\n")
            << mode << ": " << r.err;
    }
}

TEST_F(Preload, AHelperKilledByASignalBindsNothing)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    // A helper starts with every signal blocked: the stand-in lets its own through first.
    for (const char *signal : {"SIGKILL", "SIGSEGV", "SIGTERM"}) {
        const auto env = with_helper(std::string("exec python3 -c 'import os, signal; "
                                                 "signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.") +
                                     signal + "}); os.kill(os.getpid(), signal." + signal + ")'\n");
        // Directly the host's child and behind a shield, each waited for through a pidfd and,
        // as on kernels before 5.4, by process ID.
        for (const char *mode : {"once", "thread", "once-before-5.4", "thread-before-5.4"}) {
            const bool older = std::string(mode).find("before") != std::string::npos;
            const auto r = sandbox::run_as(older ? sandbox::ROOT : sandbox::user(),
                                           {brindlet(), probe_, mode, "127.0.0.1", "80"}, env);
            EXPECT_EQ(r.out, "errno 13 (Permission denied)\n") << signal << " " << mode << ": " << r.err;
        }
    }
}

// The lines of a program's output.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The processors a list such as "Cpus_allowed_list:\t0-3,7" names.
std::set<int> processors_of(const std::string &line)
{
    std::set<int> found;
    std::istringstream list(line.substr(line.find_first_of("0123456789")));
    std::string range;
    while (std::getline(list, range, ',')) {
        const auto dash = range.find('-');
        const int first = std::stoi(range.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu)
            found.insert(cpu);
    }
    return found;
}

// The helper runs only where the binding thread may, never beyond the processors that the host
// kept it to (behind a shield, on the one the thread was on), and the thread has its own
// processors back after the bind, as the only thread and beside another.
TEST_F(Preload, TheHelperRunsOnlyWhereTheBindingThreadMay)
{
    // The library alone, which reports nothing of its own.
    auto env = with_helper("grep Cpus_allowed_list: /proc/self/status >&2\nexit 13\n");
    env.push_back(LIBRARY);
    const auto r = sandbox::run_as(sandbox::user(), {probe_, "processors", "127.0.0.1", "80"}, env);
    const auto out = lines_of(r.out);
    const auto err = lines_of(r.err);
    ASSERT_EQ(out.size(), 6U) << r.out;
    ASSERT_EQ(err.size(), 2U) << r.err;
    for (size_t bind = 0; bind < 2; ++bind) {
        const std::string &before = out[3 * bind];
        ASSERT_EQ(before.rfind("Cpus_allowed_list:", 0), 0U) << before;
        EXPECT_EQ(out[3 * bind + 1], "errno 13 (Permission denied)") << bind;
        EXPECT_EQ(out[3 * bind + 2], before) << bind;
        const std::set<int> thread = processors_of(before);
        const std::set<int> helper = processors_of(err[bind]);
        EXPECT_FALSE(helper.empty()) << err[bind];
        EXPECT_TRUE(std::includes(thread.begin(), thread.end(), helper.begin(), helper.end()))
            << bind << ": " << before << " " << err[bind];
        if (bind == 0) {  // the host's own child, as any other child of its
            EXPECT_EQ(helper, thread) << err[bind];
        }
    }
}

// Nothing of the host's but the socket reaches the set-user-ID helper: not the descriptors it
// keeps open across an exec, also on kernels without close_range.
TEST_F(Preload, TheHelperGetsNoOtherDescriptorOfTheHost)
{
    // The library alone, which reports nothing of its own.
    auto env = with_helper("exec python3 -c 'import os, sys; print(sorted(int(fd) for fd in "
                           "os.listdir(\"/proc/self/fd\")), file=sys.stderr)'\n");
    env.push_back(LIBRARY);
    for (const char *mode : {"open-descriptors", "open-descriptors-before-5.9"}) {
        // The filter goes on as root; the probe then becomes the user.
        const bool older = std::string(mode).find("before") != std::string::npos;
        const auto r = sandbox::run_as(older ? sandbox::ROOT : sandbox::user(), {probe_, mode, "127.0.0.1", "80"}, env);
        // 3 is the listing's own.
        EXPECT_EQ(r.err, "[0, 1, 2, 3]\n") << mode;
    }
}

TEST_F(Preload, ARawThreadThatReapsEveryChildNeverBelies)
{
    // Where the helper's status is taken, bind answers as the socket shows.
    write_file(DIR + "byuid/4242", "127.0.0.1/32:100,199\n");
    const auto r = probe({"raw-reaper", "127.0.0.1", "100"});
    EXPECT_EQ(r.out, "0 of 60 binds not as expected\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST_F(Preload, Ipv6BindsUpToTheTopOfThePrivilegedRange)
{
    write_file(DIR + "byuid/4242", "[::1]/128:1023,1023\n");
    const struct {
        const char *mode;
        const char *port;
        const char *out;
    } cases[] = {
        {"once6", "1023", "bound [::1]:1023\n"},
        {"old6", "1023", "bound [::1]:1023\n"},  // 24 bytes, without a scope ID
        {"once6", "1022", "errno 13 (Permission denied)\n"},
        {"old6", "1022", "errno 13 (Permission denied)\n"},
        {"once6", "1024", "bound [::1]:1024\n"},
    };
    for (const auto &c : cases) {
        const auto r = probe({c.mode, "::1", c.port}, {"--mode=preload"});
        EXPECT_EQ(r.out, c.out) << c.mode << " " << c.port << ": " << r.err;
    }
    // What lies beyond the 24 bytes is no scope ID: the helper is told 0. (The port as the
    // library passes it on this little-endian host.)
    // The library alone, which reports nothing of its own.
    auto env = with_helper("echo \"$@\" >&2\nexit 13\n");
    env[env.size() - 1] = "VAVUDAZUVAR_HELPER6=/tmp/stand-in-helper";
    env.push_back(LIBRARY);
    for (const char *mode : {"once6", "old6"}) {
        const auto r = sandbox::run_as(sandbox::user(), {probe_, mode, "::1", "1023"}, env);
        EXPECT_EQ(r.err, "00000000000000000000000000000001 ff03 0\n") << mode;
    }
}

TEST_F(Preload, ACancelledThreadBindsAndIsCancelledAfterwards)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    const auto r = probe({"cancelled", "127.0.0.1", "80"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bind 0, bound to port 80, then cancelled\n") << r.err;
}

TEST_F(Preload, AReaperOfEveryChildTakesNoGrantAway)
{
    write_file(DIR + "byuid/4242", "127.0.0.1/32:100,419\n127.0.0.1/32:501,501\n");
    const auto r = probe({"reaper", "127.0.0.1", "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 of 960 binds not as expected\n") << r.err;
}

TEST_F(Preload, DepthKeepsTheLibraryToTheGivenLevels)
{
    // Each grep reads its own memory map: 1 when the library is loaded into it, 0 when not.
    const std::string loaded = "if grep -q libvavudazuvar /proc/self/maps; then echo 1; else echo 0; fi";
    const std::string nested = loaded + "; sh -c '" + loaded + "'";
    const struct {
        std::vector<std::string> options;
        const char *out;
    } cases[] = {
        {{}, "1\n1\n"},
        {{"--depth", "1"}, "0\n0\n"},
        {{"--depth", "2"}, "1\n0\n"},
        {{"--depth=3"}, "1\n1\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = sandbox::command_line(brindlet(), c.options);
        argv.insert(argv.end(), {"/bin/sh", "-c", nested});
        EXPECT_EQ(sandbox::run_as(sandbox::user(), argv, ENV).out, c.out) << c.options.size();
    }
    // Taking itself out keeps every other entry, however long LD_PRELOAD is.
    const std::string other = "/lib/x86_64-linux-gnu/" + std::string(5000, '.') + "/libc.so.6";
    auto env = ENV;
    env.push_back("LD_PRELOAD=" + other + " libm.so.6");
    const auto r = sandbox::run_as(sandbox::user(),
                                   {brindlet(), "--depth", "1", "/bin/sh", "-c", "echo \"$LD_PRELOAD\""}, env);
    EXPECT_EQ(r.out, other + ":libm.so.6\n") << r.err;
}

TEST_F(Preload, TheLauncherKeepsLdPreloadAndReportsItsOwnErrors)
{
    auto env = ENV;
    env.push_back("LD_PRELOAD=libc.so.6");
    const auto kept = sandbox::run_as(sandbox::user(), {brindlet(), "sh", "-c", "echo $LD_PRELOAD"}, env);
    EXPECT_EQ(kept.out, sandbox::prefix() + "/lib/vavudazuvar/libvavudazuvar.so:libc.so.6\n");

    write_file("/tmp/not-executable", "#!/bin/sh\n", 0, 0, 0644);
    const struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"no-such-program-anywhere"}, 127, "brindlet: no-such-program-anywhere: command not found\n"},
        {{"/tmp/not-executable"}, 126, "brindlet: /tmp/not-executable: Permission denied\n"},
        {{"sh", "-c", "exit 7"}, 7, ""},
        {{"--", "sh", "-c", "exit 0"}, 0, ""},
    };
    for (const auto &c : cases) {
        const auto r = sandbox::run_as(sandbox::user(), sandbox::command_line(brindlet(), c.args), ENV);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    for (const std::vector<std::string> &bad : {std::vector<std::string>{},
                                                {"--depth"},
                                                {"--depth", "x", "sh"},
                                                {"--depth", "0", "sh"},
                                                {"--frobnicate", "sh"}}) {
        const auto r = sandbox::run_as(sandbox::user(), sandbox::command_line(brindlet(), bad), ENV);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("brindlet: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(sandbox::run_as(sandbox::user(), {brindlet(), "--version"}, ENV).out,
              "brindlet (vavudazuvar) " VAVUDAZUVAR_VERSION "\n");
}

// An option's value comes as the next argument or after '='; either way, what is wrong with it is
// said in the first line.
TEST_F(Preload, TheLauncherSaysWhatIsWrongWithAnOptionsValue)
{
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--mode"}, "brindlet: --mode needs auto, preload or seccomp\n"},
        {{"--mode", "x", "sh"}, "brindlet: --mode must be auto, preload or seccomp, not 'x'\n"},
        {{"--mode=x", "sh"}, "brindlet: --mode must be auto, preload or seccomp, not 'x'\n"},
        {{"--modes", "sh"}, "brindlet: unknown option '--modes'\n"},
        {{"--mode=preload"}, "brindlet: no PROGRAM to run\n"},
        {{"--depth", "--mode=preload", "sh"},
         "brindlet: --depth needs a whole number of at least 1, not '--mode=preload'\n"},
        {{"--depth=", "sh"}, "brindlet: --depth needs a whole number of at least 1, not ''\n"},
        {{"--depthx", "sh"}, "brindlet: unknown option '--depthx'\n"},
        {{"--argv0"}, "brindlet: --argv0 needs a NAME\n"},
        {{"--argv0", "sh"}, "brindlet: no PROGRAM to run\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = sandbox::run_as(sandbox::user(), sandbox::command_line(brindlet(), c.args), ENV);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.said);
    }
}

}  // namespace
