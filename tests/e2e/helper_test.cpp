// The installed set-user-ID helper, run by an ordinary user on a real socket.
#include "judgements.h"
#include "printers.h"
#include "protocol.h"
#include "requests.h"
#include "sandbox.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sandbox::write_file;

// An IPv4 address in dotted form and a port in host order. The same text, joined by a colon, is
// what the socket's name is compared with after a grant.
struct Target {
    const char *address;
    unsigned port;
};

// The helper's command line for a request, formed as the library forms it.
std::vector<std::string> arguments(const Target &r) { return sandbox::helper_command(r.address, r.port); }

// A failure is recorded without ending the test, and the caller gets the descriptor to close.
// SOCK_CLOEXEC keeps stray copies out of the programs that are run; the helper gets its socket
// through run_as, as descriptor 0.
int tcp_socket()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    return s;
}

using sandbox::bound_name;

// One request against one policy. The policy function is called by Helper::expect after the reset,
// so it need only write what differs from the initial layout.
struct Case {
    const char *what;
    std::function<void()> policy;
    Target request;
    // The helper's exit status: 0 for a grant, one of the STATUS_ values for a refusal, or a plain
    // errno such as ENOTDIR when a system call failed.
    int status;
    // Extra groups for the user who runs the helper; the rows about the group's execute bit differ
    // in this alone.
    std::vector<gid_t> groups = {};
};

// The fixture of all the IPv4 tests. Tests that need a particular descriptor or raw arguments call
// run_as themselves instead of going through expect.
class Helper : public SandboxTest<> {
protected:
    // Runs one case on a fresh socket and checks the status, the silence and the socket.
    void expect(const Case &c)
    {
        SCOPED_TRACE(c.what);
        // The reset must precede the policy, since rows remove directories and change modes that
        // would otherwise leak into the next row.
        sandbox::reset_policy();
        c.policy();
        const int s = tcp_socket();
        const sandbox::Result r = sandbox::run_as(sandbox::user(c.groups), arguments(c.request), {}, s);
        EXPECT_EQ(static_cast<HelperStatus>(r.status), static_cast<HelperStatus>(c.status));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const std::string wanted = std::string(c.request.address) + ":" + std::to_string(c.request.port);
        if (c.status == 0 && c.request.port != 0) {
            EXPECT_EQ(bound_name(s), wanted);
        } else if (c.status != 0) {
            // A refusal must leave the socket unbound, not merely return the right status.
            EXPECT_EQ(bound_name(s), "");
        }
        close(s);
    }
};

// What the shared judgement table (EveryStepOfTheJudgementInBothFamilies) does not hold: the
// bits that admit a user, the directories on the way, and the ports at the ends of the range.
TEST_F(Helper, GrantsAndRefusesInTheOrderPortEntryAddressEntryRuleFile)
{
    const Case cases[] = {
        {"a port entry grants every address",
         [] { write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755); },
         {"0.0.0.0", 443},
         STATUS_GRANTED},
        {"other's execute bit alone grants",
         [] { write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0701); },
         {"127.0.0.1", 80},
         STATUS_GRANTED},
        {"the group's execute bit grants a member",
         [] { write_file(sandbox::policy_path("byport/80"), "", 0, sandbox::STAFF_GROUP, 0750); },
         {"127.0.0.1", 80},
         STATUS_GRANTED,
         {sandbox::STAFF_GROUP}},
        {"the group's execute bit refuses a non-member",
         [] { write_file(sandbox::policy_path("byport/80"), "", 0, sandbox::STAFF_GROUP, 0750); },
         {"127.0.0.1", 80},
         STATUS_NOT_EXECUTABLE},
        {"the owner's bit is the owner's",
         [] { write_file(sandbox::policy_path("byport/80"), "", sandbox::USER_ID, 0, 0700); },
         {"127.0.0.1", 80},
         STATUS_GRANTED},
        {"a port entry for another port does not matter",
         [] { write_file(sandbox::policy_path("byport/444"), "", 0, 0, 0755); },
         {"127.0.0.1", 443},
         STATUS_NO_RULE_FILE},
        {"an address entry not executable refuses before the rule file",
         [] {
             // Mode 0744 lets root alone execute the entry, so the user is refused. The rule file
             // would cover the request, which shows that an entry that exists is final and does
             // not fall through to the rules.
             write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0744);
             write_file(sandbox::user_rules(), "0.0.0.0/0:1,1023\n");
         },
         {"127.0.0.1", 443},
         STATUS_NOT_EXECUTABLE},
        {"the wildcard consults byaddr/0.0.0.0, not particular addresses",
         [] { write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0755); },
         {"0.0.0.0", 443},
         STATUS_NO_RULE_FILE},
        {"byaddr/0.0.0.0 grants the wildcard",
         [] { write_file(sandbox::policy_path("byaddr/0.0.0.0:443"), "", 0, 0, 0755); },
         {"0.0.0.0", 443},
         STATUS_GRANTED},
        {"without byport, address entries still decide",
         [] {
             // A missing byport counts as having no port entry, so the judgement moves on to
             // byaddr instead of failing.
             sandbox::remove_path(sandbox::policy_path("byport"));
             write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0755);
         },
         {"127.0.0.1", 443},
         STATUS_GRANTED},
        {"a byport that the user cannot search refuses",
         [] {
             // The entry itself is executable by everyone, but the closed directory hides it from
             // the user. That counts as a refusal, not as an absent entry, so the judgement stops
             // here.
             write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
             chmod(sandbox::policy_path("byport").c_str(), 0700);
         },
         {"127.0.0.1", 443},
         STATUS_NOT_EXECUTABLE},
        {"a byaddr that the user cannot search refuses",
         [] { chmod(sandbox::policy_path("byaddr").c_str(), 0700); },
         {"127.0.0.1", 443},
         STATUS_NOT_EXECUTABLE},
        {"a byport that is a plain file ends with its errno before anything else",
         [] {
             // The directory has to go before a file can take its name. Looking up an entry
             // beneath a plain file fails with ENOTDIR, which becomes the exit status. The address
             // entry and the rule file would both grant, so neither can have been consulted.
             sandbox::remove_path(sandbox::policy_path("byport"));
             write_file(sandbox::policy_path("byport"), "", 0, 0, 0755);
             write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0755);
             write_file(sandbox::user_rules(), "0.0.0.0/0:1,1023\n");
         },
         {"127.0.0.1", 443},
         ENOTDIR},
        {"no byuid at all",
         [] { sandbox::remove_path(sandbox::policy_path("byuid")); },
         {"127.0.0.1", 443},
         STATUS_NO_RULE_FILE},
        {"another user's rule file is not ours",
         [] {
             // Rule files are named by numeric user ID. This one covers every address and port but
             // belongs to the next ID, so the user is left with no rule file at all.
             write_file(sandbox::policy_path("byuid/" + std::to_string(sandbox::USER_ID + 1)), "0.0.0.0/0:1,1023\n");
         },
         {"127.0.0.1", 443},
         STATUS_NO_RULE_FILE},
        {"a rule file readable by root alone is read with the helper's privileges",
         [] {
             // The user can neither search byuid nor read the file, so a grant is possible only if
             // the helper opens it with its own rights. Entries under byport and byaddr are
             // checked with the user's rights instead.
             write_file(sandbox::user_rules(), "127.0.0.0/8:1,1023\n", 0, 0, 0600);
             chmod(sandbox::policy_path("byuid").c_str(), 0700);
         },
         {"127.0.0.1", 443},
         STATUS_GRANTED},
        // The helper enters the directory with its own privileges, but access still needs the
        // user's search permission on it to reach any entry.
        {"a permission directory that the user cannot search refuses at the port entry",
         [] {
             // The entry would grant if it could be reached, so the refusal comes from the
             // directory's mode alone.
             write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
             chmod(sandbox::permission_dir().c_str(), 0700);
         },
         {"127.0.0.1", 443},
         STATUS_NOT_EXECUTABLE},
        {"port 0 consults byport/0",
         [] { write_file(sandbox::policy_path("byport/0"), "", 0, 0, 0755); },
         {"127.0.0.1", 0},
         STATUS_GRANTED},
        {"port 0 consults the address entry with port 0",
         [] { write_file(sandbox::policy_path("byaddr/127.0.0.1:0"), "", 0, 0, 0755); },
         {"127.0.0.1", 0},
         STATUS_GRANTED},
        {"the top of the privileged range is privileged",
         [] { write_file(sandbox::policy_path("byport/" + std::to_string(LAST_PRIVILEGED_PORT)), "", 0, 0, 0755); },
         {"127.0.0.1", LAST_PRIVILEGED_PORT},
         STATUS_GRANTED},
    };
    for (const Case &c : cases)
        expect(c);
}

TEST_F(Helper, PortZeroBindsAnEphemeralPort)
{
    write_file(sandbox::policy_path("byport/0"), "", 0, 0, 0755);
    const int s = tcp_socket();
    const auto r = sandbox::run_as(sandbox::user(), arguments({"127.0.0.1", 0}), {}, s);
    EXPECT_EQ(r.status, STATUS_GRANTED);
    // Only the address is compared, as a prefix, because the kernel chooses the port.
    EXPECT_EQ(bound_name(s).rfind("127.0.0.1:", 0), 0u) << bound_name(s);
    close(s);
}

// The arguments as they arrive on the command line, with the status they end with.
TEST_F(Helper, DecodesItsArgumentsAndTurnsAwayMisuse)
{
    // These three entries let rows that decode properly end in a grant. Port 0 has no entry on
    // purpose, so the last row, whose empty port reads as 0, falls through to STATUS_NO_RULE_FILE.
    write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
    write_file(sandbox::policy_path("byport/" + std::to_string(LAST_PRIVILEGED_PORT)), "", 0, 0, 0755);
    // Port 3 catches a mistake in byte order: 0x0003 in network order reads as 0x0300 on a
    // little-endian machine, so the argument is 300 while the entry is named 3.
    write_file(sandbox::policy_path("byport/3"), "", 0, 0, 0755);
    const std::string usage = sandbox::bad_usage("helper.cpp");
    // A 16-bit number takes at most four hex digits and the final NUL. Port 1023, 0x03ff, would
    // come out as ff03 on a little-endian machine.
    char top[8];  // the top of the privileged range as the library writes it: network order, hex
    (void)snprintf(top, sizeof top, "%x", htons(LAST_PRIVILEGED_PORT));
    const sandbox::ArgumentsCase cases[] = {
        {{}, STATUS_BAD_USAGE},
        {{"100007f"}, STATUS_BAD_USAGE},
        {{"100007f", "bb01", "0"}, STATUS_BAD_USAGE},
        {{"100007f", "bb01", ""}, STATUS_BAD_USAGE},
        {{"100007f", "bb01"}, STATUS_GRANTED},
        {{"0x100007f", "0XBB01"}, STATUS_GRANTED},
        {{"  100007f", "\tbb01"}, STATUS_GRANTED},
        {{"+100007f", "+bb01"}, STATUS_GRANTED},
        {{"100007f ", "bb01"}, STATUS_BAD_USAGE},
        {{"100007f", "bb01\n"}, STATUS_BAD_USAGE},
        {{"100007fz", "bb01"}, STATUS_BAD_USAGE},
        {{"0x100000000", "bb01"}, STATUS_BAD_USAGE},
        {{"100007f", "10000"}, STATUS_BAD_USAGE},
        {{"-1", "bb01"}, STATUS_BAD_USAGE},
        {{"-fffffffffeffff81", "bb01"}, STATUS_BAD_USAGE},     // strtoul would negate it to 127.0.0.1
        {{"100007f", "-ffffffffffff44ff"}, STATUS_BAD_USAGE},  // ... and this to port 443
        {{"100007f", "ffff"}, STATUS_NO_PRIVILEGE_NEEDED},     // port 65535 in host order
        {{"100007f", "4"}, STATUS_NO_PRIVILEGE_NEEDED},        // port 1024 in host order
        {{"100007f", top}, STATUS_GRANTED},
        {{"100007f", "300"}, STATUS_GRANTED},    // port 3
        {{"ffffffff", "bb01"}, STATUS_GRANTED},  // 255.255.255.255
        {{"100007f", ""}, STATUS_NO_RULE_FILE},  // port 0: no entry, no rule file
    };
    for (const auto &c : cases) {
        // Each argument is quoted in the trace, so that an empty one or a stray blank can be seen
        // in a failure.
        std::string shown;
        for (const auto &a : c.args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        const int s = tcp_socket();
        // The raw arguments bypass helper_command, which could not produce the malformed ones.
        const auto r = sandbox::run_as(sandbox::user(), sandbox::command_line(sandbox::helper_path(), c.args), {}, s);
        EXPECT_EQ(static_cast<HelperStatus>(r.status), static_cast<HelperStatus>(c.status));
        // Only misuse is explained on standard error; a refusal by policy speaks through its
        // status alone.
        EXPECT_EQ(r.err, c.status == STATUS_BAD_USAGE ? usage : "");
        EXPECT_EQ(r.out, "");
        if (c.status != 0) {
            EXPECT_EQ(bound_name(s), "");
        }
        close(s);
    }
}

// With the directory gone, a helper that entered it first would end with STATUS_NO_DIRECTORY, so
// the expected status proves that the port is tested earlier.
TEST_F(Helper, AnUnprivilegedPortEndsBeforeThePermissionDirectory)
{
    sandbox::remove_path(sandbox::permission_dir());
    const auto r = sandbox::run_as(sandbox::user(), arguments({"127.0.0.1", LAST_PRIVILEGED_PORT + 1}), {},
                                   tcp_socket());
    EXPECT_EQ(r.status, STATUS_NO_PRIVILEGE_NEEDED);
    EXPECT_EQ(r.err, "");
}

// The counterpart of the test above: port 443 is privileged, so the helper gets as far as entering
// the directory, and this failure is reported in words as well as by status.
TEST_F(Helper, AMissingPermissionDirectoryIsDiagnosed)
{
    sandbox::remove_path(sandbox::permission_dir());
    const auto r = sandbox::run_as(sandbox::user(), arguments({"127.0.0.1", 443}), {}, tcp_socket());
    EXPECT_EQ(r.status, STATUS_NO_DIRECTORY);
    EXPECT_EQ(r.err, "vavudazuvar's helper: chdir " + sandbox::permission_dir() + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// The port entry grants 443 on every address, so the judgement passes in every row and the status
// is the errno of the failed bind.
TEST_F(Helper, ABindThatFailsEndsWithItsErrno)
{
    write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
    write_file("/tmp/plain", "x");

    const int busy = tcp_socket();
    const int on = 1;
    // SO_REUSEADDR lets this bind succeed despite old connections still in TIME_WAIT on the port.
    // It does not let the helper share the address, because this socket listens.
    setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    taken.sin_port = htons(443);
    inet_pton(AF_INET, "127.0.0.1", &taken.sin_addr);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&taken), sizeof taken), 0);
    ASSERT_EQ(listen(busy, 1), 0);

    // Bound to port 2000 beforehand, since a second bind on the same socket fails with EINVAL
    // whatever address it asks for.
    const int already = tcp_socket();
    sockaddr_in elsewhere = taken;
    elsewhere.sin_port = htons(2000);
    ASSERT_EQ(bind(already, reinterpret_cast<sockaddr *>(&elsewhere), sizeof elsewhere), 0);

    const struct {
        const char *what;
        // Opened while the table is built and closed by the loop, so each descriptor serves one
        // row only. The listening socket is not in the table and is closed at the end.
        int fd;
        Target request;
        int status;
    } cases[] = {
        {"descriptor 0 a regular file", open("/tmp/plain", O_RDONLY | O_CLOEXEC), {"127.0.0.1", 443}, ENOTSOCK},
        {"descriptor 0 /dev/null", open("/dev/null", O_RDONLY | O_CLOEXEC), {"127.0.0.1", 443}, ENOTSOCK},
        {"a socket already bound", already, {"127.0.0.1", 443}, EINVAL},
        {"an address in use", tcp_socket(), {"127.0.0.1", 443}, EADDRINUSE},
        {"an address that is not local", tcp_socket(), {"192.0.2.1", 443}, EADDRNOTAVAIL},
        {"an IPv6 socket", socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), {"127.0.0.1", 443}, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = sandbox::run_as(sandbox::user(), arguments(c.request), {}, c.fd);
        EXPECT_EQ(static_cast<HelperStatus>(r.status), static_cast<HelperStatus>(c.status));
        EXPECT_EQ(r.err, "");
        close(c.fd);
    }
    // The failed attempts must have left the listening socket's own address as it was.
    EXPECT_EQ(bound_name(busy), "127.0.0.1:443");
    close(busy);
}

// Both helpers through every step of the judgement, on sockets of the request's family that
// take both families where they can.
TEST_F(Helper, EveryStepOfTheJudgementInBothFamilies)
{
    for (const judgements::Case &c : judgements::cases()) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.request);
        // The layout must be in place before the helper runs; the request it returns supplies the
        // command line, the socket's family and the expected name.
        const Request request = judgements::lay_out(c);
        const std::vector<std::string> argv = sandbox::helper_command(request);
        const int s = socket(request.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int off = 0;
        // Only an IPv6 socket has this option. Turning it off explicitly makes the socket
        // dual-stack whatever the system's default is.
        if (request.family == AF_INET6)
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        const sandbox::Result r = sandbox::run_as(sandbox::user(), argv, {}, s);
        EXPECT_EQ(static_cast<HelperStatus>(r.status), static_cast<HelperStatus>(c.status));
        EXPECT_EQ(r.err, c.diagnostic);
        EXPECT_EQ(r.out, "");
        // The comparison is exact, so a granted request has to name a port other than 0, for which
        // the kernel would choose one.
        EXPECT_EQ(bound_name(s), c.status == STATUS_GRANTED ? request_text(request) : "");
        close(s);
    }
}

}  // namespace
