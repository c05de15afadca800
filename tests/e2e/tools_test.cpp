// brindlet --check and brindlet-policy, installed, against policies built in the sandbox.
#include "helper_status.h"
#include "judgements.h"
#include "kernel_grants.h"
#include "protocol.h"
#include "requests.h"
#include "rule_words.h"
#include "sandbox.h"
#include "test_base.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using sandbox::write_file;
const std::string DIR = sandbox::permission_dir() + "/";
const std::string RULES = DIR + "byuid/4242";
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }
std::string policy_tool() { return sandbox::prefix() + "/sbin/brindlet-policy"; }

std::string read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Tools : public SandboxTest<> {
protected:
    sandbox::Result policy(const std::vector<std::string> &args, const std::vector<std::string> &env = ENV)
    {
        return sandbox::run_as(sandbox::ROOT, sandbox::command_line(policy_tool(), args), env);
    }
};

// The installed helper's own status for the request, run as the user on /dev/null; 0 for a
// grant, which shows there as ENOTSOCK.
int helper_status(const std::string &text)
{
    const sandbox::Identity user = sandbox::user({sandbox::USER_GROUP, sandbox::STAFF_GROUP});
    const int status = sandbox::run_as(user, sandbox::helper_command(text)).status;
    return status == ENOTSOCK ? STATUS_GRANTED : status;
}

TEST_F(Tools, ExplainAgreesWithTheHelper)
{
    const struct {
        const char *what;
        std::function<void()> policy;
    } policies[] = {
        {"nothing", [] {}},
        {"a port entry for everyone", [] { write_file(DIR + "byport/80", "", 0, 0, 0755); }},
        {"a port entry for staff", [] { write_file(DIR + "byport/80", "", 0, 5000, 0750); }},
        {"a port entry for another group", [] { write_file(DIR + "byport/80", "", 0, 6000, 0750); }},
        {"a closed byport",
         [] {
             write_file(DIR + "byport/80", "", 0, 0, 0755);
             chmod((DIR + "byport").c_str(), 0700);
         }},
        {"address entries",
         [] {
             write_file(DIR + "byaddr/127.0.0.1:80", "", 0, 0, 0755);
             write_file(DIR + "byaddr/[::1]:80", "", 0, 0, 0755);
             write_file(DIR + "byaddr/0.0.0.0:443", "", 0, 0, 0644);
         }},
        {"rules", [] { write_file(RULES, "# web\n127.0.0.0/8:80,80\n[::]/0:443,443\n0.0.0.0/0:443,443\n"); }},
        {"rules for IPv6 only", [] { write_file(RULES, "[::]/0:80,80\n"); }},
        {"a rule file that is a directory", [] { sandbox::make_dir(RULES, 0, 0, 0755); }},
        {"no permission directory", [] { sandbox::remove_path(sandbox::permission_dir()); }},
    };
    const char *requests[] = {"80",      "127.0.0.1:80", "127.0.0.2:80",          "443", "[::1]:80",
                              "[::]:80", "[::]:443",     "[::ffff:127.0.0.1]:80", "2000"};
    const std::regex status_re(R"(\(status (\d+)\)\n$)");
    for (const auto &p : policies) {
        sandbox::reset_policy();
        p.policy();
        for (const char *request : requests) {
            SCOPED_TRACE(std::string(p.what) + ", " + request);
            const auto explained = policy({"explain", "tester", request});
            std::smatch m;
            const int explained_status = explained.status == 0                            ? 0
                                         : std::regex_search(explained.out, m, status_re) ? std::stoi(m[1])
                                                                                          : -1;
            const int status = helper_status(request);
            // A port that needs no privilege: the helper ends with 1, explain says none is needed.
            EXPECT_EQ(explained_status, std::string(request) == "2000" ? 0 : status) << explained.out;
        }
    }
}

TEST_F(Tools, CheckAnswersForEachRequest)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    write_file(DIR + "byport/81", "", 0, 0, 0700);
    write_file(RULES, "127.0.0.1/32:443,443\n");
    const auto user = sandbox::user();
    auto r = sandbox::run_as(user, {brindlet(), "--check", "80", "127.0.0.1:443", "8080", "[::1]:80"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:80  granted\n127.0.0.1:443  granted\n0.0.0.0:8080  needs no privilege\n"
                     "[::1]:80  granted\n");
    EXPECT_EQ(r.status, 0);
    // A request that cannot be read is named in its turn; the others are answered all the same.
    r = sandbox::run_as(user, {brindlet(), "--check", "127.0.0.1:443", "nosuchhost:80", "22", "x"}, ENV);
    EXPECT_EQ(r.out, "127.0.0.1:443  granted\n0.0.0.0:22  refused: no rule in your rule file covers it\n");
    EXPECT_EQ(r.err, "brindlet: 'nosuchhost' is no address, and /etc/hosts has no such name (names are looked up "
                     "there alone)\n"
                     "brindlet: not a port (0 to 65535): 'x'\n"
                     "Try 'brindlet --help' for more information.\n");
    EXPECT_EQ(r.status, 2);
    r = sandbox::run_as(user, {brindlet(), "--check", "80", "81", "0.0.0.0:443", "22"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:80  granted\n"
                     "0.0.0.0:81  refused: a port or address entry exists but is not executable for you\n"
                     "0.0.0.0:443  refused: no rule in your rule file covers it\n"
                     "0.0.0.0:22  refused: no rule in your rule file covers it\n");
    EXPECT_EQ(r.status, 1);
    sandbox::remove_path(RULES);
    r = sandbox::run_as(user, {brindlet(), "--check", "22"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:22  refused: no rule file for you\n");
    sandbox::remove_path(sandbox::permission_dir());
    r = sandbox::run_as(user, {brindlet(), "--check", "22"}, ENV);
    EXPECT_EQ(r.out, "0.0.0.0:22  refused: the permission directory is missing\n");
    // A directory that is there but cannot be entered is named, as explain names it.
    write_file(sandbox::permission_dir(), "", 0, 0, 0755);
    r = sandbox::run_as(user, {brindlet(), "--check", "22"}, ENV);
    const std::string unenterable = "the permission directory " + sandbox::permission_dir() +
                                    " cannot be entered: " + strerror(ENOTDIR);
    EXPECT_EQ(r.out, "0.0.0.0:22  refused: " + unenterable + "\n");
    EXPECT_NE(policy({"explain", "tester", "22"}).out.find("  1. " + unenterable + "\n"), std::string::npos);
    sandbox::remove_path(sandbox::permission_dir());

    for (const char *bad : {"x", "70000", "1.2.3:80", "[::1]80"}) {
        r = sandbox::run_as(user, {brindlet(), "--check", bad}, ENV);
        EXPECT_EQ(r.status, 2) << bad;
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
    EXPECT_EQ(r.out, "tester (uid 4242; groups 4242 tester, 5000 staff) binding 127.0.0.1:80:\n"
                     "  1. byport/80: no such entry\n"
                     "  2. byaddr/127.0.0.1:80: no such entry\n"
                     "  3. byuid/4242 line 2: '127.0.0.0/8:80,80' covers 127.0.0.1:80: granted\n"
                     "granted\n");
    r = policy({"explain", "4242", "[::]:80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("byuid/4242: no line covers [::]:80: refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused: no rule in this user's rule file covers it (status 2)"), std::string::npos);
    EXPECT_EQ(policy({"explain", "nosuchuser", "80"}).status, 2);
    EXPECT_EQ(policy({"explain", "tester"}).status, 2);
    // Status 2 is also a permission directory that is missing: the stage tells which.
    sandbox::remove_path(sandbox::permission_dir());
    r = policy({"explain", "tester", "80"});
    EXPECT_NE(r.out.find("\nrefused: the permission directory is missing (status 2)\n"), std::string::npos) << r.out;
}

TEST_F(Tools, LintFindsWhatMakesPolicyMisbehave)
{
    write_file(DIR + "byport/080", "", 0, 0, 0755);
    write_file(DIR + "byport/http", "", 0, 0, 0755);
    write_file(DIR + "byport/8080", "", 0, 0, 0755);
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
    const std::string d = sandbox::permission_dir();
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
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    write_file(RULES, "127.0.0.0/8:80,80\n");
    EXPECT_EQ(policy({"lint"}).out, d + ": 1 entry, 1 rule file, no problems\n");
    EXPECT_EQ(policy({"lint"}).status, 0);
    sandbox::remove_path(DIR + "byaddr");
    EXPECT_EQ(policy({"lint"}).out, d + "/byaddr: missing\n");
}

TEST_F(Tools, GrantAndRevokeEditTheRuleFileAtomically)
{
    auto r = policy({"grant", "tester", "127.0.0.1:443"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(RULES), "127.0.0.1/32:443,443\n");
    struct stat st {};
    ASSERT_EQ(stat(RULES.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The grant works for the helper, as the user.
    const auto check = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "127.0.0.1:443"}, ENV);
    EXPECT_EQ(check.out, "127.0.0.1:443  granted\n");

    write_file(RULES, "# keep me\r\n127.0.0.1/32:443,443\n  odd  line", 0, 0, 0600);
    r = policy({"grant", "tester", "80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read(RULES), "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n0.0.0.0/0:80,80\n[::]/0:80,80\n");
    ASSERT_EQ(stat(RULES.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // an existing file keeps its mode

    // ... but never a set-user-ID, set-group-ID or sticky bit, and never another owner.
    write_file(RULES, "# odd bits\n", 0, 0, 07640);
    EXPECT_EQ(policy({"grant", "tester", "22"}).status, 0);
    ASSERT_EQ(stat(RULES.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    write_file(RULES, "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n0.0.0.0/0:80,80\n[::]/0:80,80\n", 0, 0, 0600);

    r = policy({"grant", "tester", "127.0.0.1:443"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("already granted by line 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;

    r = policy({"revoke", "tester", "80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read(RULES), "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n");
    // Revoked already: so it is, and nothing changes.
    r = policy({"revoke", "tester", "80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("nothing changed"), std::string::npos) << r.out;

    // Words that make no rule are bad usage; a rule that never grants would not take effect.
    const struct {
        const char *words;
        int status;
    } bad[] = {{"x", 2}, {"[::1]/200:80", 2}, {"10.1.2.3/8:80", 1}, {"2000", 1}, {"90-80", 1}};
    for (const auto &b : bad) {
        r = policy({"grant", "tester", b.words});
        EXPECT_EQ(r.status, b.status) << b.words;
        EXPECT_EQ(r.err.rfind("brindlet-policy: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(read(RULES), "# keep me\r\n127.0.0.1/32:443,443\n  odd  line\n");
    // The directory holds nothing but the rule file: no temporary file is left behind.
    EXPECT_EQ(policy({"lint"}).out, sandbox::permission_dir() + ": 0 entries, 1 rule file, no problems\n");
}

TEST_F(Tools, ACrashDuringAWriteLeavesTheRuleFileAsItWas)
{
    const std::string before = "# before\n127.0.0.1/32:443,443\n";
    write_file(RULES, before);
    const std::string shim = sandbox::place_program(CRASH_AT_RENAME);
    auto env = ENV;
    env.push_back("LD_PRELOAD=" + shim);
    const auto r = policy({"grant", "tester", "80"}, env);
    EXPECT_EQ(r.status, 9);
    // What is renamed into place was synced after its last change, owner and mode included.
    EXPECT_EQ(r.err, "synced\n");
    EXPECT_EQ(read(RULES), before);
    // The temporary file that the crash left is flagged.
    EXPECT_NE(policy({"lint"}).out.find("named for no valid user ID"), std::string::npos);
    // The crashed edit held the edit lock; the next edit does not wait for it.
    const auto next = sandbox::run_as(sandbox::ROOT, {"/usr/bin/timeout", "10", policy_tool(), "grant", "tester", "80"},
                                      ENV);
    EXPECT_EQ(next.status, 0) << next.err;
}

// Some devices act when they are opened (a watchdog, a tape drive): a rule file that is a
// device, or a link to one, is refused by what it is and never opened, by the helpers as by the
// tools. The kernel reports every open of the node to an inotify watch on it.
TEST_F(Tools, ARuleFileThatIsADeviceIsNeverOpened)
{
    const std::string device = "/tmp/device";
    const struct {
        const char *what;
        std::function<void()> plant;
    } plants[] = {
        {"a device", [&] { ASSERT_EQ(mknod(RULES.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); }},
        {"a link to a device",
         [&] {
             ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
             ASSERT_EQ(symlink(device.c_str(), RULES.c_str()), 0);
         }},
    };
    const sandbox::Identity user = sandbox::user({sandbox::USER_GROUP, sandbox::STAFF_GROUP});
    const struct {
        const char *what;
        sandbox::Identity who;
        std::vector<std::string> argv;
        int status;       // -1: any
        const char *err;  // nullptr: any
    } runs[] = {
        {"helper", user, sandbox::helper_command("127.0.0.1:80"), STATUS_RULE_FILE_NOT_REGULAR,
         "vavudazuvar's helper: read per-uid file: Invalid argument\n"},
        {"helper6", user, sandbox::helper_command("[::1]:80"), STATUS_RULE_FILE_NOT_REGULAR,
         "vavudazuvar's helper: read per-uid file: Invalid argument\n"},
        {"--check", user, {brindlet(), "--check", "80"}, -1, nullptr},
        {"explain", sandbox::ROOT, {policy_tool(), "explain", "tester", "80"}, 1, nullptr},
        {"list", sandbox::ROOT, {policy_tool(), "list"}, 1, nullptr},
        {"lint", sandbox::ROOT, {policy_tool(), "lint"}, 1, nullptr},
        {"grant", sandbox::ROOT, {policy_tool(), "grant", "tester", "80"}, 1, nullptr},
    };
    for (const auto &p : plants) {
        for (const auto &run : runs) {
            SCOPED_TRACE(std::string(p.what) + ", " + run.what);
            sandbox::reset_policy();
            sandbox::remove_path(device);
            p.plant();
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, RULES.c_str(), IN_OPEN), 0);
            const auto r = sandbox::run_as(run.who, run.argv, ENV);
            char events[4096];
            EXPECT_LT(::read(watch, events, sizeof events), 0) << "opened";
            close(watch);
            if (run.status >= 0) {
                EXPECT_EQ(r.status, run.status) << r.out << r.err;
            }
            if (run.err != nullptr) {
                EXPECT_EQ(r.err, run.err);
            }
        }
    }
}

// Edits that run at once, by root in several terminals or from a script, each land: what a
// command reports as done is in the file afterwards, and a revoked rule stays revoked.
TEST_F(Tools, ConcurrentEditsAllLand)
{
    // Rounds of four grants at once, then a grant beside a revoke; the script names each edit
    // that said it was done and is not in the file.
    const std::string script = "umask 022; p='" + policy_tool() + "'; r='" + RULES + "'\n" + R"(
edit() { "$p" "$@" > /dev/null 2>&1 || echo "failed: $*"; }
for round in $(seq 1 60); do
    rm -f "$r"
    for i in 1 2 3 4; do edit grant tester 127.0.0.1:8$i & done
    wait
    for i in 1 2 3 4; do grep -qx "127.0.0.1/32:8$i,8$i" "$r" || echo "round $round: the grant of 8$i is lost"; done
    printf '127.0.0.1/32:80,80\n' > "$r"
    edit grant tester 127.0.0.1:81 &
    edit revoke tester 127.0.0.1:80 &
    wait
    grep -qx '127.0.0.1/32:80,80' "$r" && echo "round $round: the revoked rule is back"
    grep -qx '127.0.0.1/32:81,81' "$r" || echo "round $round: the grant of 81 is lost"
done
exit 0
)";
    const auto r = sandbox::run_as(sandbox::ROOT, {"/bin/sh", "-c", script}, ENV);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The lock that serialises edits is a file that only root can open, so no user can hold it
// and stall root's edits; one that others could open is refused, and lint names it.
TEST_F(Tools, TheEditLockIsRootsAlone)
{
    const std::string lock = DIR + ".edit-lock";
    ASSERT_EQ(policy({"grant", "tester", "80"}).status, 0);
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string rules = "0.0.0.0/0:80,80\n[::]/0:80,80\n";
    const struct {
        const char *what;
        std::function<void()> plant;
        const char *said;
    } cases[] = {
        {"readable by everyone", [&] { write_file(lock, "", 0, 0, 0644); }, "is open to others than root"},
        {"the user's", [&] { write_file(lock, "", sandbox::USER_ID, 0, 0600); }, "is not owned by root"},
        {"a second name",
         [&] {
             write_file(DIR + "other-name", "", 0, 0, 0600);
             ASSERT_EQ(link((DIR + "other-name").c_str(), lock.c_str()), 0);
         },
         "is a file with more than one name"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "is not a plain file"},
        {"a link", [&] { ASSERT_EQ(symlink("/tmp/lock", lock.c_str()), 0); }, "cannot open the edit lock"},
    };
    for (const auto &c : cases) {
        for (const char *command : {"grant", "revoke"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            sandbox::reset_policy();
            sandbox::remove_path("/tmp/lock");
            write_file(RULES, rules);
            c.plant();
            const auto r = sandbox::run_as(sandbox::ROOT,
                                           {"/usr/bin/timeout", "10", policy_tool(), command, "tester", "80"}, ENV);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(read(RULES), rules);
        }
        EXPECT_NE(policy({"lint"}).out.find(lock + ": "), std::string::npos) << c.what;
    }
}

// Once grant or revoke says it is done, a crash cannot bring the old rule file back: the
// directory that the rename or removal changed is synced before the command ends.
TEST_F(Tools, AnEditIsOnDiskBeforeItIsReported)
{
    const std::string shim = sandbox::place_program(CRASH_AT_RENAME);
    auto env = ENV;
    env.push_back("LD_PRELOAD=" + shim);
    env.push_back("CRASH_AT_RENAME=after");
    const struct {
        std::vector<std::string> edit;
        const char *rules;  // the rule file afterwards; nullptr: removed
    } steps[] = {
        {{"grant", "tester", "80"}, "0.0.0.0/0:80,80\n[::]/0:80,80\n"},  // a new file
        {{"grant", "tester", "127.0.0.1:22"}, "0.0.0.0/0:80,80\n[::]/0:80,80\n127.0.0.1/32:22,22\n"},
        {{"revoke", "tester", "80"}, "127.0.0.1/32:22,22\n"},
        {{"revoke", "tester", "127.0.0.1:22"}, nullptr},  // the file goes
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.edit[0] + " " + step.edit[2]);
        const auto r = policy(step.edit, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "directory synced\n");
        if (step.rules != nullptr) {
            EXPECT_EQ(read(RULES), step.rules);
        } else {
            EXPECT_NE(access(RULES.c_str(), F_OK), 0);
        }
    }
}

// brindlet --check names the half of [::] that is missing, and how to grant both.
TEST_F(Tools, CheckSaysWhichHalfOfTheWildcardIsMissing)
{
    const std::string both = "; as root, 'brindlet-policy grant tester 444' grants both\n";
    const struct {
        const char *grant;  // through brindlet-policy, as root
        mode_t mode;        // of the rule file afterwards
        std::string said;
    } cases[] = {
        {"[::]/0:444", 0644,
         "[::]:444  refused: only the IPv6 half is granted; binding [::] takes 0.0.0.0:444 too, and that is refused "
         "(no rule in your rule file covers it)" +
             both},
        {"0.0.0.0/0:444", 0644,
         "[::]:444  refused: only the IPv4 half (0.0.0.0:444) is granted; binding [::] needs the IPv6 half too, and "
         "that is refused (no rule in your rule file covers it)" +
             both},
        // A rule file the user cannot read tells nothing about the IPv6 half.
        {"[::]/0:444", 0600, "[::]:444  refused: no rule in your rule file covers it\n"},
        {"444", 0644, "[::]:444  granted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.grant);
        sandbox::reset_policy();
        ASSERT_EQ(policy({"grant", "tester", c.grant}).status, 0);
        ASSERT_EQ(chmod(RULES.c_str(), c.mode), 0);
        const auto r = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "[::]:444"}, ENV);
        EXPECT_EQ(r.out, c.said);
    }
}

TEST_F(Tools, CheckOfTheWildcardNamesABrokenIPv4Helper)
{
    // helper6 answers for [::]; its refusal is explained by asking the IPv4 helper about the
    // other half, which here cannot be asked.
    const std::string helper = sandbox::helper_path();
    const std::string refused = "[::]:444  refused: no rule in your rule file covers it; whether the IPv4 half "
                                "(0.0.0.0:444) is granted cannot be told: the helper " +
                                helper;
    const struct {
        const char *what;
        std::function<void()> breaks;
        std::string said;
    } cases[] = {
        {"missing", [&] { sandbox::remove_path(helper); },
         refused + " is missing (No such file or directory): install vavudazuvar as root\n"},
        {"without its privilege", [&] { chmod(helper.c_str(), 0755); },
         refused + " is not set-user-ID root: as root, run chown root:root " + helper + " && chmod 4755 " + helper +
             "\n"},
        {"not a program", [&] { write_file(helper, "not a program\n", 0, 0, 04755); }, refused + " could not run\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::restore_installed_programs();
        write_file(RULES, "[::]/0:444,444\n");
        c.breaks();
        const auto r = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "[::]:444"}, ENV);
        EXPECT_EQ(r.out, c.said);
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Tools, PortZeroNeedsNoPrivilege)
{
    const auto check = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "0", "[::1]:0"}, ENV);
    EXPECT_EQ(check.out, "0.0.0.0:0  needs no privilege: port 0 lets the kernel choose a free port\n"
                         "[::1]:0  needs no privilege: port 0 lets the kernel choose a free port\n");
    EXPECT_EQ(check.status, 0);
    const auto grant = policy({"grant", "tester", "0"});
    EXPECT_EQ(grant.status, 1);
    EXPECT_EQ(grant.err, "brindlet-policy: grant 0: port 0 needs no privilege: it lets the kernel choose a free port, "
                         "the rule never matters: not changed\n");
    const auto explained = policy({"explain", "tester", "0"});
    EXPECT_EQ(explained.status, 0);
    EXPECT_NE(explained.out.find("port 0 needs no privilege: binding it lets the kernel choose a free port"),
              std::string::npos)
        << explained.out;
}

TEST_F(Tools, UsageErrorsGiveTheReasonAndWhereToReadMore)
{
    const struct {
        std::vector<std::string> argv;  // after the program, which is brindlet unless argv[0] is "policy"
        std::string said;
    } cases[] = {
        {{"--check", "99999"}, "brindlet: not a port (0 to 65535): '99999'\n"},
        {{"--check", "127.0.0.1:99999"}, "brindlet: not a port (0 to 65535): '99999' in '127.0.0.1:99999'\n"},
        {{"--frobnicate"}, "brindlet: unknown option '--frobnicate'\n"},
        {{}, "brindlet: no PROGRAM to run\n"},
        {{"policy", "frobnicate"}, "brindlet-policy: unknown command 'frobnicate'\n"},
        {{"policy"}, "brindlet-policy: no command given\n"},
        {{"policy", "grant", "tester"}, "brindlet-policy: grant needs USER and [ADDRESS[/LEN]:]PORT[-LAST]\n"},
        {{"policy", "explain", "tester", "80x"}, "brindlet-policy: not a port (0 to 65535): '80x'\n"},
    };
    for (const auto &c : cases) {
        const bool tool = !c.argv.empty() && c.argv[0] == "policy";
        std::vector<std::string> argv = {tool ? policy_tool() : brindlet()};
        argv.insert(argv.end(), c.argv.begin() + (tool ? 1 : 0), c.argv.end());
        const auto r = sandbox::run_as(tool ? sandbox::ROOT : sandbox::user(), argv, ENV);
        EXPECT_EQ(r.status, 2) << c.said;
        EXPECT_EQ(r.err,
                  c.said + "Try '" + (tool ? "brindlet-policy" : "brindlet") + " --help' for more information.\n");
        EXPECT_EQ(r.out, "");
    }
}

// Names come from /etc/hosts, each of their addresses judged by itself.
TEST_F(Tools, NamesInTheHostsFileStandForEachOfTheirAddresses)
{
    write_file("/etc/hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n192.0.2.7 shop\n");
    write_file(RULES, "127.0.0.1/32:80,80\n");
    auto r = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "localhost:80"}, ENV);
    EXPECT_EQ(r.out, "127.0.0.1:80  granted\n[::1]:80  refused: no rule in your rule file covers it\n");
    EXPECT_EQ(r.status, 1);

    r = policy({"explain", "tester", "localhost:80"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("binding 127.0.0.1:80:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("binding [::1]:80:\n"), std::string::npos) << r.out;

    r = policy({"grant", "tester", "localhost:22"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = policy({"grant", "tester", "shop:443"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read(RULES), "127.0.0.1/32:80,80\n127.0.0.1/32:22,22\n[::1]/128:22,22\n192.0.2.7/32:443,443\n");
    r = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "SHOP:443", "localhost:22"}, ENV);
    EXPECT_EQ(r.out, "192.0.2.7:443  granted\n127.0.0.1:22  granted\n[::1]:22  granted\n");

    r = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "nowhere:80"}, ENV);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("brindlet: 'nowhere' is no address, and /etc/hosts has no such name", 0), 0u) << r.err;
    EXPECT_EQ(policy({"grant", "tester", "shop/24:80"}).status, 2);
}

// Whatever words grant, the same words revoke, and what they grant the helper grants: the full
// prefix length written out, and the top of the privileged range alone or starting a range.
TEST_F(Tools, RevokeTakesTheWordsThatGranted)
{
    const struct {
        const char *words;
        const char *lines;    // the rule file after the grant
        const char *request;  // one that the grant lets the user bind
    } cases[] = {
        {"10.0.0.1/32:80", "10.0.0.1/32:80,80\n", "10.0.0.1:80"},
        {"[::1]/128:80", "[::1]/128:80,80\n", "[::1]:80"},
        {"1023", "0.0.0.0/0:1023,1023\n[::]/0:1023,1023\n", "1023"},
        {"1023-2000", "0.0.0.0/0:1023,2000\n[::]/0:1023,2000\n", "[::1]:1023"},
        {"127.0.0.0/8:1000-1023", "127.0.0.0/8:1000,1023\n", "127.0.0.1:1023"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        sandbox::reset_policy();
        auto r = policy({"grant", "tester", c.words});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read(RULES), c.lines);
        EXPECT_EQ(helper_status(c.request), STATUS_GRANTED);
        r = policy({"revoke", "tester", c.words});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("removed the file"), std::string::npos) << r.out;
        EXPECT_NE(helper_status(c.request), STATUS_GRANTED);
    }
}

TEST_F(Tools, RevokingTheLastRuleRemovesAnEmptyFile)
{
    ASSERT_EQ(policy({"grant", "tester", "80"}).status, 0);
    auto r = policy({"revoke", "tester", "80"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("removed the file, which held nothing else"), std::string::npos) << r.out;
    struct stat st {};
    EXPECT_NE(lstat(RULES.c_str(), &st), 0);

    write_file(RULES, "# for the web server\n0.0.0.0/0:80,80\n");
    EXPECT_EQ(policy({"revoke", "tester", "0.0.0.0/0:80"}).status, 0);
    EXPECT_EQ(read(RULES), "# for the web server\n");
}

// With no request, --check lists what the port and address entries grant the user.
TEST_F(Tools, CheckWithoutRequestsListsTheEntriesThatGrant)
{
    write_file(DIR + "byport/80", "", 0, 0, 0755);
    write_file(DIR + "byport/81", "", 0, 0, 0700);
    write_file(DIR + "byport/82", "", 0, sandbox::STAFF_GROUP, 0750);
    write_file(DIR + "byport/083", "", 0, 0, 0755);   // never asked for
    write_file(DIR + "byport/8080", "", 0, 0, 0755);  // needs no entry
    write_file(DIR + "byaddr/127.0.0.1:443", "", 0, 0, 0755);
    write_file(DIR + "byaddr/[::1]:22", "", 0, sandbox::STAFF_GROUP, 0750);
    write_file(RULES, "0.0.0.0/0:1,1023\n", 0, 0, 0600);
    const std::string unreadable = "Your rule file, " + RULES +
                                   ", cannot be read by you (Permission denied): it is "
                                   "judged for each request; ask with brindlet --check [ADDRESS:]PORT.\n";

    auto r = sandbox::run_as(sandbox::user({sandbox::USER_GROUP, sandbox::STAFF_GROUP}), {brindlet(), "--check"}, ENV);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "The port and address entries in " + sandbox::permission_dir() +
                         " grant you:\n"
                         "  port 80 on every address (byport/80)\n"
                         "  port 82 on every address (byport/82)\n"
                         "  127.0.0.1:443 (byaddr/127.0.0.1:443)\n"
                         "  [::1]:22 (byaddr/[::1]:22)\n"
                         "These refuse you, whatever your rule file says:\n"
                         "  port 81 on every address (byport/81: not executable for you)\n" +
                         unreadable);

    sandbox::reset_policy();
    r = sandbox::run_as(sandbox::user(), {brindlet(), "--check"}, ENV);
    EXPECT_EQ(r.out, "No port or address entry in " + sandbox::permission_dir() + " grants you anything.\n" +
                         "You have no rule file (" + RULES + ").\n");
}

// With no request, --check also shows the lines of the user's own rule file that grant
// something, as the helper reads them, when she may read it.
TEST_F(Tools, CheckWithoutRequestsListsTheRuleLinesThatGrant)
{
    const std::string none = "No port or address entry in " + sandbox::permission_dir() + " grants you anything.\n";
    const struct {
        const char *what;
        std::function<void()> rules;
        std::string shown;  // after the entries
    } cases[] = {
        {"rules that grant, among some that do not",
         [] {
             write_file(RULES, "# web\n127.0.0.0/8:80,80\n0.0.0.0/0:8080,8080\n[::]/0:443,450\n10.0.0.1/8:22,22\n"
                               "0.0.0.0/0:1024,1023\n127.0.0.1/32:0,0\n");
         },
         "Your rule file, " + RULES +
             ", grants you:\n  127.0.0.0/8 port 80 (byuid/4242 line 2)\n"
             "  [::]/0 ports 443-450 (byuid/4242 line 4)\n"},
        // The helper judges 98 characters at a time: the rule after a long comment is a piece of its own.
        {"a rule in the second piece of a long line",
         [] { write_file(RULES, std::string(98, '#') + "0.0.0.0/0:80,80\n"); },
         "Your rule file, " + RULES + ", grants you:\n  0.0.0.0/0 port 80 (byuid/4242 line 1)\n"},
        {"only unprivileged ports", [] { write_file(RULES, "0.0.0.0/0:2000,3000\n"); },
         "Your rule file, " + RULES + ", grants you nothing.\n"},
        {"a rule file the user may not read", [] { write_file(RULES, "0.0.0.0/0:80,80\n", 0, 0, 0600); },
         "Your rule file, " + RULES +
             ", cannot be read by you (Permission denied): it is judged for each request; "
             "ask with brindlet --check [ADDRESS:]PORT.\n"},
        {"a directory", [] { sandbox::make_dir(RULES, 0, 0, 0755); },
         "Your rule file, " + RULES +
             ", grants you nothing: your rule file is a directory, which the helper does "
             "not read.\n"},
        {"a FIFO", [] { ASSERT_EQ(mkfifo(RULES.c_str(), 0644), 0); },
         "Your rule file, " + RULES +
             ", grants you nothing: your rule file is not a regular file, which the "
             "helper does not read.\n"},
        {"none", [] {}, "You have no rule file (" + RULES + ").\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::reset_policy();
        c.rules();
        const auto r = sandbox::run_as(sandbox::user(), {brindlet(), "--check"}, ENV);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, none + c.shown);
    }
}

// The helper reads a rule file in pieces of at most 98 characters and judges each as a line;
// every tool must take a long line exactly as it does.
TEST_F(Tools, LongLinesAreJudgedAsTheHelperJudgesThem)
{
    const struct {
        std::string content;
        bool granted;  // what the helper does with 0.0.0.0:80
    } policies[] = {
        {std::string(90, ' ') + "0.0.0.0/0:80,80\n", false},  // the rule is cut in two
        {std::string(98, '#') + "0.0.0.0/0:80,80\n", true},   // the second piece is the rule
        {std::string(98, ' ') + "0.0.0.0/0:80,80\n", true},
        {"# web\n" + std::string(97, '#') + "\n0.0.0.0/0:80,80\n", true},
    };
    for (const auto &p : policies) {
        SCOPED_TRACE(p.content);
        sandbox::reset_policy();
        write_file(RULES, p.content);
        ASSERT_EQ(helper_status("80"), p.granted ? 0 : STATUS_NOT_COVERED);

        EXPECT_EQ(policy({"explain", "tester", "80"}).status, p.granted ? 0 : 1);
        const auto check = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "80"}, ENV);
        EXPECT_EQ(check.out.rfind(p.granted ? "0.0.0.0:80  granted\n" : "0.0.0.0:80  refused", 0), 0u) << check.out;
        const auto listed = policy({"list"});
        EXPECT_EQ(listed.out.find("may bind 0.0.0.0/0 port 80\n") != std::string::npos, p.granted) << listed.out;

        const auto granted = policy({"grant", "tester", "0.0.0.0/0:80"});
        EXPECT_EQ(granted.out.find("'0.0.0.0/0:80,80' is already granted by line") != std::string::npos, p.granted)
            << granted.out;
        write_file(RULES, p.content);
        const auto revoked = policy({"revoke", "tester", "0.0.0.0/0:80"});
        EXPECT_EQ(revoked.status, 0) << revoked.out << revoked.err;
        EXPECT_EQ(revoked.out.find("removed line") != std::string::npos, p.granted) << revoked.out;
        EXPECT_NE(helper_status("80"), STATUS_GRANTED);
    }
}

// What a user who can write byuid/ (or an administrator's slip) can leave where a rule file
// belongs. Every command names it and why, never waits on it, never shows or copies what lies
// behind it, and never changes it.
TEST_F(Tools, PlantedRuleFilesAreNamedNeverFollowed)
{
    const std::string secret = "/etc/secret-rules";
    const std::string fifo = "/tmp/planted-fifo";
    const struct {
        const char *what;
        std::function<void()> plant;
        const char *reason;
    } plants[] = {
        {"a link to a FIFO", [&] { ASSERT_EQ(symlink(fifo.c_str(), RULES.c_str()), 0); }, "a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(RULES.c_str(), 0644), 0); }, "a FIFO, not a plain file"},
        {"a link to a root-only file", [&] { ASSERT_EQ(symlink(secret.c_str(), RULES.c_str()), 0); },
         "a symbolic link"},
        {"a second name of a root-only file", [&] { ASSERT_EQ(link(secret.c_str(), RULES.c_str()), 0); },
         "has 2 names (hard links)"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"explain", "tester", "80"}, {"grant", "tester", "80"}, {"revoke", "tester", "80"}, {"lint"}};
    for (const auto &p : plants) {
        for (const auto &command : commands) {
            SCOPED_TRACE(std::string(p.what) + ", " + command[0]);
            sandbox::reset_policy();
            sandbox::remove_path(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
            write_file(secret, "0.0.0.0/0:1,1023\n# SECRET-BYTES\n", 0, 0, 0600);
            p.plant();
            struct stat before {};
            ASSERT_EQ(lstat(RULES.c_str(), &before), 0);

            // The old tools waited on the FIFO for ever: a time limit turns that into a failure.
            std::vector<std::string> argv = {"/usr/bin/timeout", "10", policy_tool()};
            argv.insert(argv.end(), command.begin(), command.end());
            const auto r = sandbox::run_as(sandbox::ROOT, argv, ENV);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            const std::string said = r.out + r.err;
            EXPECT_NE(said.find("byuid/4242"), std::string::npos) << said;
            EXPECT_NE(said.find(p.reason), std::string::npos) << said;
            EXPECT_EQ(said.find("SECRET"), std::string::npos) << said;

            struct stat after {};
            ASSERT_EQ(lstat(RULES.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(read(secret), "0.0.0.0/0:1,1023\n# SECRET-BYTES\n");
            EXPECT_EQ(sandbox::run_as(sandbox::ROOT, {"/bin/ls", "-A", DIR + "byuid"}).out, "4242\n");
        }
    }
}

// byuid/ that is a symbolic link leads root's edits wherever its target is: grant and revoke
// change nothing through it, and lint names it.
TEST_F(Tools, ALinkForByuidIsNeverFollowed)
{
    const std::string elsewhere = "/tmp/elsewhere-byuid";
    const std::string rules = "0.0.0.0/0:80,80\n";
    sandbox::make_dir(elsewhere, 0, 0, 0755);
    write_file(elsewhere + "/4242", rules);
    sandbox::remove_path(DIR + "byuid");
    ASSERT_EQ(symlink(elsewhere.c_str(), (DIR + "byuid").c_str()), 0);

    for (const char *command : {"grant", "revoke"}) {
        for (const char *words : {"22", "80"}) {
            SCOPED_TRACE(std::string(command) + " " + words);
            const auto r = policy({command, "tester", words});
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(DIR + "byuid: a symbolic link"), std::string::npos) << r.err;
            EXPECT_EQ(read(elsewhere + "/4242"), rules);
            EXPECT_EQ(sandbox::run_as(sandbox::ROOT, {"/bin/ls", "-A", elsewhere}).out, "4242\n");
        }
    }
    const auto lint = policy({"lint"});
    EXPECT_EQ(lint.status, 1);
    EXPECT_NE(lint.out.find(DIR + "byuid: a symbolic link"), std::string::npos) << lint.out;
    sandbox::remove_path(elsewhere);
}

// grant and revoke edit only what no one but root can change under them.
TEST_F(Tools, EditsRefuseWhatOthersCouldChange)
{
    const std::string rules = "127.0.0.1/32:443,443\n0.0.0.0/0:80,80\n";
    const struct {
        const char *what;
        std::function<void()> loosen;
        std::string refusal;
    } cases[] = {
        {"a permission directory everyone may write", [] { chmod(DIR.c_str(), 0777); },
         sandbox::permission_dir() + " is writable by everyone"},
        {"a byuid/ of a group", [] { sandbox::make_dir(DIR + "byuid", 0, 5000, 0775); },
         sandbox::permission_dir() + "/byuid is writable by its group"},
        {"a byuid/ of a user", [] { sandbox::make_dir(DIR + "byuid", 4242, 0, 0755); },
         sandbox::permission_dir() + "/byuid is not owned by root"},
        {"a rule file of the user", [&] { write_file(RULES, rules, 4242, 4242, 0644); },
         sandbox::permission_dir() + "/byuid/4242 is not owned by root"},
        {"a rule file of a group", [&] { write_file(RULES, rules, 0, 5000, 0664); },
         sandbox::permission_dir() + "/byuid/4242 is writable by its group"},
    };
    for (const auto &c : cases) {
        for (const char *command : {"grant", "revoke"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            sandbox::reset_policy();
            write_file(RULES, rules);
            c.loosen();
            const auto r = policy({command, "tester", "80"});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(std::string("refusing to ") + command + ": " + c.refusal), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("brindlet-policy lint"), std::string::npos) << r.err;
            EXPECT_EQ(read(RULES), rules);
        }
    }
}

// A member of byuid/'s group swaps the rule file between a link to a FIFO and a link to the
// set-user-ID helper while root grants: the grant must neither hang nor leave a set-user-ID
// file or a copy of the helper behind.
TEST_F(Tools, GrantDuringASwapToTheHelperMakesNothingSetUserID)
{
    sandbox::make_dir(DIR + "byuid", 0, sandbox::STAFF_GROUP, 0775);
    const std::string fifo = "/tmp/swap-fifo";
    sandbox::remove_path(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string helper = sandbox::helper_path();
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (!sandbox::become(sandbox::user({sandbox::STAFF_GROUP})))
            _exit(1);
        const std::string staged = DIR + "byuid/.staged";
        for (unsigned i = 0;; ++i) {
            (void)unlink(staged.c_str());
            if (symlink(i % 2 == 0 ? fifo.c_str() : helper.c_str(), staged.c_str()) == 0)
                (void)rename(staged.c_str(), RULES.c_str());
        }
    }
    ASSERT_GT(swapper, 0);
    std::vector<sandbox::Result> results;
    results.reserve(20);
    for (int i = 0; i < 20; ++i)
        results.push_back(
            sandbox::run_as(sandbox::ROOT, {"/usr/bin/timeout", "10", policy_tool(), "grant", "tester", "80"}, ENV));
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);

    for (const auto &r : results) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("refusing to grant: " + DIR + "byuid is writable by its group"), std::string::npos)
            << r.err;
    }
    const std::string helper_bytes = read(helper);
    for (const auto &entry : std::filesystem::directory_iterator(DIR + "byuid")) {
        struct stat st {};
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
        if (S_ISREG(st.st_mode)) {
            EXPECT_NE(read(entry.path()), helper_bytes);
        }
    }
}

// Whatever in the permission directory others than root could change is named.
TEST_F(Tools, LintNamesWhatRootDoesNotHold)
{
    // The entry an administrator made for alice, which alice may then open to everyone.
    ASSERT_EQ(sandbox::run_as(sandbox::ROOT,
                              {"/usr/bin/install", "-o", "tester", "-m", "0700", "/dev/null", DIR + "byport/70"})
                  .status,
              0);
    write_file(DIR + "byport/71", "", 0, 5000, 0775);
    write_file("/tmp/elsewhere", "", 0, 0, 0755);
    ASSERT_EQ(symlink("/tmp/elsewhere", (DIR + "byport/72").c_str()), 0);
    ASSERT_EQ(symlink("../byport/72", (DIR + "byaddr/127.0.0.1:72").c_str()), 0);
    write_file(DIR + "byport/73", "", 0, 0, 0755);
    ASSERT_EQ(symlink("../byport/73", (DIR + "byaddr/127.0.0.1:73").c_str()), 0);
    // Links whose targets someone other than root owns or may write: the helper tests the target.
    write_file(DIR + "byport/.users", "", sandbox::USER_ID, 0, 0755);
    ASSERT_EQ(symlink(".users", (DIR + "byport/74").c_str()), 0);
    write_file(DIR + "byport/.groups", "", 0, sandbox::STAFF_GROUP, 0775);
    ASSERT_EQ(symlink("../byport/.groups", (DIR + "byaddr/127.0.0.1:75").c_str()), 0);
    write_file(DIR + "byport/.everyones", "", 0, 0, 0757);
    ASSERT_EQ(symlink("../byport/.everyones", (DIR + "byaddr/[::1]:76").c_str()), 0);
    write_file("/tmp/tester-rules", "1.2.3.4/8;SECRET\n", 4242, 4242, 0644);
    ASSERT_EQ(symlink("/tmp/tester-rules", RULES.c_str()), 0);
    write_file(DIR + "byuid/4243", "1.2.3.4/8;\n", 4243, 0, 0644);
    sandbox::make_dir(DIR + "byaddr", 4242, 0, 0755);

    const auto r = policy({"lint"});
    EXPECT_EQ(r.status, 1);
    const std::string d = sandbox::permission_dir();
    for (const std::string &finding : {
             d + "/byport/70: not owned by root",
             d + "/byport/71: writable by its group",
             d + "/byport/72: a symbolic link to /tmp/elsewhere, outside the permission directory",
             d + "/byport/74: not owned by root",
             d + "/byaddr/127.0.0.1:75: writable by its group",
             d + "/byaddr/[::1]:76: writable by everyone",
             d + "/byaddr: not owned by root",
             d + "/byuid/4242: a symbolic link to /tmp/tester-rules, outside the permission directory",
             d + "/byuid/4243: not owned by root",
         })
        EXPECT_NE(r.out.find(finding + ":"), std::string::npos) << finding << "\n--- in ---\n" << r.out;
    // A link within the directory is judged by what it leads to, and that is root's.
    EXPECT_EQ(r.out.find("byaddr/127.0.0.1:73"), std::string::npos) << r.out;
    // Files that are not root's are not quoted.
    EXPECT_EQ(r.out.find("4242:1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4243:1"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
}

// An entry is judged by its execute bits alone, whatever it is: a directory's are its search
// bits, so `mkdir byport/80` grants port 80 to everyone. lint names each entry that is not a
// plain file and what it grants.
TEST_F(Tools, LintNamesEntriesThatAreNoPlainFiles)
{
    const std::string d = sandbox::permission_dir();
    const struct {
        const char *what;
        std::function<void()> plant;
        std::string finding;  // the whole line
    } cases[] = {
        {"a directory", [&] { sandbox::make_dir(DIR + "byport/80", 0, 0, 0755); },
         d + "/byport/80: a directory, not a plain file: the helper tests only its execute bits (a directory's "
             "search bits), so it grants port 80 on every address to everyone; make it a plain file"},
        {"a FIFO of a group",
         [&] {
             ASSERT_EQ(mkfifo((DIR + "byaddr/127.0.0.1:81").c_str(), 0750), 0);
             ASSERT_EQ(chown((DIR + "byaddr/127.0.0.1:81").c_str(), 0, sandbox::STAFF_GROUP), 0);
         },
         d + "/byaddr/127.0.0.1:81: a FIFO, not a plain file: the helper tests only its execute bits, so it grants "
             "127.0.0.1:81 to group staff; make it a plain file"},
        {"a link to a directory", [&] { ASSERT_EQ(symlink("../byuid", (DIR + "byport/82").c_str()), 0); },
         d + "/byport/82: a directory, not a plain file: the helper tests only its execute bits (a directory's "
             "search bits), so it grants port 82 on every address to everyone; make it a plain file"},
        {"a directory no one can search", [&] { sandbox::make_dir(DIR + "byaddr/[::1]:83", 0, 0, 0700); },
         d + "/byaddr/[::1]:83: a directory, not a plain file: the helper tests only its execute bits (a directory's "
             "search bits), so it grants nothing; make it a plain file"},
        {"a directory of a name never asked for", [&] { sandbox::make_dir(DIR + "byport/084", 0, 0, 0755); },
         d + "/byport/084: a directory, not a plain file: the helper tests only its execute bits (a directory's "
             "search bits), so it grants nothing; make it a plain file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::reset_policy();
        c.plant();
        const auto r = policy({"lint"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.finding + "\n"), std::string::npos) << r.out;
    }
}

// Whoever can write a subdirectory chooses the names in it, escape sequences included: lint
// writes control characters as \xHH, so that none rewrites the findings above it.
TEST_F(Tools, LintShowsNamesAsText)
{
    write_file(DIR + "byport/\x1b[2A\x1b[J", "", 0, 0, 0755);
    const auto r = policy({"lint"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(DIR + "byport/\\x1b[2A\\x1b[J: never matches: '\\x1b[2A\\x1b[J' is not a port\n"),
              std::string::npos)
        << r.out;
}

// The helper's access() honours an access control list, and its group bits are then only the
// list's mask: list and lint must not read whom it admits from the mode.
TEST_F(Tools, AnAccessControlListIsNotReadFromTheMode)
{
    write_file(DIR + "byport/80", "", 0, 0, 0700);
    // user::rwx user:tester:--x group::--- mask::--x other::---
    using E = sandbox::AccessListEntry;
    if (const int error = sandbox::set_access_list(
            DIR + "byport/80",
            {{E::OWNER, 7}, {E::USER, 1, sandbox::USER_ID}, {E::OWNING_GROUP, 0}, {E::MASK, 1}, {E::OTHER, 0}});
        error != 0)
        GTEST_SKIP() << "no access control lists here: " << strerror(error);
    ASSERT_NE(policy({"explain", "tester", "80"}).out.find("granted"), std::string::npos);
    auto r = policy({"list"});
    EXPECT_EQ(r.out, "byport/80  whom its access control list admits (explain tells)  (0710 root:root)\n");
    r = policy({"lint"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(DIR + "byport/80: has an access control list, which the helper honours: its mode does not "
                               "say whom it admits; brindlet-policy explain USER tells for each user\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Tools, ListSaysWhoMayBindWhat)
{
    write_file(DIR + "byport/80", "", 0, 5000, 0750);
    write_file(DIR + "byaddr/127.0.0.1:443", "", 0, 0, 0755);
    write_file(DIR + "byaddr/[::1]:22", "", 4242, 0, 0700);
    write_file(RULES, "# web\n10.0.0.0/8:80,90\n[2001:db8::]/32:443,443\nnot a rule\n10.1.2.3/8:25,25\n");
    // Names the helper never looks up grant nothing, and are not listed (lint names them).
    write_file(DIR + "byport/080", "", 0, 0, 0755);
    write_file(DIR + "byaddr/[0::1]:22", "", 0, 0, 0755);
    write_file(DIR + "byuid/0042", "0.0.0.0/0:1,1023\n");
    write_file(DIR + "byuid/4243", "0.0.0.0/0:22,22\n");
    auto r = policy({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "byport/80  group staff  (0750 root:staff)\n"
                     "byaddr/127.0.0.1:443  everyone  (0755 root:root)\n"
                     "byaddr/[::1]:22  user tester  (0700 tester:root)\n"
                     "byuid/4242  user tester may bind 10.0.0.0/8 ports 80-90\n"
                     "byuid/4242  user tester may bind [2001:db8::]/32 port 443\n"
                     "byuid/4242  user tester: line 5 covers nothing: the address has bits set beyond /8, so it "
                     "covers no address (the network is 10.0.0.0/8)\n"
                     "byuid/4243  user 4243 may bind 0.0.0.0/0 port 22\n");
    // One user's rules alone.
    r = policy({"list", "tester"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "byuid/4242  user tester may bind 10.0.0.0/8 ports 80-90\n"
                     "byuid/4242  user tester may bind [2001:db8::]/32 port 443\n"
                     "byuid/4242  user tester: line 5 covers nothing: the address has bits set beyond /8, so it "
                     "covers no address (the network is 10.0.0.0/8)\n");
    EXPECT_EQ(policy({"list", "nosuchuser"}).status, 2);
}

TEST_F(Tools, EveryCommandHasHelp)
{
    for (const char *command : {"lint", "explain", "list", "grant", "revoke"}) {
        const auto r = policy({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("usage: brindlet-policy ") + command, 0), 0u) << r.out;
    }
    EXPECT_EQ(policy({"frobnicate"}).status, 2);
    EXPECT_EQ(policy({}).status, 2);
}

// explain and --check against the real helper at every step of the judgement: explain's status is
// the helper's (a port that needs no privilege is granted without it), and --check grants exactly
// what the helper grants.
TEST_F(Tools, ExplainAndCheckAgreeWithTheHelperAtEveryStep)
{
    const std::regex status_re(R"(\(status (\d+)\)\n$)");
    for (const judgements::Case &c : judgements::cases()) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.request);
        const Request request = judgements::lay_out(c);
        const bool privileged = request.port <= LAST_PRIVILEGED_PORT;
        EXPECT_EQ(helper_status(c.request), c.status);

        const auto explained = policy({"explain", "tester", c.request});
        std::smatch m;
        const int explained_status = explained.status == 0                            ? STATUS_GRANTED
                                     : std::regex_search(explained.out, m, status_re) ? std::stoi(m[1])
                                                                                      : -1;
        EXPECT_EQ(explained_status, privileged ? c.status : STATUS_GRANTED) << explained.out;

        const auto checked = sandbox::run_as(sandbox::user(), {brindlet(), "--check", c.request}, ENV);
        const bool granted = checked.out.find("  granted\n") != std::string::npos ||
                             checked.out.find("  needs no privilege\n") != std::string::npos;
        EXPECT_EQ(granted, !privileged || c.status == STATUS_GRANTED) << checked.out;
    }
}

// The kernel's own grants: the threshold of the network namespace and the capability.

using sandbox::PortStart;

// A manual page as installed, as people read it: rendered, one paragraph to a line.
std::string manual(const std::string &page)
{
    // A package installs its pages compressed, a source install as they are.
    std::string path = sandbox::prefix() + "/share/man/" + page;
    if (access(path.c_str(), F_OK) != 0)
        path += ".gz";
    return sandbox::run_as(sandbox::ROOT, {"/usr/bin/man", "-l", path},
                           {"PATH=/usr/bin:/bin", "LC_ALL=C", "MANWIDTH=4000"})
        .out;
}

// True when `page` says `words` as they are printed, with each `value` standing for its placeholder.
bool manual_says(const std::string &page, std::string words, const std::string &value, const std::string &placeholder)
{
    for (size_t at = words.find(value); !value.empty() && at != std::string::npos; at = words.find(value, at)) {
        words.replace(at, value.size(), placeholder);
        at += placeholder.size();
    }
    return manual(page).find(words) != std::string::npos;
}

TEST_F(Tools, CheckAndExplainNameTheKernelsThreshold)
{
    const PortStart start(80);
    // No rule file and no entry: only the kernel grants from 80 up.
    const auto user = sandbox::user();
    auto r = sandbox::run_as(user, {brindlet(), "--check", "127.0.0.1:85", "[::1]:80", "79"}, ENV);
    EXPECT_EQ(r.out, "127.0.0.1:85  granted by the kernel: ports from 80 up need no privilege here\n"
                     "[::1]:80  granted by the kernel: ports from 80 up need no privilege here\n"
                     "0.0.0.0:79  refused: no rule file for you\n");
    EXPECT_EQ(r.status, 1);
    r = sandbox::run_as(user, {brindlet(), "--check", "127.0.0.1:85"}, ENV);
    EXPECT_EQ(r.status, 0);
    r = policy({"explain", "tester", "127.0.0.1:85"});
    EXPECT_EQ(r.out, "tester (uid 4242; groups 4242 tester, 5000 staff) binding 127.0.0.1:85:\n"
                     "  1. granted by the kernel: ports from 80 up need no privilege here\n"
                     "granted\n");
    EXPECT_EQ(r.status, 0);
    // Without a request, what the kernel grants comes first.
    r = sandbox::run_as(user, {brindlet(), "--check"}, ENV);
    EXPECT_EQ(r.out.rfind("granted by the kernel: ports from 80 up need no privilege here.\n", 0), 0u) << r.out;
    // A port that the kernel grants needs no helper, so a broken one is no reason to stop.
    chmod((sandbox::prefix() + "/lib/vavudazuvar/helper").c_str(), 0755);
    r = sandbox::run_as(user, {brindlet(), "--check", "127.0.0.1:85"}, ENV);
    EXPECT_EQ(r.out, "127.0.0.1:85  granted by the kernel: ports from 80 up need no privilege here\n");
    EXPECT_EQ(r.status, 0);
    for (const char *page : {"man1/brindlet.1", "man8/brindlet-policy.8"})
        EXPECT_TRUE(manual_says(page, kernel_threshold_words(80), "80", "N")) << page;
}

// A threshold above 1024 keeps the ports below it privileged, and the helper binds none of them:
// whatever the policy says, such a bind is refused, in the words that ports uses.
TEST_F(Tools, CheckAndExplainRefuseAPortBelowAHigherThreshold)
{
    ASSERT_EQ(policy({"grant", "tester", "1-2000"}).status, 0);
    const PortStart start(2000);
    const std::string needs = "needs " + unhelped_privilege_words(2000);
    EXPECT_EQ(needs, "needs privilege the helper does not give: ports below 2000 need privilege here, and the "
                     "helper binds only ports up to 1023");
    const auto user = sandbox::user();
    auto r = sandbox::run_as(user, {brindlet(), "--check", "127.0.0.1:1500", "2000", "80"}, ENV);
    EXPECT_EQ(r.out, "127.0.0.1:1500  refused: " + needs + "\n" +
                         "0.0.0.0:2000  needs no privilege\n"
                         "0.0.0.0:80  granted\n");
    EXPECT_EQ(r.status, 1);
    r = sandbox::run_as(user, {brindlet(), "--check", "2000"}, ENV);
    EXPECT_EQ(r.status, 0);
    r = policy({"explain", "tester", "127.0.0.1:1500"});
    EXPECT_EQ(r.out, "tester (uid 4242; groups 4242 tester, 5000 staff) binding 127.0.0.1:1500:\n"
                     "  1. port 1500 " +
                         needs + "\nrefused: " + needs + " (status 1)\n");
    EXPECT_EQ(r.status, 1);
    // The document names the helper's own answer to a port above its range, as for any refusal.
    r = policy({"explain", "tester", "127.0.0.1:1500", "--json"});
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"re("verdict": "refused",\s*"status": 1,\s*)re"
                                                    R"re("status_name": "STATUS_NO_PRIVILEGE_NEEDED",\s*)re"
                                                    R"re("stage": "unprivileged_port",\s*"grants": \[\])re")))
        << r.out;
    EXPECT_NE(r.out.find(R"("granted": false)"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 1);
    r = policy({"explain", "tester", "2000"});
    EXPECT_EQ(r.out.substr(r.out.rfind("  1.")), "  1. port 2000 needs no privilege: any user may bind it\ngranted\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(manual_says("man8/brindlet-policy.8", needs, "2000", "N"));
    EXPECT_TRUE(manual_says("man1/brindlet.1", "refused: " + needs, "2000", "N"));
}

// A process that `become` made, stopped until the test ends; -1 when it could not be made.
pid_t held_process(const std::function<bool()> &become)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (!become())
            _exit(1);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool made = ::read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!made && pid > 0)
        sandbox::kill_and_wait(pid);
    return made ? pid : -1;
}

// In namespaces of its own, with the threshold `port_start` in a network namespace of its own.
pid_t process_in_own_namespaces(int flags, unsigned port_start = 0)
{
    return held_process([flags, port_start] {
        if (unshare(flags) != 0)
            return false;
        if (port_start != 0)
            std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << port_start << "\n";
        return true;
    });
}

// True when this process is chrooted, where the kernel refuses to make a user namespace.
bool user_namespaces_refused_here()
{
    struct stat root {};
    struct stat init_root {};
    return stat("/", &root) == 0 && stat("/proc/1/root/.", &init_root) == 0 &&
           (root.st_dev != init_root.st_dev || root.st_ino != init_root.st_ino);
}

TEST_F(Tools, TheKernelsGrantsAreReadForEachProcess)
{
    const PortStart start(1000);
    unsigned first = 0;
    ASSERT_EQ(read_unprivileged_port_start(&first), 0);
    EXPECT_EQ(first, 1000u);
    // Another network namespace has its own threshold, which its processes obey.
    const pid_t other = process_in_own_namespaces(CLONE_NEWNET, 200);
    ASSERT_GT(other, 0);
    EXPECT_EQ(read_unprivileged_port_start_of(other, &first), 0);
    EXPECT_EQ(first, 200u);
    EXPECT_EQ(read_unprivileged_port_start_of(getpid(), &first), 0);
    EXPECT_EQ(first, 1000u);
    NetNamespace ours{}, theirs{};
    ASSERT_EQ(network_namespace_of(0, &ours), 0);
    ASSERT_EQ(network_namespace_of(other, &theirs), 0);
    EXPECT_FALSE(same_namespace(ours, theirs));
    sandbox::kill_and_wait(other);

    // Root holds the capability; a user namespace of its own gives every capability, but over
    // no network namespace that it does not own.
    bool held = false;
    EXPECT_EQ(holds_bind_capability(0, &held), 0);
    EXPECT_TRUE(held);
    const pid_t contained = process_in_own_namespaces(CLONE_NEWUSER);
    // The kernel makes no user namespace for a process in a chroot, as the package test runs in;
    // the suite of the source tree runs this part.
    if (contained < 0 && user_namespaces_refused_here())
        GTEST_SKIP() << "user namespaces are refused in this root (a chroot)";
    ASSERT_GT(contained, 0);
    EXPECT_EQ(holds_bind_capability(contained, &held), 0);
    EXPECT_FALSE(held);
    sandbox::kill_and_wait(contained);
    const pid_t owner = process_in_own_namespaces(CLONE_NEWUSER | CLONE_NEWNET);
    ASSERT_GT(owner, 0);
    EXPECT_EQ(holds_bind_capability(owner, &held), 0);
    EXPECT_TRUE(held);
    sandbox::kill_and_wait(owner);
    const pid_t user = held_process([] { return sandbox::become(sandbox::user()); });
    ASSERT_GT(user, 0);
    EXPECT_EQ(holds_bind_capability(user, &held), 0);
    EXPECT_FALSE(held);
    sandbox::kill_and_wait(user);
}

// What the tools say about a user agrees with what the helper does for that user.

// An entry that refuses the user first hides the rule-file lines behind it: list and lint say so,
// naming the entry, as explain does.
TEST_F(Tools, ListAndLintNameTheEntryThatRefusesARuleFirst)
{
    ASSERT_EQ(policy({"grant", "tester", "80"}).status, 0);
    write_file(DIR + "byport/80", "", 0, 6000, 0750);
    write_file(DIR + "byaddr/127.0.0.1:443", "", 0, 0, 0700);
    write_file(RULES, read(RULES) + "0.0.0.0/0:443,443\n127.0.0.1/32:443,443\n");
    EXPECT_EQ(helper_status("80"), EACCES);
    EXPECT_EQ(helper_status("127.0.0.1:443"), EACCES);
    EXPECT_EQ(helper_status("127.0.0.2:443"), STATUS_GRANTED);
    const std::string first = ", which the helper consults before the rule file";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"list"}, {"list", "tester"}}) {
        const auto r = policy(args);
        EXPECT_NE(
            r.out.find("byuid/4242  user tester may bind 0.0.0.0/0 port 80: refused first by byport/80" + first + "\n"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("byuid/4242  user tester may bind 0.0.0.0/0 port 443: refused first, for some of what it "
                             "covers, by byaddr/127.0.0.1:443" +
                             first + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("byuid/4242  user tester may bind 127.0.0.1/32 port 443: refused first by "
                             "byaddr/127.0.0.1:443" +
                             first + "\n"),
                  std::string::npos)
            << r.out;
    }
    const auto r = policy({"lint"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(RULES + ":1: for user tester, refused first by byport/80" + first + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(RULES + ":4: for user tester, refused first by byaddr/127.0.0.1:443" + first + "\n"),
              std::string::npos)
        << r.out;
    const auto explained = policy({"explain", "tester", "80"});
    EXPECT_NE(explained.out.find("byport/80: Permission denied"), std::string::npos) << explained.out;
    const std::string page = "man8/brindlet-policy.8";
    EXPECT_TRUE(manual_says(page, "byuid/4242:1: for user tester, refused first by byport/80" + first, "", ""));
    EXPECT_TRUE(manual_says(
        page, "byuid/4242  user tester may bind 0.0.0.0/0 port 80: refused first by byport/80" + first, "", ""));
    EXPECT_TRUE(manual_says(page, "refused first, for some of what it covers, by", "", ""));
}

// Every line that grants nothing is named, by lint and list in the same words.
TEST_F(Tools, LintAndListNameEveryLineThatGrantsNothingAlike)
{
    const struct {
        const char *line;
        const char *words;
    } cases[] = {
        {"::/0:80,80", "not a rule: '::' is not a dotted-quad IPv4 address (IPv6 addresses go in brackets)"},
        {"alice 80",
         "not a rule: a rule starts with an address, A.B.C.D/LEN or [IPV6]/LEN (commentary starts with '#')"},
        {"*:80", "not a rule: a rule starts with an address, A.B.C.D/LEN or [IPV6]/LEN (commentary starts with '#')"},
        {"2001:db8::1/128:53,53",
         "not a rule: '2001:db8::1' is not a dotted-quad IPv4 address (IPv6 addresses go in brackets)"},
        {"0.0.0.0/0:80", "not a rule: ',' is wanted at column 13, found the end of the line"},
        {"10.1.2.3/8:25,25", "the address has bits set beyond /8, so it covers no address (the network is 10.0.0.0/8)"},
    };
    std::string content = "# web\ncommentary without a mark\n";
    for (const auto &c : cases)
        content += std::string(c.line) + "\n";
    write_file(RULES, content);
    const auto linted = policy({"lint"});
    const auto listed = policy({"list", "tester"});
    EXPECT_EQ(linted.status, 1);
    unsigned line = 3;
    std::string expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_NE(linted.out.find(RULES + ":" + std::to_string(line) + ": " + c.words + "\n"), std::string::npos)
            << linted.out;
        expected += "byuid/4242  user tester: line " + std::to_string(line) + " covers nothing: " + c.words + "\n";
        ++line;
    }
    EXPECT_EQ(listed.out, expected);
}

// A directory that the user cannot search decides before any entry: --check and explain name it,
// not an entry that may not be there at all.
TEST_F(Tools, CheckAndExplainNameTheDirectoryThatRefuses)
{
    const std::string dir = sandbox::permission_dir();
    const struct {
        const char *closed;  // made mode 700
        const char *request;
        std::string words;  // for the user; explain says "this user"
    } cases[] = {
        {"", "127.0.0.1:80",
         "the permission directory " + dir + " is not searchable for you, so none of its entries can be reached"},
        {"byport", "80", dir + "/byport is not searchable for you, so none of its entries can be reached"},
        {"byaddr", "127.0.0.1:80", dir + "/byaddr is not searchable for you, so none of its entries can be reached"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.closed);
        sandbox::reset_policy();
        write_file(RULES, "0.0.0.0/0:80,80\n");
        ASSERT_EQ(chmod((DIR + c.closed).c_str(), 0700), 0);
        EXPECT_EQ(helper_status(c.request), EACCES);
        const auto checked = sandbox::run_as(sandbox::user(), {brindlet(), "--check", c.request}, ENV);
        Request request{};
        std::string why;
        ASSERT_TRUE(parse_request(c.request, AF_INET, &request, &why)) << why;
        EXPECT_EQ(checked.out, request_text(request) + "  refused: " + c.words + "\n");
        EXPECT_EQ(checked.status, 1);
        std::string for_root = c.words;
        for_root.replace(for_root.find("for you"), 7, "for this user");
        const auto explained = policy({"explain", "tester", c.request});
        EXPECT_NE(explained.out.find(": " + for_root + ": refused\n"), std::string::npos) << explained.out;
        EXPECT_NE(explained.out.find("\nrefused: " + for_root + " (status 13)\n"), std::string::npos) << explained.out;
        if (*c.closed == '\0') {
            EXPECT_TRUE(manual_says("man1/brindlet.1", "refused: " + c.words, dir, "dir"));
            EXPECT_TRUE(manual_says("man8/brindlet-policy.8", "refused: " + for_root + " (status 13)", dir, "dir"));
        }
    }
}

// A rule file that someone besides root can change is named so by every tool that shows it.
TEST_F(Tools, EveryToolSaysWhoElseCanChangeARuleFile)
{
    const struct {
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char *words;
    } cases[] = {
        {4242, 0, 0644, "byuid/4242 is tester's own file: tester can change what it grants"},
        {4243, 0, 0644, "byuid/4242 is owned by 4243, who can change what it grants"},
        {0, 0, 0646, "byuid/4242 is writable by everyone: anyone can change what it grants"},
        {0, 5000, 0664, "byuid/4242 is writable by group staff: its members can change what it grants"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        sandbox::reset_policy();
        write_file(RULES, "0.0.0.0/0:80,80\n", c.owner, c.group, c.mode);
        ASSERT_EQ(helper_status("80"), STATUS_GRANTED);
        const std::string words = c.words;
        auto r = policy({"explain", "tester", "80"});
        EXPECT_NE(r.out.find(". " + words + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\ngranted\n"), std::string::npos) << r.out;
        r = policy({"list"});
        EXPECT_EQ(r.out, words + "\nbyuid/4242  user tester may bind 0.0.0.0/0 port 80\n");
        r = sandbox::run_as(sandbox::user(), {brindlet(), "--check", "80"}, ENV);
        EXPECT_EQ(r.out, "0.0.0.0:80  granted; " + words + "\n");
        r = sandbox::run_as(sandbox::user(), {brindlet(), "--check"}, ENV);
        EXPECT_NE(r.out.find("(byuid/4242 line 1)\n" + words + ".\n"), std::string::npos) << r.out;
    }
    // The manual's example is alice's file, byuid/1000, in the words the tools print.
    std::string example = cases[0].words;
    example.replace(example.find("4242"), 4, "1000");
    for (const char *page : {"man1/brindlet.1", "man8/brindlet-policy.8"})
        EXPECT_TRUE(manual_says(page, example, "tester", "alice")) << page;
    // Root's own file, which no one else may write, is said nothing of.
    sandbox::reset_policy();
    write_file(RULES, "0.0.0.0/0:80,80\n", 0, 5000, 0644);
    EXPECT_EQ(policy({"list"}).out, "byuid/4242  user tester may bind 0.0.0.0/0 port 80\n");
    EXPECT_EQ(sandbox::run_as(sandbox::user(), {brindlet(), "--check", "80"}, ENV).out, "0.0.0.0:80  granted\n");
}

// list says whom a mode admits as the kernel applies it, and lint names a mode that shuts a group
// out while it admits everyone else; the helper agrees for the test user, a member of staff.
TEST_F(Tools, ListReadsAModeAsTheKernelApplies)
{
    const struct {
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char *admits;
        int status;  // the helper's for the test user
        bool shut_out;
    } cases[] = {
        {0, 5000, 0701, "everyone but the members of group staff", EACCES, true},
        {0, 5000, 0705, "everyone but the members of group staff", EACCES, true},
        {0, 6000, 0701, "everyone but the members of group 6000", STATUS_GRANTED, true},
        {0, 5000, 0711, "everyone", STATUS_GRANTED, false},
        {0, 5000, 0750, "group staff", STATUS_GRANTED, false},
        {4242, 0, 0611, "everyone but user tester", EACCES, false},
        {4242, 5000, 0750, "group staff, user tester", STATUS_GRANTED, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.admits);
        sandbox::reset_policy();
        write_file(DIR + "byport/80", "", c.owner, c.group, c.mode);
        EXPECT_EQ(helper_status("80"), c.status);
        const auto listed = policy({"list"});
        EXPECT_EQ(listed.out.rfind(std::string("byport/80  ") + c.admits + "  (", 0), 0u) << listed.out;
        EXPECT_NE(policy({"list", "--json"}).out.find(std::string("\"admits\": \"") + c.admits + "\""),
                  std::string::npos);
        const auto linted = policy({"lint"});
        EXPECT_EQ(linted.out.find(DIR + "byport/80: executable for others but not for its group: it admits " +
                                  c.admits +
                                  ", since the kernel judges the members of its group by the group bits alone\n") !=
                      std::string::npos,
                  c.shut_out)
            << linted.out;
    }
    EXPECT_TRUE(manual_says("man8/brindlet-policy.8", cases[0].admits, "", ""));
}

// Names that the helper never consults are named, in the directory itself and in each of its
// subdirectories.
TEST_F(Tools, LintNamesWhatTheHelperNeverConsults)
{
    const std::string stray = ": the helper never consults it: it looks only in byport/, byaddr/ and byuid/\n";
    const struct {
        std::function<void()> make;
        std::string finding;
    } cases[] = {
        {[] { sandbox::make_dir(DIR + "byadr", 0, 0, 0755); }, DIR + "byadr" + stray},
        {[] { sandbox::make_dir(DIR + "by-port", 0, 0, 0755); }, DIR + "by-port" + stray},
        {[] { write_file(DIR + "80", "", 0, 0, 0755); }, DIR + "80" + stray},
        {[] { write_file(DIR + "byport/http", "", 0, 0, 0755); },
         DIR + "byport/http: never matches: 'http' is not a port\n"},
        {[] { write_file(DIR + "byaddr/localhost:80", "", 0, 0, 0755); },
         DIR + "byaddr/localhost:80: never matches: 'localhost' is not a dotted-quad IPv4 address\n"},
        {[] { write_file(DIR + "byuid/alice", "0.0.0.0/0:80,80\n"); },
         DIR + "byuid/alice: named for no valid user ID: the helper never opens it\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.finding);
        sandbox::reset_policy();
        c.make();
        const auto r = policy({"lint"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("no problems"), std::string::npos) << r.out;
    }
    std::string words = stray.substr(2);
    words.pop_back();
    EXPECT_TRUE(manual_says("man8/brindlet-policy.8", words, "", ""));
}

// At every step of the judgement, each tool says what decided in the words of one source: the
// meaning of the helper's status at that stage (for the user in --check, for root in explain),
// and the rule line in rule_words' words, which --check's list of grants and list both use.
TEST_F(Tools, EveryToolSaysEachStageInTheSameWords)
{
    const std::regex stage_re(R"re("status_name": [^,]*,\s*"stage": "(\w+)")re");
    const std::regex granted_re(R"(byuid/4242 line (\d+): '([^']*)' covers)");
    for (const judgements::Case &c : judgements::cases()) {
        SCOPED_TRACE(std::string(c.what) + ", " + c.request);
        const Request request = judgements::lay_out(c);
        if (request.port > LAST_PRIVILEGED_PORT)
            continue;
        std::smatch m;
        const std::string json = policy({"explain", "tester", c.request, "--json"}).out;
        ASSERT_TRUE(std::regex_search(json, m, stage_re)) << json;
        Stage stage = Stage::unprivileged_port;
        for (uint8_t s = 0; s <= static_cast<uint8_t>(Stage::ipv4_half); ++s)
            if (m[1] == stage_name(static_cast<Stage>(s)))
                stage = static_cast<Stage>(s);
        const StatusMeaning *meaning = status_meaning(c.status, stage);
        const std::string for_root = meaning != nullptr ? meaning->for_root : strerror(c.status);
        const std::string for_user = meaning != nullptr ? meaning->for_user : strerror(c.status);

        const std::string explained = policy({"explain", "tester", c.request}).out;
        const std::string checked = sandbox::run_as(sandbox::user(), {brindlet(), "--check", c.request}, ENV).out;
        if (c.status == STATUS_GRANTED) {
            EXPECT_NE(explained.find("\ngranted\n"), std::string::npos) << explained;
            EXPECT_EQ(checked, request_text(request) + "  granted\n");
        } else {
            EXPECT_NE(explained.find("\nrefused: " + for_root + " (status " + std::to_string(c.status) + ")\n"),
                      std::string::npos)
                << explained;
            // --check says more where the helper answers for two halves.
            const bool wildcard = request.family == AF_INET6 && judgement::is_unspecified(request.address6);
            if (!wildcard) {
                EXPECT_EQ(checked, request_text(request) + "  refused: " + for_user + "\n");
            }
        }
        if (stage == Stage::rule_line && std::regex_search(explained, m, granted_re)) {
            const std::string words = rule_words(m[2]);
            const std::string own = sandbox::run_as(sandbox::user(), {brindlet(), "--check"}, ENV).out;
            EXPECT_NE(own.find("  " + words + " (byuid/4242 line " + std::string(m[1]) + ")\n"), std::string::npos)
                << own;
            const std::string listed = policy({"list", "tester"}).out;
            EXPECT_NE(listed.find("byuid/4242  user tester may bind " + words + "\n"), std::string::npos) << listed;
        }
        if (stage == Stage::rule_read) {
            // lint names the rule file that the helper does not read, with explain's words.
            const std::string linted = policy({"lint"}).out;
            const size_t at = explained.find("byuid/4242: ");
            ASSERT_NE(at, std::string::npos) << explained;
            std::string step = explained.substr(at, explained.find('\n', at) - at);
            step.resize(step.size() - std::string(": refused").size());
            EXPECT_NE(linted.find(DIR + step + "\n"), std::string::npos) << linted << "\n" << step;
        }
    }
}

}  // namespace
