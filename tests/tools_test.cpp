// brindlet --check and brindlet-policy, installed, against policies built in the sandbox.
#include "protocol.h"
#include "requests.h"
#include "sandbox.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

using sandbox::write_file;
// Ends in a slash, so that entry names are appended directly.
const std::string DIR = "/etc/brindlet/";
// The rule file is named for the user ID, 4242, which the tools' output shows as tester.
const std::string RULES = DIR + "byuid/4242";
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }
std::string policy_tool() { return sandbox::prefix() + "/sbin/brindlet-policy"; }

// A file that cannot be opened reads as an empty text, so comparing it with expected contents
// fails the test and does not throw.
std::string read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test begins with the policy reset and then lays out its own entries. The policy tool runs
// as root here, while the helper and brindlet --check run as the ordinary user whose rights are
// being judged.
class Tools : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        sandbox::reset_policy();
    }

    // Runs brindlet-policy with the given arguments and returns its status and output. The
    // environment can be replaced, which the crash test needs to preload a library into the tool.
    sandbox::Result policy(const std::vector<std::string> &args, const std::vector<std::string> &env = ENV)
    {
        std::vector<std::string> argv = {policy_tool()};
        argv.insert(argv.end(), args.begin(), args.end());
        return sandbox::run_as(sandbox::ROOT, argv, env);
    }
};

// The installed helper's own status for the request, run as the user on /dev/null; 0 for a
// grant, which shows there as ENOTSOCK.
int helper_status(const std::string &text)
{
    Request request{};
    EXPECT_EQ(parse_request(text, AF_INET, &request), "");
    std::vector<std::string> argv = helper_arguments(request);
    argv.insert(argv.begin(), sandbox::prefix() + (request.family == AF_INET6 ? "/lib/vavudazuvar/helper6"
                                                                                : "/lib/vavudazuvar/helper"));
    // The user takes on the staff group as well, so that an entry that only staff may execute can
    // grant the request.
    const int status = sandbox::run_as(sandbox::user({sandbox::USER_GROUP, sandbox::STAFF_GROUP}), argv).status;
    // Only the grant is translated. A refusal keeps its own number, so two refusals for different
    // reasons still count as a disagreement.
    return status == ENOTSOCK ? STATUS_GRANTED : status;
}

// Compares two separate judgements of the same request: what explain, run as root, says about the
// user, and what the installed helper does when that user runs it. Ten policies with nine requests
// each make 90 comparisons.
TEST_F(Tools, ExplainAgreesWithTheHelper)
{
    // Each policy is a function, run only after the reset in the loop below, so that no layout
    // builds on the one before it.
    const struct {
        const char *what;
        std::function<void()> policy;
    } policies[] = {
        {"nothing", [] {}},
        {"a port entry for everyone", [] { write_file(DIR + "byport/80", "", 0, 0, 0755); }},
        {"a port entry for staff", [] { write_file(DIR + "byport/80", "", 0, 5000, 0750); }},
        {"a port entry for another group", [] { write_file(DIR + "byport/80", "", 0, 6000, 0750); }},
        {"a closed byport", [] {
             // The entry itself would grant the port, but mode 0700 keeps the user from searching
             // the directory. Root is not held back by that mode, so explain agrees only if it
             // judges the directory as the user would meet it.
             write_file(DIR + "byport/80", "", 0, 0, 0755);
             chmod((DIR + "byport").c_str(), 0700);
         }},
        {"address entries", [] {
             write_file(DIR + "byaddr/127.0.0.1:80", "", 0, 0, 0755);
             write_file(DIR + "byaddr/[::1]:80", "", 0, 0, 0755);
             // This entry exists without an execute bit, which covers the case of an entry that is
             // found but does not grant.
             write_file(DIR + "byaddr/0.0.0.0:443", "", 0, 0, 0644);
         }},
        {"rules", [] { write_file(RULES, "# web\n127.0.0.0/8:80,80\n[::]/0:443,443\n0.0.0.0/0:443,443\n"); }},
        {"rules for IPv6 only", [] { write_file(RULES, "[::]/0:80,80\n"); }},
        {"a rule file that is a directory", [] { sandbox::make_dir(RULES, 0, 0, 0755); }},
        {"no permission directory", [] { sandbox::remove_path("/etc/brindlet"); }},
    };
    const char *requests[] = {"80", "127.0.0.1:80", "127.0.0.2:80", "443", "[::1]:80", "[::]:80", "[::]:443",
                              "[::ffff:127.0.0.1]:80", "2000"};
    // Picks the number out of the end of a refusal: "(status 2)" and a newline give 2. Being tied
    // to the end, it passes over such text earlier in the output.
    const std::regex status_re(R"(\(status (\d+)\)\n$)");
    for (const auto &p : policies) {
        sandbox::reset_policy();
        p.policy();
        for (const char *request : requests) {
            SCOPED_TRACE(std::string(p.what) + ", " + request);
            const auto explained = policy({"explain", "tester", request});
            std::smatch m;
            // Exit status 0 means that the port may be bound. Otherwise the helper's status is
            // taken from the text, and -1 stands for output without one; no exit status is
            // negative, so that case fails the comparison.
            const int explained_status =
                explained.status == 0 ? 0 : std::regex_search(explained.out, m, status_re) ? std::stoi(m[1]) : -1;
            const int status = helper_status(request);
            // A port that needs no privilege: the helper ends with 1, explain says none is needed.
            EXPECT_EQ(explained_status, std::string(request) == "2000" ? 0 : status) << explained.out;
        }
    }
}

// Follows --check through its three exit statuses: 0 when nothing is refused, 1 when at least one
// request is, and 2 when the request is malformed or the helper cannot be used. The steps depend
// on their order, since each removes a little more of the policy or the installation.
TEST_F(Tools, CheckAnswersForEachRequest)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    // Mode 0700 with root as its owner makes an entry that exists but that the user cannot
    // execute.
    write_file(DIR + "byport/81", "", 0, 0, 0700);
    write_file(RULES, "127.0.0.1/32:443,443\n");
    const auto user = sandbox::user();
    // One request for each way to pass: a port entry, a rule, and a port too high to need
    // privilege. The last shows that byport/80 counts for IPv6 as well.
    auto r = sandbox::run_as(user, {brindlet(), "--check", "80", "127.0.0.1:443", "8080", "[::1]:80"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:80  granted\n127.0.0.1:443  granted\n0.0.0.0:8080  needs no privilege\n"
                     "[::1]:80  granted\n");
    EXPECT_EQ(r.status, 0);
    // One grant among three refusals still ends with 1, and the answers keep the order of the
    // arguments.
    r = sandbox::run_as(user, {brindlet(), "--check", "80", "81", "0.0.0.0:443", "22"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:80  granted\n"
                     "0.0.0.0:81  refused: a port or address entry exists but is not executable for you\n"
                     "0.0.0.0:443  refused: no rule in your rule file covers it\n"
                     "0.0.0.0:22  refused: no rule in your rule file covers it\n");
    EXPECT_EQ(r.status, 1);
    // Without the file the reason changes from no matching rule to no rule file.
    sandbox::remove_path(RULES);
    r = sandbox::run_as(user, {brindlet(), "--check", "22"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:22  refused: no rule file for you\n");
    sandbox::remove_path("/etc/brindlet");
    r = sandbox::run_as(user, {brindlet(), "--check", "22"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:22  refused: the permission directory /etc/brindlet is missing or cannot be "
                     "entered (No such file or directory)\n");

    // In turn: not a number, a port above 65535, an address of three parts, and a bracketed
    // address with no colon before the port.
    for (const char *bad : {"x", "70000", "1.2.3:80", "[::1]80"}) {
        r = sandbox::run_as(user, {brindlet(), "--check", bad}, ENV);
        EXPECT_EQ(r.status, 2) << bad;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the program's name.
        EXPECT_EQ(r.err.rfind("brindlet: ", 0), 0u) << r.err;
    }
    // A helper that is not set-user-ID root is named, with the fix.
    chmod((sandbox::prefix() + "/lib/vavudazuvar/helper").c_str(), 0755);
    r = sandbox::run_as(user, {brindlet(), "--check", "80"}, ENV);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not set-user-ID root: as root, run chown root:root"), std::string::npos) << r.err;
    sandbox::remove_path(sandbox::prefix() + "/lib/vavudazuvar/helper");
    r = sandbox::run_as(user, {brindlet(), "--check", "80"}, ENV);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is missing"), std::string::npos) << r.err;
}

TEST_F(Tools, ExplainNamesTheStageThatDecided)
{
    write_file(RULES, "# web\n127.0.0.0/8:80,80\n");
    auto r = policy({"explain", "tester", "127.0.0.1:80"});
    EXPECT_EQ(r.status, 0);
    // The whole text is compared, which fixes the order of the stages: port entry, address entry,
    // then rule file.
    EXPECT_EQ(r.out, "tester (uid 4242; groups 4242 tester, 5000 staff) binding 127.0.0.1:80:\n"
                     "  1. byport/80: no such entry\n"
                     "  2. byaddr/127.0.0.1:80: no such entry\n"
                     "  3. byuid/4242 line 2: '127.0.0.0/8:80,80' covers 127.0.0.1:80: granted\n"
                     "granted\n");
    // The user may also be given by number. An IPv4 rule does not cover the IPv6 wildcard, so this
    // is refused; the tool ends with 1, while the 2 in its text is the helper's status.
    r = policy({"explain", "4242", "[::]:80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("byuid/4242: no line covers [::]:80: refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused: no rule in your rule file covers it (status 2)"), std::string::npos);
    // An unknown user and a missing request end with 2, apart from the 1 of a refusal.
    EXPECT_EQ(policy({"explain", "nosuchuser", "80"}).status, 2);
    EXPECT_EQ(policy({"explain", "tester"}).status, 2);
}

// Lays out many faults at once and looks for a finding on each, then checks that sound entries go
// unmentioned and that a freshly reset policy gives no output.
TEST_F(Tools, LintFindsWhatMakesPolicyMisbehave)
{
    write_file(DIR + "byport/080", "", 0, 0, 0755);
    write_file(DIR + "byport/http", "", 0, 0, 0755);
    write_file(DIR + "byport/8080", "", 0, 0, 0755);
    // No execute bit is set here, so the entry is reported; byport/82 below is executable by its
    // owner and group and must not be.
    write_file(DIR + "byport/81", "", 0, 0, 0644);
    write_file(DIR + "byport/82", "", 0, 0, 0750);
    write_file(DIR + "byaddr/127.0.0.01:80", "", 0, 0, 0755);
    write_file(DIR + "byaddr/127.0.0.1", "", 0, 0, 0755);
    write_file(DIR + "byaddr/[0::1]:80", "", 0, 0, 0755);
    write_file(DIR + "byaddr/[::ffff:127.0.0.1]:80", "", 0, 0, 0755);
    write_file(DIR + "byaddr/::1:80", "", 0, 0, 0755);
    write_file(DIR + "byaddr/[::1]:80", "", 0, 0, 0755);
    write_file(DIR + "byuid/tester", "0.0.0.0/0:1,1023\n");
    write_file(DIR + "byuid/0042", "0.0.0.0/0:1,1023\n");
    write_file(RULES,
               "# fine\n127.0.0.0/8:80,80\n127 .0.0.1/32:80,80\n10.1.2.3/8:80,80\n10.0.0.0/8:90,80\n" +
                   std::string(100, ' ') + "\n10.0.0.0/8:80,80 # x\n",
               0, 0, 0664);
    write_file(DIR + "byuid/4243", "0.0.0.0/0:1,1023\n", 4243, 0, 0644);
    sandbox::remove_path(DIR + "byaddr/../byaddr/nothing");
    chmod(DIR.c_str(), 0777);

    const auto r = policy({"lint"});
    EXPECT_EQ(r.status, 1);
    const std::string d = "/etc/brindlet";
    // Each text is searched for anywhere in the output, so neither the order of the findings nor
    // the rest of a line matters; some entries give only the beginning of the message.
    const std::vector<std::string> expected = {
        d + ": writable by everyone",
        d + "/byport/080: never matches: the port '080' has leading zeros",
        d + "/byport/8080: never matches: port 8080 is 1024 or above",
        d + "/byport/81: no user can execute it",
        d + "/byport/http: never matches: 'http' is not a port",
        d + "/byaddr/127.0.0.01:80: never matches",
        d + "/byaddr/127.0.0.1: never matches: no port part",
        d + "/byaddr/::1:80: never matches: '::1' is not a dotted-quad IPv4 address (IPv6 addresses go in brackets)",
        d + "/byaddr/[0::1]:80: never matches: the helper writes this address as [::1]",
        d + "/byaddr/[::ffff:127.0.0.1]:80: never matches: IPv4-mapped addresses are judged by byaddr/127.0.0.1:80",
        d + "/byuid/0042: named for no valid user ID",
        d + "/byuid/4242: writable by its group",
        d + "/byuid/4242:3: not a rule: a blank before '.' at column 4",
        d + "/byuid/4242:4: the address has bits set beyond /8",
        d + "/byuid/4242:5: the first port is above the last",
        d + "/byuid/4242:6: longer than 97 characters",
        d + "/byuid/4242:7: not a rule: something follows the rule",
        d + "/byuid/4243: not owned by root",
        d + "/byuid/tester: named for no valid user ID",
    };
    for (const std::string &finding : expected)
        EXPECT_NE(r.out.find(finding), std::string::npos) << finding << "\n--- in ---\n" << r.out;
    // What is fine is not reported.
    EXPECT_EQ(r.out.find("byport/82"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("byaddr/[::1]:80"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4242:2:"), std::string::npos) << r.out;

    sandbox::reset_policy();
    EXPECT_EQ(policy({"lint"}).out, "");
    EXPECT_EQ(policy({"lint"}).status, 0);
    sandbox::remove_path(DIR + "byaddr");
    EXPECT_EQ(policy({"lint"}).out, d + "/byaddr: missing\n");
}

// Takes one rule file through creation, an addition, a repeated grant, a revocation and refused
// input, comparing its exact bytes so that a change to any unrelated line shows.
TEST_F(Tools, GrantAndRevokeEditTheRuleFileAtomically)
{
    auto r = policy({"grant", "tester", "127.0.0.1:443"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A single address is written as a /32 and a single port as a range from itself to itself.
    EXPECT_EQ(read(RULES), "127.0.0.1/32:443,443\n");
    struct stat st {};
    ASSERT_EQ(stat(RULES.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The grant works for the helper, as the user.
    const auto check = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "127.0.0.1:443"}, ENV);
    EXPECT_EQ(check.out, "127.0.0.1:443  granted\n");

    // An awkward file on purpose: a carriage return, a line that is no rule, no newline at the end
    // and a mode other than the default.
    write_file(RULES, "# keep me\r\n127.0.0.1/32:443,443\n  odd  line", 0, 0, 0600);
    r = policy({"grant", "tester", "80"});
    EXPECT_EQ(r.status, 0);
    // A port without an address adds a rule for each family. The unfinished last line first gets
    // its newline, or the new rule would run into it.
    EXPECT_EQ(read(RULES), "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n0.0.0.0/0:80,80\n[::]/0:80,80\n");
    ASSERT_EQ(stat(RULES.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // an existing file keeps its mode

    r = policy({"grant", "tester", "127.0.0.1:443"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("already granted by line 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;

    // Takes out both lines that the grant for port 80 added and leaves the others; a second
    // revocation finds nothing and ends with 1.
    r = policy({"revoke", "tester", "80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read(RULES), "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n");
    r = policy({"revoke", "tester", "80"});
    EXPECT_EQ(r.status, 1);

    // In turn: address bits beyond the prefix, a port that needs no privilege, a reversed range,
    // no port at all, and a prefix longer than the 128 bits of an IPv6 address.
    for (const char *bad : {"10.1.2.3/8:80", "2000", "90-80", "x", "[::1]/200:80"}) {
        r = policy({"grant", "tester", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.err.rfind("brindlet-policy: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(read(RULES), "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n");
    // The directory holds nothing but the rule file: no temporary file is left behind.
    EXPECT_EQ(policy({"lint"}).out, "");
}

TEST_F(Tools, ACrashDuringAWriteLeavesTheRuleFileAsItWas)
{
    const std::string before = "# before\n127.0.0.1/32:443,443\n";
    write_file(RULES, before);
    const std::string shim = sandbox::place_program(CRASH_AT_RENAME);
    // A copy, so that the preload reaches this one run and the later lint runs without it.
    auto env = ENV;
    env.push_back("LD_PRELOAD=" + shim);
    const auto r = policy({"grant", "tester", "80"}, env);
    // Shows that the run ended in the crash. A grant that failed earlier for another reason would
    // also leave the file unchanged, and the next check alone would pass.
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(read(RULES), before);
    // The temporary file that the crash left is flagged.
    EXPECT_NE(policy({"lint"}).out.find("named for no valid user ID"), std::string::npos);
}

TEST_F(Tools, ListSaysWhoMayBindWhat)
{
    // Group 5000 is staff and the mode lets others do nothing, so the entry is listed for that
    // group only.
    write_file(DIR + "byport/80", "", 0, 5000, 0750);
    write_file(DIR + "byaddr/127.0.0.1:443", "", 0, 0, 0755);
    // Only the owner may execute this one, so it is listed for user 4242, tester.
    write_file(DIR + "byaddr/[::1]:22", "", 4242, 0, 0700);
    write_file(RULES, "# web\n10.0.0.0/8:80,90\n[2001:db8::]/32:443,443\nnot a rule\n");
    const auto r = policy({"list"});
    EXPECT_EQ(r.status, 0);
    // The comment and the line that is not a rule are left out of the list, and the file's "80,90"
    // is shown as ports 80-90.
    EXPECT_EQ(r.out, "byport/80  group staff  (0750 root:staff)\n"
                     "byaddr/127.0.0.1:443  everyone  (0755 root:root)\n"
                     "byaddr/[::1]:22  user tester  (0700 tester:root)\n"
                     "byuid/4242  user tester may bind 10.0.0.0/8 ports 80-90\n"
                     "byuid/4242  user tester may bind [2001:db8::]/32 ports 443-443\n");
}

TEST_F(Tools, EveryCommandHasHelp)
{
    for (const char *command : {"lint", "explain", "list", "grant", "revoke"}) {
        const auto r = policy({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        // Each command must print its own usage line, and on standard output, since help that was
        // asked for is no error.
        EXPECT_EQ(r.out.rfind(std::string("usage: brindlet-policy ") + command, 0), 0u) << r.out;
    }
    // An unknown command and no command at all both end with 2.
    EXPECT_EQ(policy({"frobnicate"}).status, 2);
    EXPECT_EQ(policy({}).status, 2);
}

}  // namespace
