// brindlet --listen: sockets made and bound through the helper, then handed to the program on
// descriptors 3, 4, ... with LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, in every mode; a
// refused socket starts nothing.
#include "descriptor.h"
#include "sandbox.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using sandbox::write_file;

// What the caller's environment may hold: a service manager's sockets of its own, which
// brindlet's replace.
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "LISTEN_FDS=4", "LISTEN_PID=1",
                                      "LISTEN_FDNAMES=a:b:c:d"};
const char GET[] = "GET /hello.txt HTTP/1.0\r\n\r\n";
const char SOCKET_PROXYD[] = "/lib/systemd/systemd-socket-proxyd";

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }

std::vector<std::string> with(std::vector<std::string> front, const std::vector<std::string> &back)
{
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

class Listen : public SandboxTest<> {
protected:
    void prepare() override
    {
        write_file(sandbox::permission_dir() + "/byport/80", "", 0, 0, 0755);
        write_file(sandbox::permission_dir() + "/byport/443", "", 0, 0, 0755);
        write_file(sandbox::permission_dir() + "/byport/53", "", 0, 0, 0755);
        probe_ = sandbox::place_program(LISTEN_PROBE);
    }

    void clean_up() override
    {
        for (const auto &[pid, log] : started_)
            sandbox::stop(pid, log);
    }

    // Starts argv as the user in the background, its output going to a log of its own.
    pid_t start(const std::vector<std::string> &argv)
    {
        const std::string log = "/tmp/listen-" + std::to_string(started_.size()) + ".log";
        started_.emplace_back(sandbox::spawn_as(sandbox::user(), argv, ENV, log), log);
        return started_.back().first;
    }

    // Ends what start started and returns its output.
    std::string stop(pid_t pid)
    {
        for (auto it = started_.begin(); it != started_.end(); ++it)
            if (it->first == pid) {
                const std::string log = it->second;
                started_.erase(it);
                return sandbox::stop(pid, log);
            }
        return "";
    }

    std::string probe_;
    std::vector<std::pair<pid_t, std::string>> started_;
};

// Two sockets, IPv4 and IPv6, privileged and not, in each mode: PROGRAM is brindlet's own
// process in plain and preload mode, and the supervisor's child in seccomp mode, where LISTEN_PID
// must still name it.
TEST_F(Listen, HandsTheSocketsToTheProgramInEveryMode)
{
    const struct {
        const char *mode;  // "": --listen alone
        const char *seccomp, *preload;
    } modes[] = {
        {"", "0", "no"},
        {"--mode=preload", "0", "yes"},
        {"--mode=seccomp", "2", "no"},
    };
    const struct {
        std::vector<std::string> options;
        std::string sockets;  // what the program says of its descriptors
    } cases[] = {
        {{"--listen", "127.0.0.1:80", "--listen", "[::1]:443", "--fdname", "web:tls"},
         "LISTEN_FDS=2\nLISTEN_FDNAMES=web:tls\nLISTEN_PID is mine\n"
         "3 stream listening reuseaddr 127.0.0.1:80\n4 stream listening reuseaddr [::1]:443\n"},
        {{"--listen=8080", "--fdname=plain", "--listen", "[::1]:80"},
         "LISTEN_FDS=2\nLISTEN_FDNAMES=plain:unknown\nLISTEN_PID is mine\n"
         "3 stream listening reuseaddr 0.0.0.0:8080\n4 stream listening reuseaddr [::1]:80\n"},
        {{"--datagram", "--listen", "127.0.0.1:53", "--fdname", "dns"},
         "LISTEN_FDS=1\nLISTEN_FDNAMES=dns\nLISTEN_PID is mine\n3 datagram 127.0.0.1:53\n"},
    };
    for (const auto &m : modes)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(m.mode) + " " + ::testing::PrintToString(c.options));
            std::vector<std::string> argv = {brindlet()};
            if (m.mode[0] != '\0')
                argv.emplace_back(m.mode);
            argv = with(with(argv, c.options), {"--", probe_, "show"});
            const auto r = sandbox::run_as(sandbox::user(), argv, ENV);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.sockets + "seccomp " + m.seccomp + "\npreload " + m.preload + "\n");
            EXPECT_EQ(r.err, "");
        }
}

// Sockets that brindlet is handed itself, as a service manager hands them over, go on to the
// program in seccomp mode too, where it is brindlet's child. Here the service manager is a
// brindlet --listen in front of a shell that becomes the second brindlet.
TEST_F(Listen, HandsOnTheSocketsItWasHanded)
{
    for (const char *mode : {"--mode=preload", "--mode=seccomp"}) {
        SCOPED_TRACE(mode);
        const auto r = sandbox::run_as(sandbox::user(),
                                       {brindlet(), "--listen", "127.0.0.1:80", "--fdname", "web", "/bin/sh", "-c",
                                        "exec \"$0\" " + std::string(mode) + " \"$1\" close", brindlet(), probe_},
                                       ENV);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("seccomp")),
                  "LISTEN_FDS=1\nLISTEN_FDNAMES=web\nLISTEN_PID is mine\n3 stream listening reuseaddr 127.0.0.1:80\n");
        EXPECT_NE(r.out.find("3 closed for good\n"), std::string::npos) << r.out;
    }
}

// The program alone holds its sockets: one that it closes is closed, also in seccomp mode,
// where brindlet stays its parent.
TEST_F(Listen, AClosedSocketIsClosedForGood)
{
    for (const char *mode : {"--mode=preload", "--mode=seccomp"}) {
        SCOPED_TRACE(mode);
        const auto r = sandbox::run_as(
            sandbox::user(), {brindlet(), mode, "--listen", "127.0.0.1:80", "--listen", "[::1]:8443", probe_, "close"},
            ENV);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("3 closed for good\n4 closed for good\n"), std::string::npos) << r.out;
    }
}

// A socket that is refused or cannot be made is named, each of them, and the program never
// runs.
TEST_F(Listen, ARefusedSocketStartsNothing)
{
    write_file(sandbox::user_rules(), "[::]/0:1,1023\n");  // IPv6 only
    // Held here, in the sandbox's own network namespace.
    const Descriptor taken(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken.get(), 1), 0);
    const struct {
        const char *what;
        std::vector<std::string> options;
        std::string said;
    } cases[] = {
        {"no rule for the IPv4 address",
         {"--listen", "127.0.0.1:80", "--listen", "127.0.0.1:81"},
         "vavudazuvar: 127.0.0.1:81 refused: no rule in your rule file covers it (helper status 2)\n"},
        {"the dual-stack wildcard, of which only the IPv6 half is granted",
         {"--listen", "[::]:82"},
         "vavudazuvar: [::]:82 refused: no rule in your rule file covers it (helper status 2)\n"},
        {"a port in use, and a refusal after it",
         {"--listen", "127.0.0.1:8080", "--listen", "127.0.0.2:81"},
         "brindlet: cannot listen on 127.0.0.1:8080: Address already in use\n"
         "vavudazuvar: 127.0.0.2:81 refused: no rule in your rule file covers it (helper status 2)\n"},
        {"a datagram socket",
         {"--datagram", "--listen", "127.0.0.1:54"},
         "vavudazuvar: 127.0.0.1:54 refused: no rule in your rule file covers it (helper status 2)\n"},
        {"under --quiet",
         {"--quiet", "--listen", "127.0.0.1:81"},
         "vavudazuvar: 127.0.0.1:81 refused: no rule in your rule file covers it (helper status 2)\n"},
    };
    for (const auto &c : cases)
        for (const char *mode : {"", "--mode=seccomp"}) {
            SCOPED_TRACE(std::string(c.what) + " " + mode);
            std::vector<std::string> argv = {brindlet()};
            if (mode[0] != '\0')
                argv.emplace_back(mode);
            const auto r = sandbox::run_as(sandbox::user(), with(with(argv, c.options), {probe_, "show"}), ENV);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.said);
        }
}

// What a granted socket says, as any privileged bind says it.
TEST_F(Listen, ReportsAGrantedSocketUnderVerbose)
{
    const auto r = sandbox::run_as(sandbox::user(),
                                   {brindlet(), "--verbose", "--listen", "[::1]:80", "--listen", "8080", probe_}, ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vavudazuvar: [::1]:80 granted\n");
}

TEST_F(Listen, AnswersDatagrams)
{
    const pid_t server = start({brindlet(), "--datagram", "--listen", "127.0.0.1:53", probe_, "echo"});
    EXPECT_EQ(sandbox::udp_exchange("127.0.0.1", 53, "ping", 20), "ping");
    EXPECT_NE(stop(server).find("3 datagram 127.0.0.1:53\n"), std::string::npos);
}

// Debian's own socket-activated proxy on port 80, in front of a server that the user runs on a
// port that needs no privilege.
TEST_F(Listen, SocketProxydServesAUsersServerOnPort80)
{
    if (access(SOCKET_PROXYD, X_OK) != 0) {
        const char *ci = getenv("CI");
        if (ci != nullptr && std::string(ci) == "true")
            FAIL() << SOCKET_PROXYD << " is not installed (scripts/deps.sh installs systemd)";
        GTEST_SKIP() << SOCKET_PROXYD << " is not installed (scripts/deps.sh installs systemd)";
    }
    sandbox::make_dir("/tmp/www", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
    write_file("/tmp/www/hello.txt", "hello from behind the proxy\n");
    start({"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", "/tmp/www"});
    ASSERT_NE(sandbox::tcp_exchange("127.0.0.1", 8080, GET, 20).find("200 OK"), std::string::npos);
    start({brindlet(), "--listen", "127.0.0.1:80", SOCKET_PROXYD, "127.0.0.1:8080"});
    const int ready = sandbox::connect_tcp("127.0.0.1", 80, 20);
    ASSERT_GE(ready, 0);
    close(ready);
    const auto r = sandbox::run_as(sandbox::user(), {"/usr/bin/curl", "-sS", "http://127.0.0.1/hello.txt"}, ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from behind the proxy\n");
}

// What is wrong with the command line is said before anything is made.
TEST_F(Listen, SaysWhatIsWrongWithTheOptions)
{
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--listen"}, "brindlet: --listen needs [ADDRESS:]PORT\n"},
        {{"--listen", "80"}, "brindlet: no PROGRAM to run\n"},
        {{"--listen", "80", "--fdname", "web:tls", "sh"}, "brindlet: --fdname gives 2 names for 1 socket\n"},
        {{"--listen", "80", "--fdname", "a::b", "sh"},
         "brindlet: --fdname needs names of 1 to 255 printable characters without ':', not 'a::b'\n"},
        {{"--datagram", "sh"}, "brindlet: --datagram applies to --listen only\n"},
        {{"--fdname", "web", "sh"}, "brindlet: --fdname applies to --listen only\n"},
        {{"--listen", "80", "--depth", "2", "sh"},
         "brindlet: --depth applies to preload mode only: give --mode=preload with --listen, or no --depth\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = sandbox::run_as(sandbox::user(), sandbox::command_line(brindlet(), c.args), ENV);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.said);
    }
    // A request that cannot be read, in the words of --check.
    const auto r = sandbox::run_as(sandbox::user(), {brindlet(), "--listen", "127.0.0.1:x", "sh"}, ENV);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("brindlet: --listen ", 0), 0u) << r.err;
}

}  // namespace
