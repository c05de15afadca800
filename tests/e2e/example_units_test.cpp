// The installed example systemd units, as systemd itself loads them: systemd-analyze verify
// runs a manager of its own, with no systemd running, and warns of an unknown setting or a
// missing program without failing, so anything it says fails the test.
#include "test_base.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr const char *ANALYZE = "/usr/bin/systemd-analyze";
constexpr const char *SETPRIV = "/usr/bin/setpriv";

struct Unit {
    const char *name;
    const char *manager;  // the option for systemd-analyze: --system or --user
};

const Unit UNITS[] = {
    {"brindlet-web.service", "--system"},
    {"brindlet-web-user.service", "--user"},
};

void PrintTo(const Unit &unit, std::ostream *out) { *out << unit.name; }

class ExampleUnits : public SandboxTest<::testing::TestWithParam<Unit>> {
protected:
    void prepare() override
    {
        if (access(ANALYZE, X_OK) != 0)
            GTEST_SKIP() << "no systemd-analyze here";
        // What the manager makes at run time goes to a /run of the sandbox's own.
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
        sandbox::make_dir("/run/user/0", 0, 0, 0700);
    }
};

TEST_P(ExampleUnits, VerifyWithoutAWord)
{
    const std::string unit = sandbox::prefix() + "/share/doc/vavudazuvar/examples/" + GetParam().name;
    const sandbox::Result result = sandbox::run_as(
        sandbox::ROOT, {ANALYZE, GetParam().manager, "verify", unit},
        {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=/run/user/0", "SYSTEMD_LOG_COLOR=0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
}

// brindlet(1) shows each unit as installed, without its comments.
TEST_P(ExampleUnits, ShownInTheManualAsInstalled)
{
    std::ifstream unit(sandbox::prefix() + "/share/doc/vavudazuvar/examples/" + GetParam().name);
    std::string shown;
    for (std::string line; std::getline(unit, line);)
        if (line.rfind('#', 0) != 0 && !(shown.empty() && line.empty()))
            shown += line + "\n";
    ASSERT_NE(shown, "");
    // A package's manual pages are compressed.
    const std::string page = sandbox::prefix() + "/share/man/man1/brindlet.1";
    const sandbox::Result manual = sandbox::run_as(
        sandbox::ROOT, {"/bin/sh", "-c", "gzip -dc \"$0.gz\" 2>/dev/null || cat \"$0\"", page}, {"PATH=/usr/bin:/bin"});
    std::string text = manual.out;
    for (std::string::size_type at; (at = text.find("\\-")) != std::string::npos;)
        text.erase(at, 1);
    EXPECT_NE(text.find(shown), std::string::npos) << "brindlet(1) does not show, as installed:\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleUnits, ::testing::ValuesIn(UNITS),
                         [](const ::testing::TestParamInfo<Unit> &param_info) {
                             return param_info.param.manager[2] == 's' ? std::string("system") : std::string("user");
                         });

// The capabilities that the system unit leaves in its bounding set, as setpriv names them
// ("-all,+net_bind_service"): read from the installed unit, so that the test follows it.
std::string unit_bounding_set()
{
    std::ifstream unit(sandbox::prefix() + "/share/doc/vavudazuvar/examples/brindlet-web.service");
    const std::string key = "CapabilityBoundingSet=";
    std::string set = "-all";
    for (std::string line; std::getline(unit, line);) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::istringstream names(line.substr(key.size()));
        for (std::string name; names >> name;) {
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            set += ",+" + name.substr(name.rfind("cap_", 0) == 0 ? 4 : 0);
        }
    }
    return set;
}

struct BoundCase {
    const char *name;
    const char *mode;      // brindlet's --mode
    bool unit_set;         // the unit's bounding set, or one without any capability
    const char *expected;  // what the program prints
};

const BoundCase BOUND_CASES[] = {
    {"preload", "--mode=preload", true, "bound 127.0.0.1:80\n"},
    {"seccomp", "--mode=seccomp", true, "bound 127.0.0.1:80\n"},
    // The helper's bind needs the capability: without it in the bounding set, the grant is
    // refused, which shows that the bounding set reaches the helper.
    {"without_any_capability", "--mode=preload", false, "errno 13\n"},
};

void PrintTo(const BoundCase &c, std::ostream *out) { *out << c.name; }

// The program that the system unit runs, binding its port through brindlet as the unit's user,
// under the unit's capability bounding set.
class UnitBoundingSet : public SandboxTest<::testing::TestWithParam<BoundCase>> {};

TEST_P(UnitBoundingSet, HelperStillBinds)
{
    if (access("/usr/bin/python3", X_OK) != 0 || access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 and " << SETPRIV;
    sandbox::write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0755);
    const std::string set = GetParam().unit_set ? unit_bounding_set() : "-all";
    if (GetParam().unit_set) {
        ASSERT_NE(set, "-all") << "no CapabilityBoundingSet= in the system unit";
    }
    const char *program = "import socket\n"
                          "s = socket.socket()\n"
                          "try:\n"
                          "    s.bind(('127.0.0.1', 80))\n"
                          "    print('bound %s:%d' % s.getsockname())\n"
                          "except OSError as e:\n"
                          "    print('errno', e.errno)\n";
    const std::string user = std::to_string(sandbox::USER_ID), group = std::to_string(sandbox::USER_GROUP);
    const sandbox::Result result = sandbox::run_as(sandbox::ROOT,
                                                   {SETPRIV, "--bounding-set", set, "--reuid", user, "--regid", group,
                                                    "--groups", group, "--", sandbox::prefix() + "/bin/brindlet",
                                                    GetParam().mode, "/usr/bin/python3", "-c", program},
                                                   {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(result.out, GetParam().expected) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Examples, UnitBoundingSet, ::testing::ValuesIn(BOUND_CASES),
                         [](const ::testing::TestParamInfo<BoundCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
