// grant and revoke as configuration tools drive them, installed, against policies built in the
// sandbox: what each answers, how it ends, and that what it says agrees with the helper.
#include "protocol.h"
#include "sandbox.h"
#include "test_base.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sandbox::write_file;
using Json = nlohmann::json;
const std::string DIR = sandbox::permission_dir() + "/";
const std::string RULES = DIR + "byuid/4242";
const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};

std::string policy_tool() { return sandbox::prefix() + "/sbin/brindlet-policy"; }

// The file's content; "(none)" when there is no such file.
std::string read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(none)";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Edits : public SandboxTest<> {
protected:
    static sandbox::Result policy(const std::vector<std::string> &args, const std::vector<std::string> &env = ENV)
    {
        return sandbox::run_as(sandbox::ROOT, sandbox::command_line(policy_tool(), args), env);
    }
};

// The installed helper's own status for the request, run as the user on /dev/null; 0 for a
// grant, which shows there as ENOTSOCK.
int helper_status(const std::string &request)
{
    const int status = sandbox::run_as(sandbox::user(), sandbox::helper_command(request)).status;
    return status == ENOTSOCK ? STATUS_GRANTED : status;
}

Json parsed(const sandbox::Result &r)
{
    Json document = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << r.out << r.err;
    return document;
}

// A configuration tool learns from the exit status and one JSON document whether an edit was
// made, is already so, or would not take effect, and what it changed.
TEST_F(Edits, ConfigurationToolsCanTellWhatAnEditDid)
{
    const std::vector<std::string> both = {"0.0.0.0/0:80,80", "[::]/0:80,80"};
    const std::vector<std::string> none;
    const struct {
        std::vector<std::string> argv;
        int status;
        bool changed;
        std::vector<std::string> added, removed;
        const char *rules;  // the rule file afterwards
    } steps[] = {
        {{"grant", "tester", "80", "--json"}, 0, true, both, none, "0.0.0.0/0:80,80\n[::]/0:80,80\n"},
        {{"--json", "grant", "tester", "80"}, 0, false, none, none, "0.0.0.0/0:80,80\n[::]/0:80,80\n"},
        {{"grant", "--json", "tester", "2000-2001"}, 1, false, none, none, "0.0.0.0/0:80,80\n[::]/0:80,80\n"},
        {{"revoke", "tester", "80", "--json"}, 0, true, none, both, "(none)"},
        {{"revoke", "tester", "80", "--json"}, 0, false, none, none, "(none)"},
    };
    for (const auto &step : steps) {
        std::string shown;
        for (const std::string &arg : step.argv)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        const auto r = policy(step.argv);
        EXPECT_EQ(r.status, step.status) << r.out << r.err;
        const Json document = parsed(r);
        EXPECT_EQ(document["command"], step.argv[0] == "--json" ? step.argv[1] : step.argv[0]);
        EXPECT_EQ(document["user"]["name"], "tester");
        EXPECT_EQ(document["user"]["uid"], 4242);
        EXPECT_EQ(document["file"], "byuid/4242");
        EXPECT_EQ(document["changed"], step.changed);
        EXPECT_EQ(document["added"], step.added);
        EXPECT_EQ(document["removed"], step.removed);
        EXPECT_EQ(document["error"].is_null(), step.status == 0) << document["error"];
        EXPECT_EQ(read(RULES), step.rules);
    }
}

// What is bad usage (2), what is refused (1), and where the options may stand.
TEST_F(Edits, EveryCommandTakesItsOptionsAnywhereAndNamesAnUnknownOne)
{
    write_file("/etc/group", read("/etc/group") + "web:x:6000:\n");
    const struct {
        bool as_root;
        std::vector<std::string> argv;
        int status;
        std::string err;  // the first line of standard error
    } cases[] = {
        {true, {"explain", "tester", "80", "--jsn"}, 2, "brindlet-policy: unknown option '--jsn' for explain"},
        {true, {"lint", "--all"}, 2, "brindlet-policy: unknown option '--all' for lint"},
        {true, {"--jsn", "lint"}, 2, "brindlet-policy: unknown option '--jsn'"},
        {true,
         {"revoke", "--shadow-ok", "tester", "80"},
         2,
         "brindlet-policy: unknown option '--shadow-ok' for revoke"},
        {true,
         {"grant", "web", "80"},
         2,
         "brindlet-policy: no such user: 'web'; it is a group, and a group is granted by an entry: brindlet-policy "
         "grant --group web 80"},
        {true, {"grant", "nobody-here", "80"}, 2, "brindlet-policy: no such user: 'nobody-here'"},
        {false, {"grant", "tester", "80"}, 1, "brindlet-policy: grant needs root: rule files belong to root"},
        {false, {"revoke", "tester", "80"}, 1, "brindlet-policy: revoke needs root: rule files belong to root"},
        {true, {"--json", "lint"}, 0, ""},
        {true, {"list", "--json", "tester"}, 0, ""},
        {true, {"ports", "--json", "--all"}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        const auto r = sandbox::run_as(c.as_root ? sandbox::ROOT : sandbox::user(),
                                       sandbox::command_line(policy_tool(), c.argv), ENV);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
        if (c.status == 2) {
            EXPECT_NE(r.err.find("Try 'brindlet-policy --help' for more information.\n"), std::string::npos);
        }
        if (c.status == 0) {
            parsed(r);
        }
    }
    EXPECT_EQ(read(RULES), "(none)");
}

// A rule that never grants is said in lint's words, whether grant is asked for it or lint finds
// it in a rule file, and both end the same way: it would not take effect.
TEST_F(Edits, ARuleThatNeverGrantsIsSaidInLintsWords)
{
    const struct {
        const char *words;
        const char *line;  // what grant would write, the first line for both families
    } cases[] = {
        {"2000-2001", "0.0.0.0/0:2000,2001"}, {"0", "0.0.0.0/0:0,0"},
        {"90-80", "0.0.0.0/0:90,80"},         {"10.1.2.3/8:80", "10.1.2.3/8:80,80"},
        {"[::1]/64:80", "[::1]/64:80,80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        sandbox::reset_policy();
        write_file(RULES, std::string(c.line) + "\n");
        const auto lint = policy({"lint"});
        const std::string where = RULES + ":1: ";
        ASSERT_EQ(lint.out.rfind(where, 0), 0u) << lint.out;
        const std::string words = lint.out.substr(where.size(), lint.out.find('\n') - where.size());

        sandbox::reset_policy();
        const auto grant = policy({"grant", "tester", c.words});
        EXPECT_EQ(grant.status, lint.status);
        EXPECT_EQ(grant.err, "brindlet-policy: grant " + std::string(c.words) + ": " + words + ": not changed\n");
        EXPECT_EQ(read(RULES), "(none)");
    }
}

// A grant that an entry refuses the user before the rule file is read would change nothing for
// the user: grant says so, names the entry, adds nothing and ends with 1, agreeing with the
// helper. Where an entry refuses only some of what the rule covers, the rule is added and the
// entry named.
TEST_F(Edits, AGrantThatAnEntryRefusesFirstAddsNothing)
{
    const struct {
        const char *what;
        const char *entry;  // made root:6000 0750, which shuts out the user, who is not in group 6000
        const char *words;
        int status;
        const char *rules;    // the rule file afterwards
        const char *request;  // one that the grant covers, judged by the helper
        bool granted;         // what the helper does with it afterwards
    } cases[] = {
        {"a group's port entry", "byport/80", "80", 1, "(none)", "127.0.0.1:80", false},
        {"a group's port entry, an address", "byport/80", "127.0.0.1:80", 1, "(none)", "127.0.0.1:80", false},
        {"a group's address entry", "byaddr/127.0.0.1:80", "127.0.0.1:80", 1, "(none)", "127.0.0.1:80", false},
        {"an address entry within the rule", "byaddr/127.0.0.1:80", "127.0.0.0/8:80", 0, "127.0.0.0/8:80,80\n",
         "127.0.0.2:80", true},
        {"a port entry within the range", "byport/85", "127.0.0.1:81-90", 0, "127.0.0.1/32:81,90\n", "127.0.0.1:84",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::reset_policy();
        write_file(DIR + c.entry, "", 0, 6000, 0750);
        const auto r = policy({"grant", "tester", c.words});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(std::string("refused first") + (c.status == 0 ? ", for some" : " by")),
                  std::string::npos)
            << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.entry), std::string::npos) << r.out << r.err;
        EXPECT_EQ(read(RULES), c.rules);
        EXPECT_EQ(helper_status(c.request) == STATUS_GRANTED, c.granted);
    }
    // The user in the entry's group is admitted by it: the grant is made.
    sandbox::reset_policy();
    write_file(DIR + "byport/80", "", 0, sandbox::USER_GROUP, 0750);
    EXPECT_EQ(policy({"grant", "tester", "80"}).status, 0);
    EXPECT_EQ(read(RULES), "0.0.0.0/0:80,80\n[::]/0:80,80\n");
}

// revoke USER PORT takes the port out of a range that grants it, leaving the rest of the range
// granted, and says when another line still grants what was revoked.
TEST_F(Edits, RevokeCutsAPortOutOfARange)
{
    const struct {
        const char *rules;
        const char *words;
        int status;
        const char *after;
    } cases[] = {
        {"0.0.0.0/0:81,90\n", "0.0.0.0/0:85", 0, "0.0.0.0/0:81,84\n0.0.0.0/0:86,90\n"},
        {"# web\n0.0.0.0/0:81,90\n[::]/0:81,90\n", "85", 0,
         "# web\n0.0.0.0/0:81,84\n0.0.0.0/0:86,90\n[::]/0:81,84\n[::]/0:86,90\n"},
        {"0.0.0.0/0:81,90\n", "0.0.0.0/0:81", 0, "0.0.0.0/0:82,90\n"},
        {"0.0.0.0/0:81,90\n", "0.0.0.0/0:90", 0, "0.0.0.0/0:81,89\n"},
        {"0.0.0.0/0:81,90\n0.0.0.0/0:85,85\n", "0.0.0.0/0:80-95", 0, "(none)"},
        {"0.0.0.0/0:81,90\n", "127.0.0.1:85", 1, "0.0.0.0/0:81,90\n"},
        // Narrower lines grant part of what is revoked, and stay.
        {"127.0.0.1/32:20,30\n", "20-30", 1, "127.0.0.1/32:20,30\n"},
        {"127.0.0.1/32:20,24\n127.0.0.1/32:26,30\n", "20-30", 1, "127.0.0.1/32:20,24\n127.0.0.1/32:26,30\n"},
        {"0.0.0.0/0:20,30\n127.0.0.1/32:25,40\n", "0.0.0.0/0:20-30", 1, "127.0.0.1/32:25,40\n"},
        {"127.0.0.1/32:31,40\n10.0.0.0/8:20,30\n", "127.0.0.0/8:20-30", 0, "127.0.0.1/32:31,40\n10.0.0.0/8:20,30\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rules) + "revoke " + c.words);
        sandbox::reset_policy();
        write_file(RULES, c.rules);
        const auto r = policy({"revoke", "tester", c.words});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(read(RULES), c.after);
    }
    // Each narrower line that still grants part of it is named.
    sandbox::reset_policy();
    write_file(RULES, "127.0.0.1/32:20,24\n127.0.0.1/32:26,30\n");
    const auto part = policy({"revoke", "tester", "0.0.0.0/0:20-30"});
    EXPECT_EQ(part.status, 1);
    EXPECT_EQ(part.err, "brindlet-policy: the revoke does not take effect: '0.0.0.0/0:20,30' is still granted in "
                        "part by '127.0.0.1/32:20,24'\n");
    EXPECT_NE(part.out.find("'0.0.0.0/0:20,30' is still granted in part by '127.0.0.1/32:26,30'"), std::string::npos)
        << part.out;
    EXPECT_TRUE(helper_status("127.0.0.1:20") == STATUS_GRANTED);

    // A port entry that admits everyone still grants what the revoke took out of the rule file.
    sandbox::reset_policy();
    write_file(DIR + "byport/85", "", 0, 0, 0755);
    write_file(RULES, "0.0.0.0/0:85,85\n[::]/0:85,85\n");
    const auto still = policy({"revoke", "tester", "85"});
    EXPECT_EQ(still.status, 1) << still.out << still.err;
    EXPECT_EQ(still.err,
              "brindlet-policy: the revoke does not take effect: byport/85: executable for this user: granted\n");
    EXPECT_EQ(read(RULES), "(none)");

    sandbox::reset_policy();
    write_file(RULES, "0.0.0.0/0:81,90\n");
    ASSERT_EQ(policy({"revoke", "tester", "0.0.0.0/0:85"}).status, 0);
    for (const auto &[request, granted] : std::vector<std::pair<const char *, bool>>{
             {"127.0.0.1:84", true}, {"127.0.0.1:85", false}, {"127.0.0.1:86", true}}) {
        EXPECT_EQ(helper_status(request) == STATUS_GRANTED, granted) << request;
    }
}

// A writer that takes no lock (an editor, a configuration tool) replaces the rule file after an
// edit read it and before the edit renames its own content over it: the edit starts over on what
// the writer left, so that the writer's change is kept.
TEST_F(Edits, ARuleFileReplacedDuringAnEditIsReadAgain)
{
    const std::string rival = "127.0.0.1/32:22,22\n127.0.0.1/32:25,25\n";
    const struct {
        std::vector<std::string> edit;
        const char *before;
        const char *after;
    } cases[] = {
        {{"grant", "tester", "127.0.0.1:443"},
         "127.0.0.1/32:22,22\n",
         "127.0.0.1/32:22,22\n127.0.0.1/32:25,25\n"
         "127.0.0.1/32:443,443\n"},
        {{"revoke", "tester", "127.0.0.1:22"}, "127.0.0.1/32:22,22\n127.0.0.1/32:443,443\n", "127.0.0.1/32:25,25\n"},
    };
    const std::string shim = sandbox::place_program(WRITER_AT_SYNC);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.edit[0]);
        sandbox::reset_policy();
        write_file(RULES, c.before);
        auto env = ENV;
        env.push_back("LD_PRELOAD=" + shim);
        env.push_back("RIVAL_FILE=" + RULES);
        env.push_back("RIVAL_CONTENT=" + rival);
        const auto r = policy(c.edit, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "replaced\n");
        EXPECT_EQ(read(RULES), c.after);
    }
}

// A group is granted a port, a range or an address by entries of its own, root:GROUP 0750, which
// grant --group makes and revoke --group removes; one that exists as anything else is named and
// left, and a new entry that would shut out a user's rule-file lines is made only when asked.
TEST_F(Edits, AGroupIsGrantedByEntriesOfItsOwn)
{
    write_file("/etc/group", read("/etc/group") + "web:x:6000:\n");
    const struct {
        std::vector<std::string> argv;
        int status;
        const char *said;  // in standard output or error
        std::vector<std::string> present, absent;
    } steps[] = {
        {{"grant", "--group", "web", "80"}, 0, "made byport/80, root's, of group web, mode 0750", {"byport/80"}, {}},
        {{"grant", "web", "80", "--group"},
         0,
         "byport/80 is already root's, of group web, mode 0750",
         {"byport/80"},
         {}},
        {{"grant", "--group", "web", "81-83"}, 0, "made byport/83", {"byport/81", "byport/82", "byport/83"}, {}},
        {{"grant", "--group", "web", "127.0.0.1:443"}, 0, "made byaddr/127.0.0.1:443", {"byaddr/127.0.0.1:443"}, {}},
        {{"grant", "--group", "web", "[::1]:443"}, 0, "made byaddr/[::1]:443", {"byaddr/[::1]:443"}, {}},
        {{"grant", "--group", "web", "85"},
         1,
         "byport/85 exists as a plain file (uid 0, root, mode 0755), not as root's, of group web, mode 0750",
         {"byport/85"},
         {}},
        {{"grant", "--group", "web", "86-90"},
         1,
         "shutting out tester (uid 4242): byuid/4242 line 1, '0.0.0.0/0:90,90', by byport/90",
         {},
         {"byport/86", "byport/90"}},
        {{"grant", "--group", "web", "86-90", "--shadow-ok"},
         0,
         "shuts out tester (uid 4242): byuid/4242 line 1, '0.0.0.0/0:90,90', by byport/90",
         {"byport/86", "byport/90"},
         {}},
        {{"revoke", "--group", "web", "81-83"}, 0, "removed byport/82", {"byport/80"}, {"byport/81", "byport/83"}},
        {{"revoke", "--group", "web", "81-83"}, 0, "nothing changed", {}, {"byport/81"}},
        {{"revoke", "--group", "web", "85"}, 1, "byport/85 exists as a plain file", {"byport/85"}, {}},
        {{"grant", "--group", "web", "2000"}, 1, "every port in the range is 1024 or above", {}, {"byport/2000"}},
        {{"grant", "--group", "nothing-here", "80"}, 2, "no such group: 'nothing-here'", {}, {}},
        {{"grant", "--group", "web", "10.0.0.0/8:80"}, 2, "no prefix length", {}, {}},
        {{"grant", "--shadow-ok", "tester", "80"}, 2, "--shadow-ok goes with --group", {}, {}},
    };
    write_file(DIR + "byport/85", "", 0, 0, 0755);
    write_file(RULES, "0.0.0.0/0:90,90\n");
    for (const auto &step : steps) {
        std::string shown;
        for (const std::string &arg : step.argv)
            shown += arg + " ";
        SCOPED_TRACE(shown);
        const auto r = policy(step.argv);
        EXPECT_EQ(r.status, step.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(step.said), std::string::npos) << r.out << r.err;
        for (const std::string &entry : step.present) {
            struct stat st {};
            ASSERT_EQ(lstat((DIR + entry).c_str(), &st), 0) << entry;
            if (entry != "byport/85") {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_gid, 6000u);
                EXPECT_EQ(st.st_mode & 07777, 0750u);
            }
        }
        for (const std::string &entry : step.absent)
            EXPECT_NE(access((DIR + entry).c_str(), F_OK), 0) << entry;
    }
    // The helper agrees: the group's members may bind, and no one else, rule-file grants included.
    const sandbox::Identity member = sandbox::user({sandbox::USER_GROUP, 6000});
    for (const char *request : {"127.0.0.1:80", "127.0.0.1:90", "127.0.0.1:443", "[::1]:443"}) {
        EXPECT_EQ(sandbox::run_as(member, sandbox::helper_command(request)).status, ENOTSOCK) << request;
        EXPECT_NE(helper_status(request), STATUS_GRANTED) << request;
    }
    // What the grants made, for a configuration tool.
    const auto r = policy({"grant", "--group", "web", "91-92", "--json"});
    const Json document = parsed(r);
    EXPECT_EQ(document["group"]["name"], "web");
    EXPECT_EQ(document["group"]["gid"], 6000);
    EXPECT_TRUE(document["file"].is_null());
    EXPECT_EQ(document["added"], (std::vector<std::string>{"byport/91", "byport/92"}));
    EXPECT_EQ(document["changed"], true);
    // No temporary file is left behind for lint to find.
    EXPECT_EQ(policy({"lint"}).out.find("byport/."), std::string::npos);
}

// An entry of the group's owner, group and mode that also has an access control list admits
// whom the list names besides the group: grant --group does not take it for its own, and
// revoke --group leaves it.
TEST_F(Edits, AGroupEntryWithAnAccessListIsNotTheGroups)
{
    write_file("/etc/group", read("/etc/group") + "web:x:6000:\n");
    ASSERT_EQ(policy({"grant", "--group", "web", "70"}).status, 0);
    // user::rwx user:bob:--x group::r-x mask::r-x other::---
    using E = sandbox::AccessListEntry;
    if (const int error = sandbox::set_access_list(
            DIR + "byport/70", {{E::OWNER, 7}, {E::USER, 1, 4243}, {E::OWNING_GROUP, 5}, {E::MASK, 5}, {E::OTHER, 0}});
        error != 0)
        GTEST_SKIP() << "no access control lists here: " << strerror(error);
    for (const char *edit : {"grant", "revoke"}) {
        SCOPED_TRACE(edit);
        const auto r = policy({edit, "--group", "web", "70"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "brindlet-policy: byport/70 has an access control list, so it is not only root's, of group "
                         "web, mode 0750: not changed (see brindlet-policy lint)\n");
        EXPECT_EQ(access((DIR + "byport/70").c_str(), F_OK), 0);
    }
}

// A bind may carry a scope ("[fe80::1%lo]:80"), which no entry or rule names: --check, explain
// and grant take it, and the address is judged whatever the scope, as the helper judges it.
TEST_F(Edits, AScopedAddressIsJudgedWithoutItsScope)
{
    write_file("/etc/group", read("/etc/group") + "web:x:6000:\n");
    write_file(RULES, "[fe80::1]/128:80,80\n");
    const std::string brindlet = sandbox::prefix() + "/bin/brindlet";
    const struct {
        bool as_root;
        std::vector<std::string> argv;
        int status;
        const char *said;  // in standard output or error
    } cases[] = {
        {false, {brindlet, "--check", "[fe80::1%lo]:80"}, 0, "[fe80::1]:80  granted\n"},
        {false, {brindlet, "--check", "[fe80::1%1]:80"}, 0, "[fe80::1]:80  granted\n"},
        {false, {brindlet, "--check", "[fe80::1%lo]:81"}, 1, "[fe80::1]:81  refused"},
        {false,
         {brindlet, "--check", "[fe80::1%nosuch]:80"},
         2,
         "not a scope (an interface's name or number): 'nosuch'"},
        {true, {policy_tool(), "explain", "tester", "[fe80::1%lo]:80"}, 0, "covers [fe80::1]:80: granted"},
        {true, {policy_tool(), "grant", "tester", "[fe80::1%lo]:443"}, 0, "added '[fe80::1]/128:443,443'"},
        {true, {policy_tool(), "grant", "tester", "[fe80::1%nosuch]:443"}, 2, "not a scope"},
        {true, {policy_tool(), "grant", "--group", "web", "[fe80::1%lo]:444"}, 0, "made byaddr/[fe80::1]:444"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[1] + " " + c.argv.back());
        const auto r = sandbox::run_as(c.as_root ? sandbox::ROOT : sandbox::user(), c.argv, ENV);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(read(RULES), "[fe80::1]/128:80,80\n[fe80::1]/128:443,443\n");
    EXPECT_EQ(helper_status("[fe80::1]:443"), STATUS_GRANTED);
}

}  // namespace
