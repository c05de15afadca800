// The installed example systemd units, as systemd itself loads them: systemd-analyze verify
// runs a manager of its own, with no systemd running, and warns of an unknown setting or a
// missing program without failing, so anything it says fails the test.
#include "test_base.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr const char *ANALYZE = "/usr/bin/systemd-analyze";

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

INSTANTIATE_TEST_SUITE_P(Examples, ExampleUnits, ::testing::ValuesIn(UNITS),
                         [](const ::testing::TestParamInfo<Unit> &info) {
                             return info.param.manager[2] == 's' ? std::string("system") : std::string("user");
                         });

}  // namespace
