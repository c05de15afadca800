// brindlet-policy ports, installed: a user's server holds privileged ports through brindlet,
// and the tool names the user, the program and what grants each port now.
#include "sandbox.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using sandbox::write_file;
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8"};
const std::string LOG = "/tmp/holder.log";

std::string policy_tool() { return sandbox::prefix() + "/sbin/brindlet-policy"; }

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using Json = nlohmann::json;

// A server of the user's that binds, through brindlet, a TCP listener on 127.0.0.1:80, a UDP
// socket on 0.0.0.0:53 and a TCP listener on [::1]:443, says so with their descriptors and waits
// to be ended.
const char HOLDER[] = "import socket, sys, time\n"
                      "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "u.bind(('0.0.0.0', 53))\n"
                      "six = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
                      "six.bind(('::1', 443))\n"
                      "six.listen()\n"
                      "t = socket.socket()\n"
                      "t.bind(('127.0.0.1', 80))\n"
                      "t.listen()\n"
                      "print('ready', u.fileno(), six.fileno(), t.fileno(), flush=True)\n"
                      "time.sleep(600)\n";

class Ports : public SandboxTest<> {
protected:
    void prepare() override
    {
        write_file("/tmp/holder.py", HOLDER);
        write_file(sandbox::user_rules(), "# the web server\n127.0.0.1/32:80,80\n[::1]/128:443,443\n");
        write_file(sandbox::policy_path("byport/53"), "", 0, 0, 0755);
    }

    void clean_up() override
    {
        if (server_ > 0)
            sandbox::stop(server_, LOG);
        if (root_socket_ >= 0)
            close(root_socket_);
        if (root_bound_ >= 0)
            close(root_bound_);
    }

    // Starts a script under brindlet as the user; false when it never says it is ready. The
    // words after "ready" on its line (descriptors, mostly) are kept in `ready_`.
    bool start_holder(const std::string &script = "/tmp/holder.py")
    {
        return start_as(sandbox::user(), {sandbox::prefix() + "/bin/brindlet", "/usr/bin/python3", script});
    }

    // The same for any command, as `who`.
    bool start_as(const sandbox::Identity &who, const std::vector<std::string> &argv)
    {
        unlink(LOG.c_str());  // the last one's "ready" is not this one's
        server_ = sandbox::spawn_as(who, argv, ENV, LOG);
        for (int i = 0; i < 400; ++i) {
            const std::string log = read_file(LOG);
            if (const size_t at = log.find("ready");
                at != std::string::npos && log.find('\n', at) != std::string::npos) {
                std::istringstream words(log.substr(at + 5, log.find('\n', at) - at - 5));
                for (std::string word; words >> word;)
                    ready_.push_back(word);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // "PID python3 (fd N)", N the descriptor that the script said in place `at` of its line.
    std::string held(size_t at) const { return "PID python3 (fd " + ready_.at(at) + ")"; }

    // Root's own: a listener on 127.0.0.1:25, and a socket bound to 127.0.0.1:26 that does
    // not listen.
    void hold_as_root()
    {
        for (const unsigned port : {25U, 26U}) {
            int &s = port == 25 ? root_socket_ : root_bound_;
            s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(port));
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        }
        ASSERT_EQ(listen(root_socket_, 1), 0);
    }

    // The kernel reports TCP sockets that are bound and idle from Linux 6.5 on.
    static bool bound_sockets_reported()
    {
        utsname name{};
        if (uname(&name) != 0)
            return false;
        char *end = nullptr;
        const unsigned long major = strtoul(name.release, &end, 10);
        const unsigned long minor = *end == '.' ? strtoul(end + 1, nullptr, 10) : 0;
        return major > 6 || (major == 6 && minor >= 5);
    }

    sandbox::Result ports(const sandbox::Identity &who, const std::vector<std::string> &args)
    {
        return sandbox::run_as(who, sandbox::command_line(policy_tool(), args), ENV);
    }

    // The output with each process ID written as PID, so that lines compare whole.
    std::string with_pids(const std::string &text) const
    {
        return std::regex_replace(text, std::regex("  " + std::to_string(server_) + " "), "  PID ");
    }

    pid_t server_ = -1;
    std::vector<std::string> ready_;
    int root_socket_ = -1;
    int root_bound_ = -1;
};

TEST_F(Ports, NamesTheUserTheProgramAndTheGrantNow)
{
    ASSERT_TRUE(start_holder()) << read_file(LOG);
    hold_as_root();
    const std::string me = "ports_test";
    const std::string tcp80 = "tcp  127.0.0.1:80  tester (uid 4242)  " + held(2) + "  ";
    const std::string udp53 = "udp  0.0.0.0:53  tester (uid 4242)  " + held(0) + "  ";
    const std::string tcp443 = "tcp  [::1]:443  tester (uid 4242)  " + held(1) + "  ";
    const std::string root25 = "tcp  127.0.0.1:25  root (uid 0)  " + std::to_string(getpid()) + " " + me.substr(0, 15) +
                               " (fd " + std::to_string(root_socket_) + ")  root: no grant needed\n";
    const std::string root26 = bound_sockets_reported()
                                   ? "tcp  127.0.0.1:26 (bound, not listening)  root (uid 0)  " +
                                         std::to_string(getpid()) + " " + me.substr(0, 15) + " (fd " +
                                         std::to_string(root_bound_) + ")  root: no grant needed\n"
                                   : "";

    auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(with_pids(r.out), udp53 + "granted by byport/53\n" + tcp80 + "granted by byuid/4242 line 2\n" + tcp443 +
                                    "granted by byuid/4242 line 3\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = ports(sandbox::ROOT, {"ports", "--all"});
    EXPECT_EQ(with_pids(r.out), root25 + root26 + udp53 + "granted by byport/53\n" + tcp80 +
                                    "granted by byuid/4242 line 2\n" + tcp443 + "granted by byuid/4242 line 3\n");
    EXPECT_EQ(r.status, 0);

    // Revoking closes nothing: the socket is still held, and the policy no longer allows it.
    const auto revoked = ports(sandbox::ROOT, {"revoke", "tester", "127.0.0.1:80"});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(with_pids(r.out), udp53 + "granted by byport/53\n" + tcp80 +
                                    "refused now: byuid/4242: no line covers 127.0.0.1:80\n" + tcp443 +
                                    "granted by byuid/4242 line 2\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Ports, AnOrdinaryUserSeesTheirOwnSocketsOnly)
{
    ASSERT_TRUE(start_holder()) << read_file(LOG);
    hold_as_root();
    sandbox::remove_path(sandbox::policy_path("byport/53"));
    for (const char *all : {"", "--all"}) {
        SCOPED_TRACE(all);
        std::vector<std::string> args = {"ports"};
        if (*all != '\0')
            args.push_back(all);
        const auto r = ports(sandbox::user(), args);
        EXPECT_EQ(with_pids(r.out), "udp  0.0.0.0:53  tester (uid 4242)  " + held(0) +
                                        "  refused now: byuid/4242: no line covers 0.0.0.0:53\n"
                                        "tcp  127.0.0.1:80  tester (uid 4242)  " +
                                        held(2) +
                                        "  granted by byuid/4242 line 2\n"
                                        "tcp  [::1]:443  tester (uid 4242)  " +
                                        held(1) + "  granted by byuid/4242 line 3\n");
        EXPECT_EQ(r.err, "brindlet-policy: ports: not run as root: only your own sockets are shown, since the "
                         "processes that hold other users' cannot be seen\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Ports, UsageErrorsAndHelp)
{
    const auto help = ports(sandbox::ROOT, {"ports", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: brindlet-policy ports [--all]", 0), 0u) << help.out;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"ports", "80"}, {"ports", "--al"}, {"ports", "--all", "x"}}) {
        const auto r = ports(sandbox::ROOT, args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("Try 'brindlet-policy --help'"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// In a table of fields, a field that must not be there.
const std::string ABSENT = "(absent)";

// Each command's --json document, parsed, with the fields that the manual names checked by their
// JSON pointers; the exit status is the one without --json.
TEST_F(Ports, JsonOfEachCommand)
{
    ASSERT_TRUE(start_holder()) << read_file(LOG);
    hold_as_root();
    // What lint finds and list shows beside the rules above; one entry name is not UTF-8.
    write_file(sandbox::policy_path("byport/080"), "", 0, 0, 0755);
    write_file(sandbox::policy_path("byport/81"), "", 0, 0, 0644);
    write_file(sandbox::policy_path("byport/\xff"), "", 0, 0, 0755);
    for (const char *dir : {"/tmp/clean", "/tmp/clean/byport", "/tmp/clean/byaddr", "/tmp/clean/byuid"})
        sandbox::make_dir(dir, 0, 0, 0755);
    write_file(sandbox::policy_path("byuid/4243"),
               "127.0.0.1/32:22,22\n10.0.0.1/8:80,80\n#" + std::string(120, '-') + "\n");
    const auto user = sandbox::user();
    const struct Case {
        const char *what;
        sandbox::Identity who;
        std::vector<std::string> args;
        int status;
        std::vector<std::pair<std::string, std::string>> fields;  // pointer, JSON value
    } cases[] = {
        {"explain, granted by a rule line",
         sandbox::ROOT,
         {"explain", "tester", "127.0.0.1:80", "--json"},
         0,
         {{"/command", R"("explain")"},
          {"/user/name", R"("tester")"},
          {"/user/uid", "4242"},
          {"/requests/0/request", R"("127.0.0.1:80")"},
          {"/requests/0/family", R"("ipv4")"},
          {"/requests/0/address", R"("127.0.0.1")"},
          {"/requests/0/port", "80"},
          {"/requests/0/steps/0/stage", R"("port_entry")"},
          {"/requests/0/steps/0/file", R"("byport/80")"},
          {"/requests/0/steps/0/errno", "2"},
          {"/requests/0/steps/0/words", R"("byport/80: no such entry")"},
          {"/requests/0/steps/2/stage", R"("rule_line")"},
          {"/requests/0/steps/2/line", "2"},
          {"/requests/0/verdict", R"("granted")"},
          {"/requests/0/status", "0"},
          {"/requests/0/stage", R"("rule_line")"},
          {"/requests/0/grants", R"([{"file": "byuid/4242", "line": 2}])"},
          {"/requests/0/words", R"("granted")"},
          {"/granted", "true"}}},
        {"explain, granted by a port entry",
         sandbox::ROOT,
         {"explain", "--json", "tester", "53"},
         0,
         {{"/requests/0/request", R"("0.0.0.0:53")"},
          {"/requests/0/stage", R"("port_entry")"},
          {"/requests/0/grants", R"([{"file": "byport/53", "line": null}])"}}},
        {"explain, refused",
         sandbox::ROOT,
         {"explain", "tester", "[::2]:443", "--json"},
         1,
         {{"/requests/0/family", R"("ipv6")"},
          {"/requests/0/address", R"("::2")"},
          {"/requests/0/verdict", R"("refused")"},
          {"/requests/0/status_name", R"("STATUS_NOT_COVERED")"},
          {"/requests/0/stage", R"("rule_end")"},
          {"/requests/0/grants", "[]"},
          {"/requests/0/steps/2/file", R"("byuid/4242")"},
          {"/requests/0/steps/2/family", R"("ipv6")"},
          {"/granted", "false"}}},
        {"explain, not root",
         user,
         {"explain", "tester", "80", "--json"},
         2,
         {{"/command", R"("explain")"},
          {"/error", R"("explain needs root: it reads every rule file and tests entries as the user")"}}},
        {"lint",
         sandbox::ROOT,
         {"lint", "--json"},
         1,
         {{"/command", R"("lint")"},
          {"/directory", "\"" + sandbox::permission_dir() + "\""},
          {"/findings/0/path", "\"" + sandbox::policy_path("byport/080") + "\""},
          {"/findings/0/line", "null"},
          {"/findings/0/kind", R"("never_matches")"},
          {"/findings/0/words", R"("never matches: the port '080' has leading zeros; the helper asks for 80")"},
          {"/findings/1/kind", R"("not_executable")"},
          {"/findings/2/path", "\"" + sandbox::policy_path("byport/\uFFFD") + "\""},
          {"/findings/2/kind", R"("never_matches")"},
          {"/findings/3/path", "\"" + sandbox::policy_path("byuid/4243") + "\""},
          {"/findings/3/line", "2"},
          {"/findings/3/kind", R"("never_grants")"},
          {"/findings/4/line", "3"},
          {"/findings/4/kind", R"("long_line")"},
          {"/entries", "4"},
          {"/rule_files", "2"},
          {"/clean", "false"}}},
        {"lint of a clean policy",
         sandbox::ROOT,
         {"lint", "--json", "/tmp/clean"},
         0,
         {{"/directory", R"("/tmp/clean")"}, {"/findings", "[]"}, {"/entries", "0"}, {"/clean", "true"}}},
        {"list",
         sandbox::ROOT,
         {"list", "--json"},
         0,
         {{"/command", R"("list")"},
          {"/entries/0", R"({"file": "byport/53", "admits": "everyone", "mode": "0755",
                             "owner": {"name": "root", "uid": 0}, "group": {"name": "root", "gid": 0}})"},
          {"/entries/1/file", R"("byport/81")"},
          {"/entries/1/admits", "null"},
          {"/rules/0", R"({"file": "byuid/4242", "line": 2, "user": {"name": "tester", "uid": 4242}, "covers": true,
                           "family": "ipv4", "address": "127.0.0.1", "prefix": 32, "first_port": 80,
                           "last_port": 80, "words": "127.0.0.1/32 port 80", "shadowed_by": [],
                           "wholly_shadowed": false})"},
          {"/rules/1/family", R"("ipv6")"},
          {"/rules/1/address", R"("::1")"},
          {"/rules/1/prefix", "128"},
          {"/rules/2/user", R"({"name": null, "uid": 4243})"},
          {"/rules/2/first_port", "22"},
          {"/rules/3/line", "2"},
          {"/rules/3/covers", "false"},
          {"/rules/3/problem",
           R"j("the address has bits set beyond /8, so it covers no address (the network is 10.0.0.0/8)")j"},
          {"/problems", "[]"}}},
        {"list of one user",
         sandbox::ROOT,
         {"list", "tester", "--json"},
         0,
         {{"/entries", "[]"}, {"/rules/1/file", R"("byuid/4242")"}, {"/rules/1/line", "3"}, {"/rules/2", ABSENT}}},
        {"list of no such user",
         sandbox::ROOT,
         {"list", "nobody-here", "--json"},
         2,
         {{"/command", R"("list")"}, {"/error", R"("no such user: 'nobody-here'")"}}},
        {"ports",
         sandbox::ROOT,
         {"ports", "--json"},
         0,
         {{"/command", R"("ports")"},
          {"/sockets/0/protocol", R"("udp")"},
          {"/sockets/0/family", R"("ipv4")"},
          {"/sockets/0/address", R"("0.0.0.0")"},
          {"/sockets/0/port", "53"},
          {"/sockets/0/listening", "null"},
          {"/sockets/0/user", R"({"name": "tester", "uid": 4242})"},
          {"/sockets/0/holders/0/program", R"("python3")"},
          {"/sockets/0/verdict", R"("granted")"},
          {"/sockets/0/stage", R"("port_entry")"},
          {"/sockets/0/grants", R"([{"file": "byport/53", "line": null}])"},
          {"/sockets/0/words", R"("granted by byport/53")"},
          {"/sockets/1/protocol", R"("tcp")"},
          {"/sockets/1/listening", "true"},
          {"/sockets/1/grants", R"([{"file": "byuid/4242", "line": 2}])"},
          {"/sockets/2/family", R"("ipv6")"},
          {"/sockets/2/address", R"("::1")"},
          {"/sockets/2/port", "443"},
          {"/sockets/2/grants", R"([{"file": "byuid/4242", "line": 3}])"},
          {"/notes", "[]"}}},
        {"ports --all",
         sandbox::ROOT,
         {"ports", "--json", "--all"},
         0,
         {{"/sockets/0/port", "25"},
          {"/sockets/0/user", R"({"name": "root", "uid": 0})"},
          {"/sockets/0/verdict", R"("no grant needed")"},
          {"/sockets/0/status", "null"},
          {"/sockets/0/grants", "[]"},
          {"/sockets/0/listening", "true"},
          {"/sockets/0/words", R"("root: no grant needed")"},
          {bound_sockets_reported() ? "/sockets/1/listening" : "/sockets/1/port",
           bound_sockets_reported() ? "false" : "53"}}},
        {"ports, as the user",
         user,
         {"ports", "--all", "--json"},
         0,
         {{"/sockets/0/port", "53"},
          {"/sockets/2/port", "443"},
          {"/notes/0", R"("not run as root: only your own sockets are shown, since the processes that hold )"
                       R"(other users' cannot be seen")"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = ports(c.who, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const Json document = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << r.out;
        for (const auto &[pointer, value] : c.fields) {
            const Json::json_pointer at(pointer);
            if (value == ABSENT) {
                EXPECT_FALSE(document.contains(at)) << pointer << " in " << r.out;
                continue;
            }
            ASSERT_TRUE(document.contains(at)) << pointer << " in " << r.out;
            EXPECT_EQ(document.at(at), Json::parse(value)) << pointer;
        }
    }
    // Every socket of the holder's is named with its process and descriptor.
    const Json document = Json::parse(ports(sandbox::ROOT, {"ports", "--json"}).out);
    ASSERT_EQ(document.at("sockets").size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(document.at("sockets").at(i).at("holders"),
                  Json::parse(R"([{"pid": )" + std::to_string(server_) + R"(, "program": "python3", "descriptors": [)" +
                              ready_.at(i == 0   ? 0
                                        : i == 1 ? 2
                                                 : 1) +
                              "]}]"));
}

// A process names itself: a name that a terminal would act on reaches root's screen escaped.
TEST_F(Ports, ProgramNamesCannotSteerTheTerminal)
{
    write_file("/tmp/named.py", "import socket, time\n"
                                "open('/proc/self/comm', 'w').write('\\x1b[2Kx\\\\\\x7f')\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', 80))\n"
                                "s.listen()\n"
                                "print('ready', s.fileno(), flush=True)\n"
                                "time.sleep(600)\n");
    ASSERT_TRUE(start_holder("/tmp/named.py")) << read_file(LOG);
    const auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(with_pids(r.out), "tcp  127.0.0.1:80  tester (uid 4242)  PID \\x1b[2Kx\\x5c\\x7f (fd " + ready_.at(0) +
                                    ")  granted by byuid/4242 line 2\n");
    const Json document = Json::parse(ports(sandbox::ROOT, {"ports", "--json"}).out);
    EXPECT_EQ(document.at("sockets").at(0).at("holders").at(0).at("program"), "\x1b[2Kx\\\x7f");
}

// What is still held after a revoke: a socket bound to a granted port and connected out is
// shown with its peer, as a UDP socket connected to one is, while a connection that a listener
// accepted is not (its listener's line stands for it); an IPv6 wildcard says whether it takes
// IPv4 too.
TEST_F(Ports, ConnectionsAndBothKindsOfWildcardAreShownAsTheyAre)
{
    write_file("/tmp/held.py", "import socket, time\n"
                               "l = socket.socket()\n"
                               "l.bind(('127.0.0.1', 5000))\n"
                               "l.listen()\n"
                               "c = socket.socket()\n"
                               "c.bind(('127.0.0.1', 80))\n"
                               "c.connect(('127.0.0.1', 5000))\n"
                               "a, _ = l.accept()\n"
                               "s = socket.socket()\n"
                               "s.bind(('127.0.0.1', 81))\n"
                               "s.listen()\n"
                               "x = socket.create_connection(('127.0.0.1', 81))\n"
                               "y, _ = s.accept()\n"
                               "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "u.bind(('127.0.0.1', 54))\n"
                               "u.connect(('127.0.0.1', 5353))\n"
                               "wildcards = []\n"
                               "for port, only in ((82, 0), (83, 1)):\n"
                               "    w = socket.socket(socket.AF_INET6)\n"
                               "    w.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, only)\n"
                               "    w.bind(('::', port))\n"
                               "    w.listen()\n"
                               "    wildcards.append(w)\n"
                               "print('ready', u.fileno(), c.fileno(), s.fileno(), wildcards[0].fileno(),\n"
                               "      wildcards[1].fileno(), flush=True)\n"
                               "time.sleep(600)\n");
    write_file(sandbox::user_rules(), "127.0.0.1/32:80,81\n127.0.0.1/32:54,54\n[::]/0:82,83\n0.0.0.0/0:82,83\n");
    ASSERT_TRUE(start_holder("/tmp/held.py")) << read_file(LOG);
    const std::string user = "  tester (uid 4242)  ";
    const std::string rest = "tcp  127.0.0.1:81" + user + held(2) + "  granted by byuid/4242 line 1\n" +
                             "tcp  [::]:82" + user + held(3) + "  granted by byuid/4242 line 3, byuid/4242 line 4\n" +
                             "tcp  [::]:83 v6only" + user + held(4) +
                             "  granted by byuid/4242 line 3, byuid/4242 line 4\n";
    auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(with_pids(r.out), "udp  127.0.0.1:54 (connected to 127.0.0.1:5353)" + user + held(0) +
                                    "  granted by byuid/4242 line 2\n" +
                                    "tcp  127.0.0.1:80 (connected to 127.0.0.1:5000)" + user + held(1) +
                                    "  granted by byuid/4242 line 1\n" + rest);
    EXPECT_EQ(r.status, 0);

    // The grant of 80 taken away: the connection still holds the port, and is what to look for.
    write_file(sandbox::user_rules(), "127.0.0.1/32:81,81\n127.0.0.1/32:54,54\n[::]/0:82,83\n0.0.0.0/0:82,83\n");
    r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(with_pids(r.out), "udp  127.0.0.1:54 (connected to 127.0.0.1:5353)" + user + held(0) +
                                    "  granted by byuid/4242 line 2\n" +
                                    "tcp  127.0.0.1:80 (connected to 127.0.0.1:5000)" + user + held(1) +
                                    "  refused now: byuid/4242: no line covers 127.0.0.1:80\n" + rest);
    EXPECT_EQ(r.status, 1);

    const Json document = Json::parse(ports(sandbox::ROOT, {"ports", "--json"}).out);
    const auto &sockets = document.at("sockets");
    ASSERT_EQ(sockets.size(), 5u) << document.dump();
    const struct Field {
        size_t socket;
        const char *name;
        const char *value;
    } fields[] = {
        {0, "peer", R"({"address": "127.0.0.1", "port": 5353})"},
        {0, "v6only", "null"},
        {1, "peer", R"({"address": "127.0.0.1", "port": 5000})"},
        {1, "listening", "false"},
        {2, "peer", "null"},
        {2, "listening", "true"},
        {3, "v6only", "false"},
        {4, "v6only", "true"},
        {4, "address", R"("::")"},
    };
    for (const Field &f : fields)
        EXPECT_EQ(sockets.at(f.socket).at(f.name), Json::parse(f.value)) << f.socket << " " << f.name;
}

// A process that holds one socket by two descriptors is named once with both, and a child that
// inherited them is named as well.
TEST_F(Ports, EachHolderIsNamedOnceWithEveryDescriptor)
{
    write_file("/tmp/dup.py", "import os, socket, time\n"
                              "s = socket.socket()\n"
                              "s.bind(('127.0.0.1', 80))\n"
                              "s.listen()\n"
                              "d = os.dup(s.fileno())\n"
                              "r, w = os.pipe()\n"
                              "gone, alive = os.pipe()\n"
                              "child = os.fork()\n"
                              "if child == 0:\n"
                              "    os.close(r)\n"
                              "    os.close(alive)\n"
                              "    os.write(w, b'x')\n"
                              "    os.read(gone, 1)\n"  // ends with its parent
                              "    os._exit(0)\n"
                              "os.read(r, 1)\n"
                              "print('ready', s.fileno(), d, child, flush=True)\n"
                              "time.sleep(600)\n");
    ASSERT_TRUE(start_holder("/tmp/dup.py")) << read_file(LOG);
    const std::string descriptors = " python3 (fd " + ready_.at(0) + ", " + ready_.at(1) + ")";
    const pid_t child = static_cast<pid_t>(std::stol(ready_.at(2)));
    const pid_t first = std::min(server_, child), second = std::max(server_, child);
    const auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(r.out, "tcp  127.0.0.1:80  tester (uid 4242)  " + std::to_string(first) + descriptors + ", " +
                         std::to_string(second) + descriptors + "  granted by byuid/4242 line 2\n");
    const Json document = Json::parse(ports(sandbox::ROOT, {"ports", "--json"}).out);
    const Json holder = Json::parse(R"({"program": "python3", "descriptors": [)" + ready_.at(0) + ", " + ready_.at(1) +
                                    "]}");
    Json expected = Json::array();
    for (const pid_t pid : {first, second}) {
        Json h = holder;
        h["pid"] = pid;
        expected.push_back(h);
    }
    EXPECT_EQ(document.at("sockets").at(0).at("holders"), expected);
}

// A rule file that the tools do not read leaves the judgement open: said in words, with a status
// of null in the document, and not taken for a grant.
TEST_F(Ports, AnUndecidedJudgementIsNeitherGrantNorRefusal)
{
    write_file("/tmp/one.py", "import socket, time\n"
                              "s = socket.socket()\n"
                              "s.bind(('127.0.0.1', 80))\n"
                              "s.listen()\n"
                              "print('ready', s.fileno(), flush=True)\n"
                              "time.sleep(600)\n");
    ASSERT_TRUE(start_holder("/tmp/one.py")) << read_file(LOG);
    const std::string rules = read_file(sandbox::user_rules());
    const std::string elsewhere = sandbox::policy_path("rules-elsewhere");
    const struct Case {
        const char *what;
        bool link;  // a symbolic link to the rules; otherwise a second name for them
    } cases[] = {{"a symbolic link", true}, {"a second name", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::remove_path(sandbox::user_rules());
        sandbox::remove_path(elsewhere);
        write_file(elsewhere, rules);
        ASSERT_EQ(c.link ? symlink(elsewhere.c_str(), sandbox::user_rules().c_str())
                         : link(elsewhere.c_str(), sandbox::user_rules().c_str()),
                  0);
        const auto r = ports(sandbox::ROOT, {"ports"});
        EXPECT_EQ(with_pids(r.out), "tcp  127.0.0.1:80  tester (uid 4242)  " + held(0) +
                                        "  undecided: the rule file was not read, so what the helper decides cannot "
                                        "be told here\n");
        EXPECT_EQ(r.status, 1);
        const auto j = ports(sandbox::ROOT, {"ports", "--json"});
        EXPECT_EQ(j.status, 1);
        const Json socket = Json::parse(j.out).at("sockets").at(0);
        EXPECT_EQ(socket.at("verdict"), "undecided");
        EXPECT_EQ(socket.at("status"), nullptr);
        EXPECT_EQ(socket.at("status_name"), nullptr);
        EXPECT_EQ(socket.at("grants"), Json::array());
    }
}

// What the kernel lets a user bind without a helper is no refusal, in ports as in the kernel: a
// port from the namespace's unprivileged start up, and any port to a holder of
// CAP_NET_BIND_SERVICE. The user has no rule file at all.
TEST_F(Ports, TheKernelsOwnGrantsAreNamed)
{
    write_file("/tmp/plain.py", "import socket, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', 85))\n"
                                "s.listen()\n"
                                "print('ready', s.fileno(), flush=True)\n"
                                "time.sleep(600)\n");
    sandbox::remove_path(sandbox::user_rules());
    const struct Case {
        const char *what;
        const char *sysctl;
        sandbox::Identity who;
        std::vector<std::string> run;  // without brindlet: the kernel alone lets it bind
        std::string words;
        const char *kernel;  // the JSON field
    } cases[] = {
        {"a port above the namespace's start",
         "80",
         sandbox::user(),
         {"/usr/bin/python3", "/tmp/plain.py"},
         "granted by the kernel: ports from 80 up need no privilege here",
         R"("unprivileged_port_start")"},
        // Given by root before it takes on the user's IDs.
        {"a holder with the capability",
         "1024",
         sandbox::ROOT,
         {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--inh-caps=+net_bind_service",
          "--ambient-caps=+net_bind_service", "/usr/bin/python3", "/tmp/plain.py"},
         "granted by the kernel: the holder has CAP_NET_BIND_SERVICE",
         R"("capability")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const sandbox::PortStart start(static_cast<unsigned>(std::stoul(c.sysctl)));
        ready_.clear();
        ASSERT_TRUE(start_as(c.who, c.run)) << read_file(LOG);
        const auto r = ports(sandbox::ROOT, {"ports"});
        EXPECT_EQ(with_pids(r.out), "tcp  127.0.0.1:85  tester (uid 4242)  " + held(0) + "  " + c.words + "\n");
        EXPECT_EQ(r.status, 0);
        const Json document = Json::parse(ports(sandbox::ROOT, {"ports", "--json"}).out);
        EXPECT_EQ(document.at("unprivileged_port_start"), std::stoi(c.sysctl));
        const Json &socket = document.at("sockets").at(0);
        EXPECT_EQ(socket.at("kernel"), Json::parse(c.kernel));
        EXPECT_EQ(socket.at("verdict"), "granted");
        EXPECT_EQ(socket.at("words"), c.words);
        EXPECT_EQ(socket.at("status"), nullptr);
        sandbox::stop(server_, LOG);
        server_ = -1;
    }
}

// Where the namespace's unprivileged start is above 1024, the ports from 1024 up to it need
// privilege too, which the helper never gives: it binds ports up to 1023 alone. A socket there is
// listed, and granted by the kernel while a holder has CAP_NET_BIND_SERVICE; once the holder has
// dropped it, nothing grants the socket now, and ports says what holds it. At the usual start
// such a port needs no privilege and is not listed.
TEST_F(Ports, PortsBelowAHigherStartNeedPrivilegeThatTheHelperDoesNotGive)
{
    write_file("/tmp/above.py", "import ctypes, socket, sys, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', 1500))\n"
                                "s.listen()\n"
                                "if sys.argv[1] == 'drop':\n"
                                "    class Header(ctypes.Structure):\n"
                                "        _fields_ = [('version', ctypes.c_uint32), ('pid', ctypes.c_int)]\n"
                                "    class Data(ctypes.Structure):\n"
                                "        _fields_ = [('effective', ctypes.c_uint32), ('permitted', ctypes.c_uint32),\n"
                                "                    ('inheritable', ctypes.c_uint32)]\n"
                                "    libc = ctypes.CDLL(None, use_errno=True)\n"
                                "    if libc.capset(ctypes.byref(Header(0x20080522, 0)), (Data * 2)()) != 0:\n"
                                "        sys.exit('capset: %d' % ctypes.get_errno())\n"
                                "print('ready', s.fileno(), flush=True)\n"
                                "time.sleep(600)\n");
    sandbox::remove_path(sandbox::user_rules());
    const struct Case {
        const char *what;
        const char *sysctl;
        const char *capability;  // what the holder does with it once bound
        std::string words;       // "" where the socket is not listed
        int status;
        const char *verdict;
        const char *kernel;  // the JSON field
    } cases[] = {
        {"a holder that dropped the capability", "2000", "drop",
         "held by privilege the helper does not give: ports below 2000 need privilege here, and the helper binds "
         "only ports up to 1023",
         1, "refused", "null"},
        {"a holder that keeps it", "2000", "keep", "granted by the kernel: the holder has CAP_NET_BIND_SERVICE", 0,
         "granted", R"("capability")"},
        {"the usual start", "1024", "drop", "", 0, "", "null"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const sandbox::PortStart start(static_cast<unsigned>(std::stoul(c.sysctl)));
        ready_.clear();
        // Given by root before it takes on the user's IDs: the socket is the user's.
        ASSERT_TRUE(start_as(sandbox::ROOT, {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                                             "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service",
                                             "/usr/bin/python3", "/tmp/above.py", c.capability}))
            << read_file(LOG);
        const auto r = ports(sandbox::ROOT, {"ports"});
        EXPECT_EQ(with_pids(r.out),
                  c.words.empty() ? "" : "tcp  127.0.0.1:1500  tester (uid 4242)  " + held(0) + "  " + c.words + "\n");
        EXPECT_EQ(r.status, c.status);
        const Json document = Json::parse(ports(sandbox::ROOT, {"ports", "--json"}).out);
        EXPECT_EQ(document.at("unprivileged_port_start"), std::stoi(c.sysctl));
        if (!c.words.empty()) {
            const Json &socket = document.at("sockets").at(0);
            EXPECT_EQ(socket.at("verdict"), c.verdict);
            EXPECT_EQ(socket.at("kernel"), Json::parse(c.kernel));
            EXPECT_EQ(socket.at("status"), nullptr);
            EXPECT_EQ(socket.at("status_name"), nullptr);
            EXPECT_EQ(socket.at("grants"), Json::array());
            EXPECT_EQ(socket.at("words"), c.words);
        } else {
            EXPECT_EQ(document.at("sockets"), Json::array());
        }
        sandbox::stop(server_, LOG);
        server_ = -1;
    }
}

// A process that gained CAP_NET_BIND_SERVICE at exec cannot be read by its own user, so the
// user's ports sees no holder of its socket: the capability cannot be ruled out there, and a
// socket that the policy alone would refuse is undecided, not refused. A grant of the policy
// stays a grant.
TEST_F(Ports, AnUnseenHolderMayHaveTheCapability)
{
    const struct Case {
        unsigned port;
        std::string words;
        int status;
        const char *verdict;
        Json json_status;
    } cases[] = {
        {91,
         "undecided: no holder can be read, so CAP_NET_BIND_SERVICE cannot be ruled out; the policy alone refuses: "
         "byuid/4242: no line covers 127.0.0.1:91",
         1, "undecided", nullptr},
        {80, "granted by byuid/4242 line 2", 0, "granted", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        const std::string script = "/tmp/capable.py";
        write_file(script, "import socket, time\n"
                           "s = socket.socket()\n"
                           "s.bind(('127.0.0.1', " +
                               std::to_string(c.port) +
                               "))\n"
                               "s.listen()\n"
                               "print('ready', flush=True)\n"
                               "time.sleep(600)\n");
        // Given by root before it takes on the user's IDs.
        ASSERT_TRUE(start_as(sandbox::ROOT, {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                                             "--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service",
                                             "/usr/bin/python3", script}))
            << read_file(LOG);
        const auto r = ports(sandbox::user(), {"ports"});
        EXPECT_EQ(r.out, "tcp  127.0.0.1:" + std::to_string(c.port) + "  tester (uid 4242)  no process seen  " +
                             c.words + "\n");
        EXPECT_EQ(r.status, c.status);
        const auto j = ports(sandbox::user(), {"ports", "--json"});
        EXPECT_EQ(j.status, c.status);
        const Json socket = Json::parse(j.out).at("sockets").at(0);
        EXPECT_EQ(socket.at("verdict"), c.verdict);
        EXPECT_EQ(socket.at("status"), c.json_status);
        EXPECT_EQ(socket.at("words"), c.words);
        EXPECT_EQ(socket.at("kernel"), nullptr);
        sandbox::stop(server_, LOG);
        server_ = -1;
    }
}

// The manual, as installed and read, names what the tests above see ports write: its marks, its
// words for the kernel's grants and its JSON fields.
TEST_F(Ports, TheManualSaysWhatPortsWrites)
{
    // A package installs its pages compressed, a source install as they are.
    std::string page = sandbox::prefix() + "/share/man/man8/brindlet-policy.8";
    if (access(page.c_str(), F_OK) != 0)
        page += ".gz";
    const std::string manual = sandbox::run_as(sandbox::ROOT, {"/usr/bin/man", "-l", page},
                                               {"PATH=/usr/bin:/bin", "LC_ALL=C", "MANWIDTH=4000"})
                                   .out;
    ASSERT_NE(manual.find("brindlet-policy"), std::string::npos) << manual;
    for (const char *words : {
             "(bound, not listening)",
             "(connected to 127.0.0.1:5000)",
             "[::]:80 v6only",
             "(fd 3) or (fd 3, 7)",
             "granted by the kernel: ports from 80 up need no privilege here",
             "granted by the kernel: the holder has CAP_NET_BIND_SERVICE",
             "held by privilege the helper does not give: ports below 2000 need privilege here,",
             "undecided: no holder can be read, so CAP_NET_BIND_SERVICE cannot be ruled out;",
             "{\"command\": \"ports\", unprivileged_port_start, sockets, notes}",
             "v6only (for IPv6,",
             "peer (the other end of a connected socket, {address, port}",
             "{pid, program, descriptors}",
             "kernel (the kernel's grant: unprivileged_port_start or capability;",
         })
        EXPECT_NE(manual.find(words), std::string::npos) << words;
}

// The entries of one user's sockets are tested in one exchange with the child that tests them;
// each answer still belongs to its own entry: a port entry that admits the user, and a port entry
// and an address entry that shut the user out, for the three sockets of one holder.
TEST_F(Ports, EachSocketGetsItsOwnEntrysAnswer)
{
    ASSERT_TRUE(start_holder()) << read_file(LOG);
    write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0700);
    write_file(sandbox::policy_path("byaddr/[::1]:443"), "", 0, 0, 0700);
    write_file(sandbox::policy_path("byport/25"), "", 0, 0, 0700);  // of no socket: changes nothing
    const auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(with_pids(r.out), "udp  0.0.0.0:53  tester (uid 4242)  " + held(0) +
                                    "  granted by byport/53\n"
                                    "tcp  127.0.0.1:80  tester (uid 4242)  " +
                                    held(2) +
                                    "  refused now: byport/80: Permission denied (it is not executable for this "
                                    "user)\n"
                                    "tcp  [::1]:443  tester (uid 4242)  " +
                                    held(1) +
                                    "  refused now: byaddr/[::1]:443: Permission denied (it is not executable for "
                                    "this user)\n");
    EXPECT_EQ(r.status, 1);
}

// Sockets granted by one line of the rule file share that judgement, and only those: many
// sockets of one user on ports and addresses of their own, each granted by whichever line covers
// it first, or decided by an entry for its port or its address, or covered by no line, whose
// words name its own address. The sockets are bound while everything is granted, and the policy
// changed under them.
TEST_F(Ports, EachSocketGrantedByALineIsGrantedByItsOwn)
{
    const struct Case {
        const char *protocol;
        const char *address;  // as Python binds it
        unsigned port;
        const char *shown;  // the address as ports writes it
        const char *standing;
    } cases[] = {
        {"tcp", "127.0.0.1", 80, "127.0.0.1:80", "granted by byuid/4242 line 1"},
        {"tcp", "127.0.0.2", 80, "127.0.0.2:80", "granted by byuid/4242 line 2"},
        {"udp", "127.0.0.3", 80, "127.0.0.3:80", "granted by byuid/4242 line 2"},
        {"tcp", "::1", 80, "[::1]:80", "granted by byuid/4242 line 3"},
        {"tcp", "127.0.0.1", 81, "127.0.0.1:81", "granted by byuid/4242 line 1"},
        {"tcp", "127.0.0.2", 81, "127.0.0.2:81", "granted by byaddr/127.0.0.2:81"},
        {"tcp", "127.0.0.3", 81, "127.0.0.3:81",
         "refused now: byaddr/127.0.0.3:81: Permission denied (it is not executable for this user)"},
        {"tcp", "127.0.0.4", 81, "127.0.0.4:81", "granted by byuid/4242 line 2"},
        {"tcp", "127.0.0.1", 83, "127.0.0.1:83",
         "refused now: byport/83: Permission denied (it is not executable for this user)"},
        {"tcp", "127.0.0.2", 83, "127.0.0.2:83",
         "refused now: byport/83: Permission denied (it is not executable for this user)"},
        {"tcp", "127.0.0.1", 84, "127.0.0.1:84", "granted by byuid/4242 line 1"},
        {"tcp", "127.0.0.2", 84, "127.0.0.2:84", "granted by byuid/4242 line 2"},
        {"tcp", "::1", 84, "[::1]:84", "granted by byuid/4242 line 3"},
        {"tcp", "127.0.0.1", 86, "127.0.0.1:86", "granted by byuid/4242 line 1"},
        {"tcp", "127.0.0.4", 86, "127.0.0.4:86", "refused now: byuid/4242: no line covers 127.0.0.4:86"},
        {"tcp", "127.0.0.5", 86, "127.0.0.5:86", "refused now: byuid/4242: no line covers 127.0.0.5:86"},
        {"tcp", "::1", 86, "[::1]:86", "refused now: byuid/4242: no line covers [::1]:86"},
    };
    std::string script = "import socket, time\nheld = []\n";
    for (const Case &c : cases)
        script += std::string("s = socket.socket(socket.AF_INET") + (c.address[0] == ':' ? "6" : "") + ", socket." +
                  (std::string(c.protocol) == "tcp" ? "SOCK_STREAM" : "SOCK_DGRAM") + ")\ns.bind(('" + c.address +
                  "', " + std::to_string(c.port) + "))\nheld.append(s)\n";
    script += "print('ready', flush=True)\ntime.sleep(600)\n";
    write_file("/tmp/many.py", script);
    sandbox::remove_path(sandbox::policy_path("byport/53"));
    write_file(sandbox::user_rules(), "127.0.0.0/8:1,1023\n[::1]/128:1,1023\n");
    ASSERT_TRUE(start_holder("/tmp/many.py")) << read_file(LOG);

    write_file(sandbox::user_rules(), "127.0.0.1/32:80,90\n127.0.0.0/8:80,85\n[::1]/128:80,85\n");
    write_file(sandbox::policy_path("byport/83"), "", 0, 0, 0700);
    write_file(sandbox::policy_path("byaddr/127.0.0.2:81"), "", 0, 0, 0755);
    write_file(sandbox::policy_path("byaddr/127.0.0.3:81"), "", 0, 0, 0700);
    const auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    std::map<std::string, std::string> standing;  // by protocol and address
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string protocol, address;
        words >> protocol >> address;
        const size_t last = line.rfind("  ");
        standing[protocol + " " + address] = last == std::string::npos ? line : line.substr(last + 2);
    }
    EXPECT_EQ(standing.size(), std::size(cases)) << r.out;
    for (const Case &c : cases)
        EXPECT_EQ(standing[std::string(c.protocol) + " " + c.shown], c.standing) << c.protocol << " " << c.shown;
}

// A socket's owner is judged by the user ID, never by an account whose name is those digits.
TEST_F(Ports, AnOwnerIsJudgedByTheUserId)
{
    ASSERT_TRUE(start_holder()) << read_file(LOG);
    // The user's rule file gone, and an account named for the user's ID, with a rule file of
    // its own that grants every port.
    sandbox::remove_path(sandbox::user_rules());
    const std::string accounts = read_file("/etc/passwd");
    std::ofstream("/etc/passwd", std::ios::app) << "4242:x:4300:4300::/tmp:/bin/sh\n";
    write_file(sandbox::policy_path("byuid/4300"), "0.0.0.0/0:1,1023\n");
    const auto r = ports(sandbox::ROOT, {"ports"});
    EXPECT_NE(r.out.find("tcp  127.0.0.1:80  tester (uid 4242)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused now: byuid/4242: no rule file for this user"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("byuid/4300"), std::string::npos) << r.out;
    write_file("/etc/passwd", accounts);
}

// The user whose entries are tested cannot stop the process that tests them: root's explain
// answers while every process the user may signal is stopped, again and again. Both run in a
// private process ID namespace, so that the stops reach nothing outside this test.
TEST_F(Ports, TheUserCannotStallTheEntryTests)
{
    write_file("/tmp/stopper.py", "import os, signal\n"
                                  "while True:\n"
                                  "    try:\n"
                                  "        os.kill(-1, signal.SIGSTOP)\n"
                                  "    except OSError:\n"
                                  "        pass\n");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        // Ended with this test, whatever becomes of it, and so is the namespace.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || unshare(CLONE_NEWPID) != 0)
            _exit(3);
        // The namespace's first process: when it ends, the kernel ends every other one in it.
        const pid_t init = fork();
        if (init != 0) {
            if (init > 0)
                waitpid(init, nullptr, 0);
            _exit(0);
        }
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            _exit(3);
        sandbox::spawn_as(sandbox::user(), {"/usr/bin/python3", "/tmp/stopper.py"}, ENV, LOG);
        std::string report;
        for (int i = 0; i < 20; ++i) {
            const auto r = ports(sandbox::ROOT, {"explain", "tester", "127.0.0.1:80"});
            if (r.status != 0 || r.out.find("byport/80: no such entry") == std::string::npos)
                report += "status " + std::to_string(r.status) + ": " + r.out + r.err;
        }
        report += "done";
        (void)!write(out[1], report.data(), report.size());
        _exit(0);
    }
    close(out[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(report, "done");
}

}  // namespace
