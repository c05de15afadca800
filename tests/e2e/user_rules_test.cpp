// Rule files judged by the installed set-user-ID helper, run by an ordinary user.
#include "protocol.h"
#include "requests.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both tests put their own object at this one path, a regular file in the first and a directory in
// the second, so they must not run at the same time against one sandbox.
const std::string RULES = sandbox::user_rules();

struct Outcome {
    int status;
    std::string err;
    bool bound;
};

// The socket is made here and handed to the helper's run, then inspected through the caller's own
// descriptor. Both sides refer to one open socket, so a bind done by the helper is visible here
// after it exits.
Outcome bind_through_helper(const char *address, unsigned port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto r = sandbox::run_as(sandbox::user(), sandbox::helper_command(address, port), {}, s);
    const bool bound = sandbox::bound_name(s) == std::string(address) + ":" + std::to_string(port);
    close(s);
    EXPECT_EQ(r.out, "");
    return {r.status, r.err, bound};
}

class UserRules : public SandboxTest<> {};

TEST_F(UserRules, TheFirstCoveringLineBindsAndNothingElseDoes)
{
    using namespace std::string_literals;
    const std::string blanks98(98, ' ');
    std::string others;
    for (int i = 0; i < 100000; ++i)
        others += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24:1,1023\n";
    // The out-of-range rows hold numbers that would match if cut to 32 bits: 4294967296 becomes 0,
    // a /0 covering every address, and -4294967169 becomes 127. Rows with a zero byte need the s
    // suffix, since conversion from a plain literal would stop at that byte.
    const struct {
        const char *what;
        std::string rules;
        const char *address;
        unsigned port;
        int status;
    } cases[] = {
        {"a covering line", "127.0.0.0/8:400,450\n", "127.0.0.1", 443, STATUS_GRANTED},
        {"commentary and blank lines cost nothing",
         "# web servers\n\n127.0.0.1/32:443,443  # the shop\n127.0.0.1/32:443,443\n", "127.0.0.1", 443, STATUS_GRANTED},
        {"the first covering line binds; what follows never matters",
         "127.0.0.1/32:443,443\n" + std::string(100000, 'x') + "\n", "127.0.0.1", 443, STATUS_GRANTED},
        {"a covering line after ones that do not cover",
         "10.0.0.0/8:1,1023\n127.0.0.1/32:80,80\n127.0.0.1/32:443,443\n", "127.0.0.1", 443, STATUS_GRANTED},
        {"CRLF line ends", "127.0.0.1/32:443,443\r\n", "127.0.0.1", 443, STATUS_GRANTED},
        {"a last line without a line end", "# x\n127.0.0.1/32:443,443", "127.0.0.1", 443, STATUS_GRANTED},
        {"no line covers the request", "127.0.0.1/32:80,80\n10.1.2.3/8:1,1023\n", "127.0.0.1", 443, STATUS_NOT_COVERED},
        {"an empty file", "", "127.0.0.1", 443, STATUS_NOT_COVERED},
        {"a wrapped number never comes into range", "0.0.0.0/4294967296:1,1023\n", "127.0.0.1", 443,
         STATUS_NOT_COVERED},
        {"a negative number never comes into range", "-4294967169.0.0.1/32:443,443\n", "127.0.0.1", 443,
         STATUS_NOT_COVERED},
        {"98 blanks and a rule arrive as two pieces; the second grants", blanks98 + "127.0.0.1/32:443,443\n",
         "127.0.0.1", 443, STATUS_GRANTED},
        // The first piece ends after "1", the second begins "27.0.0.1/32..." and is a rule for
        // another address.
        {"a rule straddling the 98-character boundary is two pieces, neither of them it",
         std::string(97, ' ') + "127.0.0.1/32:443,443\n", "127.0.0.1", 443, STATUS_NOT_COVERED},
        {"a zero byte ends a piece's text", "127.0.0.1/32:443,443\0 and the rest\n"s, "127.0.0.1", 443, STATUS_GRANTED},
        {"a zero byte before a rule leaves its piece no text", "\0"s + "127.0.0.1/32:443,443\n", "127.0.0.1", 443,
         STATUS_NOT_COVERED},
        {"the covering line after a hundred thousand others", others + "127.0.0.1/32:443,443\n", "127.0.0.1", 443,
         STATUS_GRANTED},
        {"a wildcard rule", "0.0.0.0/0:1,1023\n", "0.0.0.0", 80, STATUS_GRANTED},
        {"port 0 needs a first port of 0", "0.0.0.0/0:1,1023\n", "127.0.0.1", 0, STATUS_NOT_COVERED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::write_file(RULES, c.rules);
        const Outcome o = bind_through_helper(c.address, c.port);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, "");
        // Binding port 0 makes the kernel pick a port, so the socket's name could not end in ":0";
        // that row rests on its status alone.
        EXPECT_EQ(o.bound, c.status == STATUS_GRANTED && c.port != 0);
    }
}

TEST_F(UserRules, ARuleFileThatCannotBeReadIsDiagnosed)
{
    // A directory can be opened for reading but read() on it fails with EISDIR, which is why the
    // expected message names the read step.
    sandbox::make_dir(RULES, 0, 0, 0755);
    const Outcome o = bind_through_helper("127.0.0.1", 443);
    EXPECT_EQ(o.status, STATUS_RULE_FILE_IS_DIRECTORY);
    EXPECT_EQ(o.err, "vavudazuvar's helper: read per-uid file: Is a directory\n");
    EXPECT_FALSE(o.bound);
}

}  // namespace
