// The helpers' protocol from the callers' side: which binds go to a helper, the command line
// that every caller forms and the helper decodes, the address as messages write it, and what
// each status means.
#include "arguments.h"
#include "helper_call.h"
#include "helper_status.h"
#include "requests.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/un.h>

namespace {

std::string name_of(int status)
{
    const char *name = status_name(status);
    return std::to_string(status) + (name != nullptr ? std::string(" ") + name : "");
}

TEST(HelperCall, OnlyThePrivilegedPortsGoToTheHelper)
{
    const struct {
        unsigned port;
        bool needs;
    } cases[] = {{0, false}, {1, true}, {80, true}, {LAST_PRIVILEGED_PORT, true}, {1024, false}, {65535, false}};
    for (const auto &c : cases)
        EXPECT_EQ(port_needs_helper(c.port), c.needs) << c.port;
}

// Bytes as a program hands them to bind: `length` of them, the rest of the buffer filled with
// what a careless caller leaves there.
struct Given {
    unsigned char bytes[200];
    size_t length;
};

Given ipv4(const char *address, unsigned port, size_t length)
{
    Given g{};
    memset(g.bytes, 0x5a, sizeof g.bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    memcpy(g.bytes, &a, sizeof a);
    g.length = length;
    return g;
}

Given ipv6(const char *address, unsigned port, uint32_t scope, size_t length)
{
    Given g{};
    memset(g.bytes, 0x5a, sizeof g.bytes);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_scope_id = scope;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    memcpy(g.bytes, &a, sizeof a);
    g.length = length;
    return g;
}

// The same bytes with another family in them.
Given with_family(Given g, sa_family_t family)
{
    memcpy(g.bytes, &family, sizeof family);
    return g;
}

// As the kernel reads a bind's address on a socket of each family: the forms that it binds are
// taken, as the bind it makes of them, and every other keeps the kernel's own errno.
TEST(HelperCall, ReadsTheAddressesAsTheKernelBindsThem)
{
    Given unix_socket{};
    unix_socket.bytes[0] = AF_UNIX;
    unix_socket.length = sizeof(sockaddr_un);
    const Given any80 = ipv4("0.0.0.0", 80, sizeof(sockaddr_in));
    const struct {
        const char *what;
        int domain;  // the socket's family
        Given given;
        int error;  // 0: taken
        int family;
        unsigned port;
        socklen_t length;  // passed on to the bind
        uint32_t scope;
        const char *text;
    } cases[] = {
        {"IPv4", AF_INET, ipv4("127.0.0.1", 80, sizeof(sockaddr_in)), 0, AF_INET, 80, sizeof(sockaddr_in), 0,
         "127.0.0.1"},
        {"IPv4, longer than needed", AF_INET, ipv4("10.1.2.3", 1023, 128), 0, AF_INET, 1023, sizeof(sockaddr_in), 0,
         "10.1.2.3"},
        {"IPv4, a byte short", AF_INET, ipv4("127.0.0.1", 80, sizeof(sockaddr_in) - 1), EINVAL, 0, 0, 0, 0, ""},
        // For old programs the kernel binds AF_UNSPEC with 0.0.0.0 as AF_INET, and no other.
        {"AF_UNSPEC, 0.0.0.0, on IPv4", AF_INET, with_family(any80, AF_UNSPEC), 0, AF_INET, 80, sizeof(sockaddr_in), 0,
         "0.0.0.0"},
        {"AF_UNSPEC, 127.0.0.1, on IPv4", AF_INET, with_family(ipv4("127.0.0.1", 80, sizeof(sockaddr_in)), AF_UNSPEC),
         EAFNOSUPPORT, 0, 0, 0, 0, ""},
        {"AF_UNSPEC, 0.0.0.0, a byte short", AF_INET,
         with_family(ipv4("0.0.0.0", 80, sizeof(sockaddr_in) - 1), AF_UNSPEC), EINVAL, 0, 0, 0, 0, ""},
        {"AF_UNSPEC, 0.0.0.0, on IPv6", AF_INET6, with_family(ipv4("0.0.0.0", 80, sizeof(sockaddr_in6)), AF_UNSPEC),
         EAFNOSUPPORT, 0, 0, 0, 0, ""},
        {"AF_INET6 on IPv4", AF_INET, ipv6("::1", 80, 0, sizeof(sockaddr_in6)), EAFNOSUPPORT, 0, 0, 0, 0, ""},
        {"AF_INET on IPv6", AF_INET6, ipv4("127.0.0.1", 80, sizeof(sockaddr_in6)), EAFNOSUPPORT, 0, 0, 0, 0, ""},
        {"AF_INET on IPv6, as short as sockaddr_in", AF_INET6, ipv4("127.0.0.1", 80, sizeof(sockaddr_in)), EINVAL, 0, 0,
         0, 0, ""},
        {"IPv6 with its scope ID", AF_INET6, ipv6("fe80::1", 443, 3, sizeof(sockaddr_in6)), 0, AF_INET6, 443,
         sizeof(sockaddr_in6), 3, "[fe80::1]"},
        // The old sockaddr_in6 ends before the scope ID: what lies beyond is not the caller's.
        {"IPv6, the old 24 bytes", AF_INET6, ipv6("::1", 80, 7, OLD_SOCKADDR_IN6_SIZE), 0, AF_INET6, 80,
         OLD_SOCKADDR_IN6_SIZE, 0, "[::1]"},
        // Nor is the part of one that a shorter address reaches: the kernel reads 28 bytes or none.
        {"IPv6, 26 bytes, into the scope ID", AF_INET6, ipv6("fe80::1", 80, 7, 26), 0, AF_INET6, 80, 26, 0,
         "[fe80::1]"},
        {"IPv6, 23 bytes", AF_INET6, ipv6("::1", 80, 0, OLD_SOCKADDR_IN6_SIZE - 1), EINVAL, 0, 0, 0, 0, ""},
        {"IPv6, longer than needed", AF_INET6, ipv6("::", 22, 0, 128), 0, AF_INET6, 22, sizeof(sockaddr_in6), 0,
         "[::]"},
        {"IPv4-mapped", AF_INET6, ipv6("::ffff:1.2.3.4", 80, 0, sizeof(sockaddr_in6)), 0, AF_INET6, 80,
         sizeof(sockaddr_in6), 0, "[::ffff:1.2.3.4]"},
        {"the longest text", AF_INET6, ipv6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, 0, sizeof(sockaddr_in6)), 0,
         AF_INET6, 1, sizeof(sockaddr_in6), 0, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
        {"AF_UNIX on IPv4", AF_INET, unix_socket, EAFNOSUPPORT, 0, 0, 0, 0, ""},
        {"a socket of no helper", AF_UNIX, unix_socket, EAFNOSUPPORT, 0, 0, 0, 0, ""},
        {"IPv4 bytes on a socket of no helper", AF_UNIX, ipv4("127.0.0.1", 80, sizeof(sockaddr_in)), EAFNOSUPPORT, 0, 0,
         0, 0, ""},
        {"nothing given", AF_INET, ipv4("127.0.0.1", 80, 0), EINVAL, 0, 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BindAddress a{};
        a.family = -1;
        ASSERT_EQ(read_bind_address(c.given.bytes, c.given.length, c.domain, &a), c.error);
        if (c.error != 0) {
            EXPECT_EQ(a.family, -1) << "left alone";
            continue;
        }
        EXPECT_EQ(a.family, c.family);
        EXPECT_EQ(a.address.four.sin_family, c.family) << "the family of the bind that the kernel makes";
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.length, c.length);
        if (c.family == AF_INET6) {
            EXPECT_EQ(a.address.six.sin6_scope_id, c.scope);
        }
        char text[ADDRESS_TEXT_SIZE];
        format_address_text(a, text);
        EXPECT_STREQ(text, c.text);
    }
    BindAddress a{};
    EXPECT_EQ(read_bind_address(nullptr, sizeof(sockaddr_in), AF_INET, &a), EINVAL);
}

// What every caller puts on the helper's command line is what the helper decodes: the address,
// the port and the scope ID as bind was given them.
TEST(HelperCall, TheHelperDecodesTheCommandLineThatCallersForm)
{
    const Given cases[] = {
        ipv4("127.0.0.1", 80, sizeof(sockaddr_in)),
        ipv4("0.0.0.0", 1, sizeof(sockaddr_in)),
        ipv4("255.255.255.255", 1023, sizeof(sockaddr_in)),
        ipv6("::1", 443, 0, sizeof(sockaddr_in6)),
        ipv6("fe80::1:2", 80, 0xffffffff, sizeof(sockaddr_in6)),
        ipv6("::ffff:1.2.3.4", 80, 0, OLD_SOCKADDR_IN6_SIZE),
        ipv6("::", 22, 0, sizeof(sockaddr_in6)),
    };
    for (const Given &g : cases) {
        BindAddress a{};
        ASSERT_EQ(read_bind_address(g.bytes, g.length, g.bytes[0] == AF_INET6 ? AF_INET6 : AF_INET, &a), 0);
        char text[ADDRESS_TEXT_SIZE];
        format_address_text(a, text);
        SCOPED_TRACE(std::string(text) + ":" + std::to_string(a.port));
        HelperCommand command;
        form_helper_command(a, &command);
        EXPECT_STREQ(command.argv[0], helper_path(a.family));
        int argc = 0;
        while (command.argv[argc] != nullptr)
            ++argc;
        if (a.family == AF_INET) {
            ASSERT_EQ(argc, 3);
            BindRequest r{};
            ASSERT_TRUE(decode_request(argc, command.argv, &r));
            EXPECT_EQ(r.net_addr, a.address.four.sin_addr.s_addr);
            EXPECT_EQ(r.net_port, a.address.four.sin_port);
            EXPECT_EQ(r.host_port, a.port);
        } else {
            ASSERT_EQ(argc, 4);
            BindRequest6 r{};
            ASSERT_TRUE(decode_request6(argc, command.argv, &r));
            EXPECT_EQ(memcmp(r.address, a.address.six.sin6_addr.s6_addr, 16), 0);
            EXPECT_EQ(r.net_port, a.address.six.sin6_port);
            EXPECT_EQ(r.host_port, a.port);
            EXPECT_EQ(r.scope_id, a.address.six.sin6_scope_id);
        }
    }
}

// A request as people write it reaches the helper as the same bind would.
TEST(HelperCall, RequestsFormTheBindsCommandLine)
{
    for (const char *text : {"127.0.0.1:80", "443", "[::1]:443", "[::]:80", "[fe80::1]:1"}) {
        SCOPED_TRACE(text);
        Request request{};
        std::string why;
        ASSERT_TRUE(parse_request(text, AF_INET, &request, &why)) << why;
        const BindAddress a = bind_address_of(request);
        BindAddress read{};
        ASSERT_EQ(read_bind_address(&a.address, a.length, a.family, &read), 0);
        char shown[ADDRESS_TEXT_SIZE];
        format_address_text(read, shown);
        EXPECT_EQ(std::string(shown) + ":" + std::to_string(read.port), request_text(request));
        HelperCommand command;
        form_helper_command(read, &command);
        std::vector<std::string> expected;
        for (char *const *arg = command.argv + 1; *arg != nullptr; ++arg)
            expected.emplace_back(*arg);
        EXPECT_EQ(helper_arguments(request), expected);
    }
}

TEST(HelperCall, AProgramThatCannotBeExecutedEndsAsUnderAShell)
{
    const struct {
        int error;
        int status;
    } cases[] = {{EACCES, 126},  {ENOEXEC, 126}, {EISDIR, 126}, {ENOENT, 127},
                 {ENOTDIR, 127}, {ELOOP, 127},   {E2BIG, 127},  {ENOMEM, 127}};
    for (const auto &c : cases)
        EXPECT_EQ(exec_failure_status(c.error), c.status) << strerror(c.error);
}

// Callers rely on these: the library's bind fails with the errno, the supervisor answers it.
TEST(HelperStatus, EachStatusFailsTheBindWithItsErrno)
{
    const struct {
        int status;
        int bind_errno;
        bool policy_refusal;
    } cases[] = {
        {STATUS_GRANTED, 0, false},
        {STATUS_NO_RULE_FILE, EACCES, true},
        {STATUS_NOT_COVERED, EACCES, true},
        {STATUS_NOT_EXECUTABLE, EACCES, true},
        {STATUS_RULE_FILE_IS_DIRECTORY, EISDIR, true},
        {STATUS_RULE_FILE_NOT_REGULAR, EINVAL, true},
        {STATUS_BAD_USAGE, ENOSYS, false},
        {EADDRINUSE, EADDRINUSE, false},
        {EIO, EIO, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(name_of(c.status));
        EXPECT_EQ(errno_for_helper_status(c.status), c.bind_errno);
        EXPECT_EQ(is_policy_refusal(c.status), c.policy_refusal);
    }
}

// A status with two answers is named by the step that ends with it; the status alone names the
// answer that callers meet.
TEST(HelperStatus, TheStepThatDecidedNamesTheAnswer)
{
    const struct {
        int status;
        Stage stage;
        const char *name;  // nullptr: no step ends so
    } cases[] = {
        {STATUS_GRANTED, Stage::port_entry, "STATUS_GRANTED"},
        {STATUS_GRANTED, Stage::rule_line, "STATUS_GRANTED"},
        {1, Stage::unprivileged_port, "STATUS_NO_PRIVILEGE_NEEDED"},
        {1, Stage::rule_file, "STATUS_NO_RULE_FILE"},
        {2, Stage::directory, "STATUS_NO_DIRECTORY"},
        {2, Stage::rule_end, "STATUS_NOT_COVERED"},
        {13, Stage::address_entry, "STATUS_NOT_EXECUTABLE"},
        {21, Stage::rule_read, "STATUS_RULE_FILE_IS_DIRECTORY"},
        {22, Stage::rule_read, "STATUS_RULE_FILE_NOT_REGULAR"},
        {2, Stage::rule_line, nullptr},
        {STATUS_GRANTED, Stage::rule_end, nullptr},
        {EIO, Stage::rule_read, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " at " + stage_name(c.stage));
        const StatusMeaning *meaning = status_meaning(c.status, c.stage);
        if (c.name == nullptr)
            EXPECT_EQ(meaning, nullptr) << meaning->name;
        else
            EXPECT_STREQ(meaning != nullptr ? meaning->name : "(none)", c.name);
    }
    EXPECT_STREQ(status_name(1), "STATUS_NO_RULE_FILE");
    EXPECT_STREQ(status_name(2), "STATUS_NOT_COVERED");
    EXPECT_EQ(status_name(EIO), nullptr);
    // Every refusal is one that a helper can end with: no errno outside its exit status's range.
    for (const StatusMeaning &meaning : STATUS_MEANINGS)
        if (meaning.status != STATUS_GRANTED) {
            EXPECT_EQ(exit_status_for(static_cast<unsigned>(meaning.status)), static_cast<unsigned>(meaning.status))
                << meaning.name;
        }
}

TEST(HelperStatus, TheWordsSayEveryReadingOfTheStatus)
{
    const struct {
        int status;
        const char *no_bind;     // --check: no bind was tried
        const char *after_bind;  // the library and the supervisor: the helper tried the bind
        const char *for_root;
    } cases[] = {
        {STATUS_NO_RULE_FILE, "no rule file for you",
         "no rule file for you, or the bind itself failed: Operation not permitted", "no rule file for this user"},
        {STATUS_NOT_COVERED, "no rule in your rule file covers it", "no rule in your rule file covers it",
         "no rule in this user's rule file covers it"},
        {STATUS_NOT_EXECUTABLE, "a port or address entry exists but is not executable for you",
         "a port or address entry exists but is not executable for you, or the bind itself failed: Permission "
         "denied",
         "a port or address entry exists but is not executable for this user"},
        {STATUS_RULE_FILE_NOT_REGULAR, "your rule file is not a regular file, which the helper does not read",
         "your rule file is not a regular file, which the helper does not read, or the bind itself failed: "
         "Invalid argument",
         "this user's rule file is not a regular file, which the helper does not read"},
        {EADDRINUSE, "Address already in use", "Address already in use", "Address already in use"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(name_of(c.status));
        EXPECT_STREQ(status_words_for_user(c.status), c.no_bind);
        char text[300];
        EXPECT_EQ(format_bind_refusal(text, sizeof text, c.status), strlen(c.after_bind));
        EXPECT_STREQ(text, c.after_bind);
        EXPECT_STREQ(status_words_for_root(c.status), c.for_root);
    }
}

}  // namespace
