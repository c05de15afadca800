// The installed set-user-ID IPv6 helper, run by an ordinary user on real IPv6 sockets.
#include "printers.h"
#include "protocol.h"
#include "requests.h"
#include "sandbox.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using sandbox::bound_name;
using sandbox::write_file;

// The command line, formed as the library forms it.
std::vector<std::string> arguments(const char *address, unsigned port)
{
    return sandbox::helper_command(address, port);
}

// IPV6_V6ONLY is set both ways rather than left alone when false, because the default comes from
// the system's net.ipv6.bindv6only setting and the dual-stack cases must not depend on it. The
// caller owns the descriptor and closes it.
int ipv6_socket(bool v6only)
{
    const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int flag = v6only ? 1 : 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    return s;
}

class Helper6 : public SandboxTest<> {};

TEST_F(Helper6, JudgesEachFamilyByItsOwnPolicy)
{
    // The policy function runs just before the helper does, not when the table is built, so it
    // acts on the sandbox that reset_policy has just restored.
    const struct {
        const char *what;
        std::function<void()> policy;
        const char *address;
        unsigned port;
        bool v6only;
        int status;
        // Empty for a refusal, since the socket must then still be unbound.
        const char *bound;  // what getsockname shows after a grant
        // The whole of what the helper writes to standard error. The rows that leave it out demand
        // silence, even when they are refused.
        std::string diagnostic = "";
    } cases[] = {
        {"::1 through an address entry", [] { write_file(sandbox::policy_path("byaddr/[::1]:443"), "", 0, 0, 0755); },
         "::1", 443, false, STATUS_GRANTED, "[::1]:443"},
        {"an address entry not executable refuses",
         [] {
             // Mode 0644 has no execute bit, which is the bit that grants. The rule file written
             // next covers ::1 at port 443, so a refusal here shows that an existing address entry
             // settles the matter before the rule file is read.
             write_file(sandbox::policy_path("byaddr/[::1]:443"), "", 0, 0, 0644);
             write_file(sandbox::user_rules(), "[::]/0:1,1023\n");
         },
         "::1", 443, false, STATUS_NOT_EXECUTABLE, ""},
        {"a non-canonical entry name never matches",
         [] { write_file(sandbox::policy_path("byaddr/[0::1]:443"), "", 0, 0, 0755); }, "::1", 443, false,
         STATUS_NO_RULE_FILE, ""},
        {"a prefix rule", [] { write_file(sandbox::user_rules(), "# loopback\n[::1]/128:443,443\n"); }, "::1", 443,
         false, STATUS_GRANTED, "[::1]:443"},
        {"IPv4 lines never judge IPv6 requests", [] { write_file(sandbox::user_rules(), "0.0.0.0/0:1,1023\n"); }, "::1",
         443, false, STATUS_NOT_COVERED, ""},
        {"a port entry grants IPv6", [] { write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755); }, "::1", 443,
         false, STATUS_GRANTED, "[::1]:443"},
        {"a port entry grants the dual-stack wildcard at once",
         [] { write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0755); }, "::", 80, false, STATUS_GRANTED,
         "[::]:80"},
        {"an IPv4-mapped address is judged by the IPv4 address entry",
         [] { write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0755); }, "::ffff:127.0.0.1", 443,
         false, STATUS_GRANTED, "[::ffff:127.0.0.1]:443"},
        {"an IPv4-mapped address is judged by IPv4 lines",
         [] { write_file(sandbox::user_rules(), "127.0.0.0/8:1,1023\n"); }, "::ffff:127.0.0.1", 443, false,
         STATUS_GRANTED, "[::ffff:127.0.0.1]:443"},
        {"an IPv6 line for a mapped address never judges anything",
         [] { write_file(sandbox::user_rules(), "[::ffff:127.0.0.1]/128:443,443\n"); }, "::ffff:127.0.0.1", 443, false,
         STATUS_NOT_COVERED, ""},
        {"::ffff:0.0.0.0 is IPv4 0.0.0.0 alone",
         [] { write_file(sandbox::policy_path("byaddr/0.0.0.0:80"), "", 0, 0, 0755); }, "::ffff:0.0.0.0", 80, false,
         STATUS_GRANTED, "[::ffff:0.0.0.0]:80"},
        {"the dual-stack wildcard with only the IPv6 half granted",
         [] { write_file(sandbox::policy_path("byaddr/[::]:80"), "", 0, 0, 0755); }, "::", 80, false,
         STATUS_NO_RULE_FILE, ""},
        {"the dual-stack wildcard with only the IPv6 half in the rule file",
         [] { write_file(sandbox::user_rules(), "[::]/0:80,80\n"); }, "::", 80, false, STATUS_NOT_COVERED, ""},
        {"the dual-stack wildcard with only the IPv4 half granted",
         [] { write_file(sandbox::policy_path("byaddr/0.0.0.0:80"), "", 0, 0, 0755); }, "::", 80, false,
         STATUS_NO_RULE_FILE, ""},
        {"the dual-stack wildcard with both halves by entries",
         [] {
             // Neither entry is enough alone, as the rows above show: with one of them missing,
             // that half goes on to the rule file and ends with STATUS_NO_RULE_FILE.
             write_file(sandbox::policy_path("byaddr/[::]:80"), "", 0, 0, 0755);
             write_file(sandbox::policy_path("byaddr/0.0.0.0:80"), "", 0, 0, 0755);
         },
         "::", 80, false, STATUS_GRANTED, "[::]:80"},
        {"the dual-stack wildcard with both halves by rules",
         [] { write_file(sandbox::user_rules(), "[::]/0:80,80\n0.0.0.0/0:80,80\n"); }, "::", 80, false, STATUS_GRANTED,
         "[::]:80"},
        {"the IPv4 half refused by its address entry",
         [] {
             write_file(sandbox::user_rules(), "[::]/0:80,80\n0.0.0.0/0:80,80\n");
             write_file(sandbox::policy_path("byaddr/0.0.0.0:80"), "", 0, 0, 0600);
         },
         "::", 80, false, STATUS_NOT_EXECUTABLE, ""},
        {"an IPV6_V6ONLY socket on :: needs both halves too",
         [] { write_file(sandbox::policy_path("byaddr/[::]:80"), "", 0, 0, 0755); }, "::", 80, true,
         STATUS_NO_RULE_FILE, ""},
        {"an IPV6_V6ONLY socket on :: with only the IPv6 half in the rule file",
         [] { write_file(sandbox::user_rules(), "[::]/0:80,80\n"); }, "::", 80, true, STATUS_NOT_COVERED, ""},
        {"an IPV6_V6ONLY socket on :: with both halves granted",
         [] { write_file(sandbox::user_rules(), "[::]/0:80,80\n0.0.0.0/0:80,80\n"); }, "::", 80, true, STATUS_GRANTED,
         "[::]:80"},
        {"an IPV6_V6ONLY socket on ::1 needs only its own grant",
         [] { write_file(sandbox::user_rules(), "[::1]/128:80,80\n"); }, "::1", 80, true, STATUS_GRANTED, "[::1]:80"},
        {"an unprivileged port ends at once", [] { sandbox::remove_path(sandbox::permission_dir()); }, "::1",
         LAST_PRIVILEGED_PORT + 1, false, STATUS_NO_PRIVILEGE_NEEDED, ""},
        {"a missing permission directory", [] { sandbox::remove_path(sandbox::permission_dir()); }, "::1", 443, false,
         STATUS_NO_DIRECTORY, "",
         "vavudazuvar's helper: chdir " + sandbox::permission_dir() + ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // This must come before the row's policy, which adds to what is there; the last rows even
        // remove the permission directory, and the next row needs it back.
        sandbox::reset_policy();
        c.policy();
        // A bound socket cannot be bound again, so a socket shared between rows would make each
        // row after a grant fail with EINVAL.
        const int s = ipv6_socket(c.v6only);
        const auto r = sandbox::run_as(sandbox::user(), arguments(c.address, c.port), {}, s);
        // Both sides are cast so that a mismatch is printed as a HelperStatus and not as a bare
        // int.
        EXPECT_EQ(static_cast<HelperStatus>(r.status), static_cast<HelperStatus>(c.status));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.diagnostic);
        // The helper works on the same open socket as the test, so its bind shows here, after it
        // has exited.
        EXPECT_EQ(bound_name(s), c.bound);
        close(s);
    }
}

// A descriptor that is not an IPv6 socket has no IPV6_V6ONLY setting to read, and that must not
// spare the request the IPv4 half of the judgement.
TEST_F(Helper6, ADescriptorThatIsNoIpv6SocketIsJudgedAsDualStack)
{
    write_file(sandbox::policy_path("byaddr/[::]:80"), "", 0, 0, 0755);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(sandbox::run_as(sandbox::user(), arguments("::", 80), {}, null_fd).status, STATUS_NO_RULE_FILE);
    write_file(sandbox::policy_path("byaddr/0.0.0.0:80"), "", 0, 0, 0755);
    // With both halves granted the judgement passes, and the exit status becomes the errno of
    // working on a descriptor that is no socket.
    EXPECT_EQ(sandbox::run_as(sandbox::user(), arguments("::", 80), {}, null_fd).status, ENOTSOCK);
    close(null_fd);
}

// The order shows in the pair of rows with port ffff: a bad scope ID ends in bad usage although
// the port needs no privilege, while a good one ends with STATUS_NO_PRIVILEGE_NEEDED.
TEST_F(Helper6, DecodesAllThreeArgumentsBeforeThePortTest)
{
    // A port entry grants every address, so a row whose arguments decode properly ends in a grant
    // and not in a refusal by policy.
    write_file(sandbox::policy_path("byport/443"), "", 0, 0, 0755);
    // ::1 as exactly 32 hex digits, two for each of the 16 bytes; the row with 31 digits is bad
    // usage. The port bb01 is 443: 0x01bb in network order, read as a number on a little-endian
    // machine.
    const std::string one = "00000000000000000000000000000001";
    const std::string usage = sandbox::bad_usage("helper6.cpp");
    const sandbox::ArgumentsCase cases[] = {
        {{one, "bb01"}, STATUS_BAD_USAGE},
        {{one, "bb01", "0", "0"}, STATUS_BAD_USAGE},
        {{one, "bb01", "0"}, STATUS_GRANTED},
        {{"0000000000000000000000000000000"
          "1",
          "bb01", ""},
         STATUS_GRANTED},  // an empty scope ID is 0
        {{"0000000000000000000000000000001", "bb01", "0"}, STATUS_BAD_USAGE},
        {{"", "bb01", "0"}, STATUS_BAD_USAGE},
        {{" " + one, "bb01", "0"}, STATUS_BAD_USAGE},
        {{one, "-bb01", "0"}, STATUS_BAD_USAGE},
        {{one, "bb01", "-1"}, STATUS_BAD_USAGE},
        {{one, "bb01", "100000000"}, STATUS_BAD_USAGE},
        {{one, "ffff", "zz"}, STATUS_BAD_USAGE},  // a bad scope ID with an unprivileged port is still bad usage
        {{one, "ffff", "0"}, STATUS_NO_PRIVILEGE_NEEDED},
        {{one, "bb01", "ffffffff"}, STATUS_GRANTED},  // the largest scope ID; ::1 takes no scope
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const int s = ipv6_socket(false);
        // The arguments go in as they stand, without helper_command, which forms only proper ones.
        const auto r = sandbox::run_as(sandbox::user(), sandbox::command_line(sandbox::helper6_path(), c.args), {}, s);
        EXPECT_EQ(static_cast<HelperStatus>(r.status), static_cast<HelperStatus>(c.status));
        EXPECT_EQ(r.err, c.status == STATUS_BAD_USAGE ? usage : "");
        close(s);
    }
}

}  // namespace
