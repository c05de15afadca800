// Real servers under brindlet, run by an ordinary user, binding their privileged ports and
// answering a client over loopback.
#include "test_base.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sandbox::write_file;
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp/home", "LANG=C.UTF-8"};

// The program, found on the PATH the servers get; empty when it is not installed.
std::string find(const std::string &name)
{
    for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

bool in_ci()
{
    const char *ci = getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// Skips the test for what is not installed or built here; under CI=true, where everything must
// be, fails it.
#define SKIP_MISSING(why)                                                                                              \
    do {                                                                                                               \
        if (in_ci())                                                                                                   \
            FAIL() << (why);                                                                                           \
        GTEST_SKIP() << (why);                                                                                         \
    } while (0)

#define REQUIRE_PROGRAM(name)                                                                                          \
    do {                                                                                                               \
        if (find(name).empty())                                                                                        \
            SKIP_MISSING(std::string(name) + " is not installed (scripts/deps.sh installs it)");                       \
    } while (0)

// The same for a Go test server, built at `path` unless Go is missing.
#define REQUIRE_GO_SERVER(path)                                                                                        \
    do {                                                                                                               \
        const std::string &built_ = (path);                                                                            \
        if (built_.empty() || access(built_.c_str(), X_OK) != 0)                                                       \
            SKIP_MISSING("the Go test server is missing (scripts/deps.sh --test installs golang-go)");                 \
    } while (0)

// `text` with every `mark` in it replaced by `with`: a case's argument, filled in.
std::string fill_in(std::string text, const std::string &mark, const std::string &with)
{
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), with);
    return text;
}

class RealPrograms : public SandboxTest<> {
protected:
    void prepare() override
    {
        write_file(sandbox::user_rules(), "0.0.0.0/0:1,1023\n");
        sandbox::make_dir("/tmp/home", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
    }

    void clean_up() override
    {
        if (server_ > 0)
            sandbox::stop(server_, LOG);
    }

    // Starts the server under brindlet, as the user.
    void start(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {sandbox::prefix() + "/bin/brindlet", "--verbose"});
        server_ = sandbox::spawn_as(sandbox::user(), argv, ENV, LOG);
    }

    // Stops the server and returns what it wrote.
    std::string log()
    {
        std::string text = sandbox::stop(server_, LOG);
        server_ = -1;
        return text;
    }

    static constexpr const char *LOG = "/tmp/server.log";
    pid_t server_ = -1;
};

// A Java server that greets each client, on the ServerSocket that `server` makes.
void write_java_server(const std::string &server)
{
    write_file("/tmp/Hello.java", "import java.net.*;\n"
                                  "public class Hello {\n"
                                  "  public static void main(String[] args) throws Exception {\n"
                                  "    try (ServerSocket server = " +
                                      server +
                                      ") {\n"
                                      "      while (true) {\n"
                                      "        try (Socket client = server.accept()) {\n"
                                      "          client.getOutputStream().write(\"hello from java\\n\".getBytes());\n"
                                      "        }\n"
                                      "      }\n"
                                      "    }\n"
                                      "  }\n"
                                      "}\n");
}

const std::string GET = "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n";

TEST_F(RealPrograms, PythonHttpServerOnPort80)
{
    REQUIRE_PROGRAM("python3");
    sandbox::make_dir("/tmp/www", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
    write_file("/tmp/www/hello.txt", "hello from python\n");
    start({"python3", "-m", "http.server", "80", "--bind", "127.0.0.1", "--directory", "/tmp/www"});
    const std::string answer = sandbox::tcp_exchange("127.0.0.1", 80, GET, 20);
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("hello from python"), std::string::npos) << answer;
    EXPECT_NE(log().find("vavudazuvar: 127.0.0.1:80 granted"), std::string::npos);
}

TEST_F(RealPrograms, PythonUdpServerOnPort53)
{
    REQUIRE_PROGRAM("python3");
    write_file("/tmp/udp.py", "import socket\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "s.bind(('127.0.0.1', 53))\n"
                              "while True:\n"
                              "    data, peer = s.recvfrom(512)\n"
                              "    s.sendto(b'answer to ' + data, peer)\n");
    start({"python3", "/tmp/udp.py"});
    EXPECT_EQ(sandbox::udp_exchange("127.0.0.1", 53, "query", 20), "answer to query");
    EXPECT_NE(log().find("vavudazuvar: 127.0.0.1:53 granted"), std::string::npos);
}

TEST_F(RealPrograms, NodeHttpServerOnPort443)
{
    REQUIRE_PROGRAM("node");
    start({"node", "-e", "require('http').createServer((q, r) => r.end('hello from node\\n')).listen(443, '0.0.0.0')"});
    const std::string answer = sandbox::tcp_exchange("127.0.0.1", 443, GET, 20);
    EXPECT_NE(answer.find("hello from node"), std::string::npos) << answer;
    EXPECT_NE(log().find("vavudazuvar: 0.0.0.0:443 granted"), std::string::npos);
}

TEST_F(RealPrograms, SocatOnPort25)
{
    REQUIRE_PROGRAM("socat");
    start({"socat", "TCP-LISTEN:25,bind=127.0.0.1,reuseaddr", "SYSTEM:echo 220 hello from socat"});
    EXPECT_EQ(sandbox::tcp_exchange("127.0.0.1", 25, "", 20), "220 hello from socat\n");
    EXPECT_NE(log().find("vavudazuvar: 127.0.0.1:25 granted"), std::string::npos);
}

TEST_F(RealPrograms, BsdNetcatListenerOnPort79)
{
    REQUIRE_PROGRAM("nc.openbsd");
    write_file("/tmp/finger.txt", "hello from netcat\n");
    start({"/bin/sh", "-c", "exec nc.openbsd -N -l 127.0.0.1 79 < /tmp/finger.txt"});
    EXPECT_EQ(sandbox::tcp_exchange("127.0.0.1", 79, "", 20), "hello from netcat\n");
    EXPECT_NE(log().find("vavudazuvar: 127.0.0.1:79 granted"), std::string::npos);
}

TEST_F(RealPrograms, NginxAsTheUserOnPort80)
{
    REQUIRE_PROGRAM("nginx");
    const uid_t u = sandbox::USER_ID;
    const gid_t g = sandbox::USER_GROUP;
    sandbox::make_dir("/tmp/nginx", u, g, 0755);
    sandbox::make_dir("/tmp/nginx/www", u, g, 0755);
    sandbox::make_dir("/tmp/nginx/logs", u, g, 0755);
    write_file("/tmp/nginx/www/hello.txt", "hello from nginx\n", u, g);
    write_file("/tmp/nginx/nginx.conf",
               "daemon off;\n"
               "master_process off;\n"
               "pid /tmp/nginx/nginx.pid;\n"
               "error_log /tmp/nginx/logs/error.log;\n"
               "events {}\n"
               "http {\n"
               "  access_log off;\n"
               "  client_body_temp_path /tmp/nginx/body;\n"
               "  proxy_temp_path /tmp/nginx/proxy;\n"
               "  fastcgi_temp_path /tmp/nginx/fastcgi;\n"
               "  uwsgi_temp_path /tmp/nginx/uwsgi;\n"
               "  scgi_temp_path /tmp/nginx/scgi;\n"
               "  server { listen 127.0.0.1:80; root /tmp/nginx/www; }\n"
               "}\n",
               u, g);
    start({find("nginx"), "-p", "/tmp/nginx", "-e", "/tmp/nginx/logs/error.log", "-c", "/tmp/nginx/nginx.conf"});
    const std::string answer = sandbox::tcp_exchange("127.0.0.1", 80, GET, 20);
    const std::string output = log();
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer << output;
    EXPECT_NE(answer.find("hello from nginx"), std::string::npos) << answer;
    EXPECT_NE(output.find("vavudazuvar: 127.0.0.1:80 granted"), std::string::npos) << output;
}

TEST_F(RealPrograms, JavaServerOnPort80)
{
    REQUIRE_PROGRAM("java");
    write_java_server("new ServerSocket(80, 5, InetAddress.getByName(\"127.0.0.1\"))");
    start({"java", "-Djava.net.preferIPv4Stack=true", "/tmp/Hello.java"});
    EXPECT_EQ(sandbox::tcp_exchange("127.0.0.1", 80, "", 60), "hello from java\n");
    EXPECT_NE(log().find("vavudazuvar: 127.0.0.1:80 granted"), std::string::npos);
}

// Servers that bind the dual-stack IPv6 wildcard when told only a port, with a policy that
// grants both of its halves.
class DualStackPrograms : public RealPrograms {
protected:
    void prepare() override
    {
        RealPrograms::prepare();
        write_file(sandbox::user_rules(), "0.0.0.0/0:1,1023\n[::]/0:1,1023\n");
    }

    // Both families reach the one server.
    void expect_both(unsigned port, const std::string &request, const std::string &answer, int seconds)
    {
        const std::string six = sandbox::tcp_exchange("::1", port, request, seconds);
        const std::string four = sandbox::tcp_exchange("127.0.0.1", port, request, seconds);
        const std::string output = log();
        EXPECT_NE(six.find(answer), std::string::npos) << six << output;
        EXPECT_NE(four.find(answer), std::string::npos) << four;
        EXPECT_NE(output.find("vavudazuvar: [::]:" + std::to_string(port) + " granted"), std::string::npos) << output;
    }
};

// Told only a port, Python picks the first address that getaddrinfo offers, which in a namespace
// with nothing but loopback is 0.0.0.0; where IPv6 comes first it binds "::" as this does.
TEST_F(DualStackPrograms, PythonHttpServerOnTheIpv6Wildcard)
{
    REQUIRE_PROGRAM("python3");
    sandbox::make_dir("/tmp/www", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
    write_file("/tmp/www/hello.txt", "hello from python\n");
    start({"python3", "-m", "http.server", "80", "--bind", "::", "--directory", "/tmp/www"});
    expect_both(80, GET, "hello from python", 20);
}

TEST_F(DualStackPrograms, NodeListeningOnAPortAlone)
{
    REQUIRE_PROGRAM("node");
    start({"node", "-e", "require('http').createServer((q, r) => r.end('hello from node\\n')).listen(443)"});
    expect_both(443, GET, "hello from node", 20);
}

TEST_F(DualStackPrograms, JavaServerWithoutPreferIpv4Stack)
{
    REQUIRE_PROGRAM("java");
    write_java_server("new ServerSocket(80)");
    start({"java", "/tmp/Hello.java"});
    expect_both(80, "", "hello from java", 60);
}

TEST_F(DualStackPrograms, OnlyTheIpv6HalfGrantedIsRefused)
{
    REQUIRE_PROGRAM("python3");
    write_file(sandbox::user_rules(), "[::]/0:1,1023\n");
    start({"python3", "-m", "http.server", "80", "--bind", "::"});
    const std::string answer = sandbox::tcp_exchange("::1", 80, GET, 3);
    const std::string output = log();
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(output.find("vavudazuvar: [::]:80 refused: no rule in your rule file covers it (helper status 2)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
}

// Programs that the library cannot be loaded into, under plain brindlet: each binds its granted
// port and answers a client, whatever marks its build left and whatever starts it (a script, env,
// a shell's fork, Python's vfork, posix_spawn), since the library hands their exec to a
// supervisor.
struct CoveredCase {
    const char *name;
    // GO_CGO_NO_NOTE, GO_NO_SECTIONS, BUSYBOX_I386, SERVE_SH and GO_STATIC_NAME are replaced,
    // and GO_STATIC (and BRINDLET beside it) wherever it stands in an argument.
    std::vector<std::string> args;
    const char *mode_line;  // what --verbose says of PROGRAM's kind; nullptr: PROGRAM is dynamic
    const char *answer;
};
void PrintTo(const CoveredCase &c, std::ostream *os) { *os << c.name; }

class Covered : public RealPrograms, public ::testing::WithParamInterface<CoveredCase> {
protected:
    // The Go test server with cgo and without its build-ID note, placed for the user; empty when
    // Go is not installed.
    static std::string go_without_note()
    {
        const std::string built = GO_CGO_NO_NOTE;
        return built.empty() || access(built.c_str(), X_OK) != 0 ? "" : sandbox::place_program(built);
    }

    // The same without a section table, as a tool that keeps only what is loaded leaves it: the
    // kernel runs it all the same, and only Go's build information tells it is Go.
    static std::string go_without_sections()
    {
        const std::string placed = go_without_note();
        if (placed.empty())
            return "";
        std::ifstream in(placed, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.size() < 64 || bytes[4] != 2)
            return "";
        bytes.replace(40, 8, 8, '\0');  // e_shoff
        bytes.replace(58, 6, 6, '\0');  // e_shentsize, e_shnum, e_shstrndx
        std::string path = placed + "-no-sections";
        write_file(path, bytes, 0, 0, 0755);
        return path;
    }

    // Debian's busybox for i386, where it is installed in place of the machine's own.
    static std::string busybox_i386()
    {
        for (const char *path : {"/bin/busybox", "/usr/bin/busybox"}) {
            std::ifstream in(path, std::ios::binary);
            char header[20] = {};
            in.read(header, sizeof header);
            if (in.gcount() == sizeof header && header[4] == 1 && header[18] == 3 && header[19] == 0)
                return path;
        }
        return "";
    }
};

TEST_P(Covered, BindAndAnswerUnderPlainBrindlet)
{
    const CoveredCase &c = GetParam();
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        if (arg == "GO_CGO_NO_NOTE" || arg == "GO_NO_SECTIONS") {
            const std::string path = arg == "GO_CGO_NO_NOTE" ? go_without_note() : go_without_sections();
            REQUIRE_GO_SERVER(path);
            args.push_back(path);
        } else if (arg == "BUSYBOX_I386") {
            const std::string path = busybox_i386();
            if (path.empty())
                SKIP_MISSING("busybox:i386 is not installed (scripts/deps.sh --test installs it)");
            if (sandbox::run_as(sandbox::user(), {path, "true"}, ENV).status != 0)
                GTEST_SKIP() << "this machine cannot run i386 programs";
            args.push_back(path);
        } else if (arg == "SERVE_SH" || arg.find("GO_STATIC") != std::string::npos) {
            REQUIRE_GO_SERVER(GO_STATIC);
            const std::string go = sandbox::place_program(GO_STATIC);
            if (arg == "GO_STATIC_NAME") {
                args.emplace_back("go_server_static");  // its name alone, for PATH to find
            } else if (arg == "SERVE_SH") {
                write_file("/tmp/programs/serve.sh", "#!/bin/sh\nexec " + go + " serve 127.0.0.1:80\n", 0, 0, 0755);
                args.emplace_back("/tmp/programs/serve.sh");
            } else {
                args.push_back(fill_in(fill_in(arg, "GO_STATIC", go), "BRINDLET", sandbox::prefix() + "/bin/brindlet"));
            }
        } else {
            args.push_back(arg);
        }
    }
    sandbox::make_dir("/tmp/www", sandbox::USER_ID, sandbox::USER_GROUP, 0755);
    write_file("/tmp/www/hello.txt", "hello from busybox\n");
    start(args);
    const std::string answer = sandbox::tcp_exchange("127.0.0.1", 80, GET, 20);
    const std::string output = log();
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer << output;
    // No supervisor was refused beneath another: none had to fall back to preload mode.
    EXPECT_EQ(output.find("in preload mode"), std::string::npos) << output;
    if (c.mode_line != nullptr) {
        EXPECT_NE(output.find(std::string(" is ") + c.mode_line + ": seccomp mode"), std::string::npos) << output;
    }
    EXPECT_NE(output.find("vavudazuvar: 127.0.0.1:80 granted"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    RealPrograms, Covered,
    ::testing::Values(
        CoveredCase{
            "CgoGoWithoutBuildIdNote", {"GO_CGO_NO_NOTE", "serve", "127.0.0.1:80"}, "a Go program", "hello from go"},
        CoveredCase{
            "CgoGoWithoutNoteOrSections", {"GO_NO_SECTIONS", "serve", "127.0.0.1:80"}, "a Go program", "hello from go"},
        CoveredCase{"StaticGoThroughAShellScript", {"SERVE_SH"}, nullptr, "hello from go"},
        CoveredCase{"StaticGoThroughEnv", {"env", "GO_STATIC", "serve", "127.0.0.1:80"}, nullptr, "hello from go"},
        CoveredCase{"StaticGoFoundOnPathByEnv",
                    {"env", "PATH=/usr/bin:/tmp/programs:/bin", "GO_STATIC_NAME", "serve", "127.0.0.1:80"},
                    nullptr,
                    "hello from go"},
        CoveredCase{"StaticGoForkedByAShell",
                    {"/bin/sh", "-c", "GO_STATIC serve 127.0.0.1:80; echo ended"},
                    nullptr,
                    "hello from go"},
        CoveredCase{"StaticGoFromPythonsSubprocess",
                    {"python3", "-c", "import subprocess; subprocess.run(['GO_STATIC', 'serve', '127.0.0.1:80'])"},
                    nullptr,
                    "hello from go"},
        CoveredCase{"StaticGoByPosixSpawn",
                    {"python3", "-c",
                     "import os; os.posix_spawn('GO_STATIC', ['GO_STATIC', 'serve', '127.0.0.1:80'], os.environ); "
                     "os.wait()"},
                    nullptr,
                    "hello from go"},
        // brindlet is static too, but chooses its own mode: no supervisor is put above it.
        CoveredCase{"BrindletInsideTheTree",
                    {"/bin/sh", "-c", "BRINDLET GO_STATIC serve 127.0.0.1:80; echo ended"},
                    nullptr,
                    "hello from go"},
        // An environment that drops the library leaves the static program to the supervisor.
        CoveredCase{"StaticGoAfterEnvI",
                    {"/usr/bin/env", "-i", "VAVUDAZUVAR_VERBOSE=1", "GO_STATIC", "serve", "127.0.0.1:80"},
                    nullptr,
                    "hello from go"},
        // The report setting that env -i takes away goes on as brindlet was asked.
        CoveredCase{"StaticGoAfterEnvIReportsAsAsked",
                    {"/usr/bin/env", "-i", "GO_STATIC", "serve", "127.0.0.1:80"},
                    nullptr,
                    "hello from go"},
        CoveredCase{"DynamicI386Busybox",
                    {"BUSYBOX_I386", "httpd", "-f", "-p", "127.0.0.1:80", "-h", "/tmp/www"},
                    "built for another architecture",
                    "hello from busybox"}),
    [](const ::testing::TestParamInfo<CoveredCase> &param_info) { return std::string(param_info.param.name); });

// A program that the library can be loaded into, started with an environment that no longer
// loads it: the library is put back, and with it the report setting and the levels that --depth
// gave, where that environment dropped them too. The probes bind 127.0.0.1:80, granted, and
// 127.0.0.1:81, refused.
struct DroppedCase {
    const char *name;
    std::vector<std::string> args;  // after brindlet; PROBES is replaced
    const char *out;
    const char *err;
};
void PrintTo(const DroppedCase &c, std::ostream *os) { *os << c.name; }

class DroppedLibrary : public RealPrograms, public ::testing::WithParamInterface<DroppedCase> {};

const char BOTH_BOUND[] = "bound 127.0.0.1:80\nerrno 13 (Permission denied)\n";
const char REFUSAL_LINE[] =
    "vavudazuvar: 127.0.0.1:81 refused: no rule in your rule file covers it (helper status 2)\n";

TEST_P(DroppedLibrary, ProgramGetsTheLibraryBack)
{
    const DroppedCase &c = GetParam();
    write_file(sandbox::user_rules(), "127.0.0.1/32:80,80\n");
    const std::string probe = sandbox::place_program(BIND_PROBE);
    const std::string probes = probe + " once 127.0.0.1 80; " + probe + " once 127.0.0.1 81";
    std::vector<std::string> argv = {sandbox::prefix() + "/bin/brindlet"};
    for (const std::string &arg : c.args)
        argv.push_back(arg == "EXEC_ENVIRONMENT" ? sandbox::place_program(EXEC_ENVIRONMENT)
                                                 : fill_in(arg, "PROBES", probes));
    const sandbox::Result r = sandbox::run_as(sandbox::user(), argv, ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    RealPrograms, DroppedLibrary,
    ::testing::Values(
        DroppedCase{"EnvI", {"env", "-i", "/bin/sh", "-c", "PROBES"}, BOTH_BOUND, REFUSAL_LINE},
        DroppedCase{
            "EnvUnsettingLdPreload", {"env", "-u", "LD_PRELOAD", "/bin/sh", "-c", "PROBES"}, BOTH_BOUND, REFUSAL_LINE},
        DroppedCase{"ExecveWithAnEmptyEnvironment",
                    {"python3", "-c", "import os; os.execve('/bin/sh', ['sh', '-c', 'PROBES'], {})"},
                    BOTH_BOUND,
                    REFUSAL_LINE},
        DroppedCase{
            "PosixSpawnWithAnEmptyEnvironment",
            {"python3", "-c", "import os; os.waitpid(os.posix_spawn('/bin/sh', ['sh', '-c', 'PROBES'], {}), 0)"},
            BOTH_BOUND,
            REFUSAL_LINE},
        DroppedCase{"ExecleWithAnEnvironmentOfItsOwn",
                    {"EXEC_ENVIRONMENT", "HOME=/tmp/home", "--", "/bin/sh", "-c", "PROBES"},
                    BOTH_BOUND,
                    REFUSAL_LINE},
        DroppedCase{"VerboseGoesOn",
                    {"--verbose", "env", "-i", "/bin/sh", "-c", "PROBES"},
                    BOTH_BOUND,
                    "vavudazuvar: 127.0.0.1:80 granted\nvavudazuvar: 127.0.0.1:81 refused: no rule in your rule file "
                    "covers it (helper status 2)\n"},
        DroppedCase{"QuietStaysQuiet", {"--quiet", "env", "-i", "/bin/sh", "-c", "PROBES"}, BOTH_BOUND, ""},
        // env is the first of the two levels and sh the last: the probes run without it.
        DroppedCase{"DepthStillEndsIt",
                    {"--depth=2", "env", "-i", "/bin/sh", "-c", "PROBES"},
                    "errno 13 (Permission denied)\nerrno 13 (Permission denied)\n",
                    ""}),
    [](const ::testing::TestParamInfo<DroppedCase> &param_info) { return std::string(param_info.param.name); });

// A program that only the supervisor covers, forced into preload mode: one line says that its
// binds go unseen and what to do, and --quiet silences it.
TEST_F(RealPrograms, ForcedPreloadSaysOnceThatBindsGoUnseen)
{
    REQUIRE_GO_SERVER(GO_STATIC);
    const std::string go = sandbox::place_program(GO_STATIC);
    const std::string brindlet = sandbox::prefix() + "/bin/brindlet";
    const std::string line = "brindlet: " + go +
                             " is a Go program and is run without its binds seen; use --mode=seccomp\n";
    const sandbox::Result told = sandbox::run_as(sandbox::user(), {brindlet, "--mode=preload", go}, ENV);
    EXPECT_EQ(told.status, 64) << told.err;  // the server's own status for no command
    EXPECT_EQ(told.err, line);
    const sandbox::Result quiet = sandbox::run_as(sandbox::user(), {brindlet, "--quiet", "--mode=preload", go}, ENV);
    EXPECT_EQ(quiet.status, 64) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    // Where a socket of --listen is refused, the program is not run, and nothing is said of it.
    write_file(sandbox::user_rules(), "0.0.0.0/0:80,80\n");
    const sandbox::Result refused = sandbox::run_as(sandbox::user(),
                                                    {brindlet, "--mode=preload", "--listen", "127.0.0.1:99", go}, ENV);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("127.0.0.1:99"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("run without its binds seen"), std::string::npos) << refused.err;
}

// A set-user-ID program started inside the tree keeps its privilege under the library: only a
// program without one is handed to the supervisor, whose no_new_privs would take it away.
TEST_F(RealPrograms, SetUserIdProgramInTheTreeKeepsItsPrivilege)
{
    const std::string privileged = sandbox::place_program(EFFECTIVE_USER);
    ASSERT_EQ(chown(privileged.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(privileged.c_str(), 04755), 0);
    const std::string plain = privileged + "-plain";
    std::ifstream in(privileged, std::ios::binary);
    write_file(plain, std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}, 0, 0, 0755);
    const sandbox::Result r = sandbox::run_as(
        sandbox::user(), {sandbox::prefix() + "/bin/brindlet", "/bin/sh", "-c", privileged + "; " + plain}, ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string user = std::to_string(sandbox::USER_ID);
    EXPECT_EQ(r.out, "real " + user + " effective 0 no_new_privs 0\n" + "real " + user + " effective " + user +
                         " no_new_privs 1\n")
        << r.err;
}

// A program that only the supervisor covers keeps the name it was started by, whoever hands it
// on: a multi-call program, a login shell or `exec -a` act on argv[0], and would act otherwise
// told the path it was found by.
struct NameCase {
    const char *name;
    std::vector<std::string> args;  // after brindlet; OWN_NAME is replaced
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class KeptName : public RealPrograms, public ::testing::WithParamInterface<NameCase> {};

TEST_P(KeptName, ProgramIsToldTheNameItWasStartedBy)
{
    const std::string program = sandbox::place_program(OWN_NAME);
    std::vector<std::string> argv = {sandbox::prefix() + "/bin/brindlet"};
    for (const std::string &arg : GetParam().args)
        argv.push_back(fill_in(arg, "OWN_NAME", program));
    const sandbox::Result r = sandbox::run_as(sandbox::user(), argv, ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-applet no_new_privs 1\n") << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    RealPrograms, KeptName,
    ::testing::Values(NameCase{"ExecWithAnotherNameFromBash", {"/bin/bash", "-c", "exec -a -applet OWN_NAME"}},
                      NameCase{"ExecvFromPython", {"python3", "-c", "import os; os.execv('OWN_NAME', ['-applet'])"}},
                      NameCase{"ForkedByBashWithAnotherName", {"/bin/bash", "-c", "(exec -a -applet OWN_NAME); true"}},
                      NameCase{"GivenToBrindletItself", {"--argv0", "-applet", "OWN_NAME"}},
                      NameCase{"GivenToBrindletWithEquals", {"--mode=seccomp", "--argv0=-applet", "--", "OWN_NAME"}}),
    [](const ::testing::TestParamInfo<NameCase> &param_info) { return std::string(param_info.param.name); });

// Where no supervisor can be set up for such a program (here beneath another, which the kernel
// refuses), it still runs, as its exec asked: brindlet says why in one line, and the supervisor
// above covers its bind.
TEST_F(RealPrograms, ExecThatGetsNoSupervisorStillRuns)
{
    REQUIRE_GO_SERVER(GO_STATIC);
    const std::string go = sandbox::place_program(GO_STATIC);
    std::vector<std::string> env = ENV;
    env.push_back("LD_PRELOAD=" + sandbox::prefix() + "/lib/vavudazuvar/libvavudazuvar.so");
    server_ = sandbox::spawn_as(sandbox::user(),
                                {sandbox::prefix() + "/bin/brindlet", "--mode=seccomp", "/bin/sh", "-c",
                                 go + " serve 127.0.0.1:80; echo ended"},
                                env, LOG);
    const std::string answer = sandbox::tcp_exchange("127.0.0.1", 80, GET, 20);
    const std::string output = log();
    EXPECT_NE(answer.find("hello from go"), std::string::npos) << answer << output;
    EXPECT_NE(output.find("running " + go + " in preload mode\n"), std::string::npos) << output;
}

}  // namespace
