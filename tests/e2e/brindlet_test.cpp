// What brindlet says of the privileged binds of the program it runs, in both modes: the refused
// ones by default, nothing with --quiet, every one with --verbose.
#include "sandbox.h"
#include "test_base.h"

#include <string>
#include <vector>

namespace {

const std::vector<std::string> ENV = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};

std::string brindlet() { return sandbox::prefix() + "/bin/brindlet"; }

class Brindlet : public SandboxTest<> {
protected:
    void prepare() override
    {
        sandbox::write_file(sandbox::permission_dir() + "/byport/80", "", 0, 0, 0755);
        probe_ = sandbox::place_program(BIND_PROBE);
    }

    std::string probe_;
};

TEST_F(Brindlet, ReportsTheRefusalsUnlessToldOtherwise)
{
    const std::string granted = "vavudazuvar: 127.0.0.1:80 granted\n";
    const std::string refused = "vavudazuvar: 127.0.0.1:81 refused: no rule file for you, or the bind itself failed: "
                                "Operation not permitted (helper status 1)\n";
    const struct {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> environment;
        std::string said;  // of a granted bind, then of a refused one
    } cases[] = {
        {"by default", {}, {}, refused},
        {"--quiet", {"--quiet"}, {}, ""},
        {"--verbose", {"--verbose"}, {}, granted + refused},
        {"the last of --verbose and --quiet", {"--verbose", "--quiet"}, {}, ""},
        {"VAVUDAZUVAR_VERBOSE=1", {}, {"VAVUDAZUVAR_VERBOSE=1"}, granted + refused},
        {"--quiet over VAVUDAZUVAR_VERBOSE=1", {"--quiet"}, {"VAVUDAZUVAR_VERBOSE=1"}, ""},
        // A brindlet that a program under brindlet starts inherits its default.
        {"--quiet under another brindlet", {"--quiet"}, {"VAVUDAZUVAR_REPORT=refusals"}, ""},
        // Set by whoever starts brindlet, the setting stays as it is: only "refusals" reports.
        {"VAVUDAZUVAR_REPORT=none", {}, {"VAVUDAZUVAR_REPORT=none"}, ""},
    };
    for (const char *mode : {"--mode=preload", "--mode=seccomp"})
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(mode) + ", " + c.what);
            std::vector<std::string> env = ENV;
            env.insert(env.end(), c.environment.begin(), c.environment.end());
            std::string said;
            for (const char *port : {"80", "81"}) {
                std::vector<std::string> argv = {brindlet(), mode};
                argv.insert(argv.end(), c.options.begin(), c.options.end());
                argv.insert(argv.end(), {probe_, "once", "127.0.0.1", port});
                const auto r = sandbox::run_as(sandbox::user(), argv, env);
                EXPECT_EQ(r.out, std::string(port) == "80" ? "bound 127.0.0.1:80\n" : "errno 13 (Permission denied)\n");
                said += r.err;
            }
            EXPECT_EQ(said, c.said);
        }
}

}  // namespace
