// The installed bash completion of brindlet and brindlet-policy, loaded in bash as a user's
// shell loads it, against entries made in the sandbox.
#include "test_base.h"

#include <ostream>
#include <string>

namespace {

// Loads both completion files, splits the line $1 into words as readline does (at blanks and
// at "=" and ":", which are in COMP_WORDBREAKS), runs the command's completion function for
// the last word and prints the candidates, sorted, on one line.
const char DRIVER[] = R"(
completions=$2
. "$completions/brindlet-policy" && . "$completions/brindlet" || exit 99
line=$1
COMP_LINE=$line
COMP_POINT=${#line}
mapfile -t COMP_WORDS < <(printf '%s' "$line" | sed -E 's/([=:])/\n\1\n/g; s/ +/\n/g' | sed '/^$/d')
case $line in *" " | *= | *:) COMP_WORDS+=("") ;; esac
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
case ${COMP_WORDS[0]} in
    brindlet) _brindlet ;;
    brindlet-policy) _brindlet_policy ;;
esac
printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
)";

struct Case {
    const char *line;
    const char *candidates;
};

const Case CASES[] = {
    {"brindlet --ver", "--verbose --version "},
    {"brindlet --mode=", "auto preload seccomp "},
    {"brindlet --mode se", "seccomp "},
    {"brindlet vzprog", "vzprog-a vzprog-b "},  // vzprog-c is not executable
    {"brindlet --verbose --depth 2 -- vzprog", "vzprog-a vzprog-b "},
    {"brindlet --check ", "22 443 80 "},
    {"brindlet --check 127.0.0.1:", "443 80 "},         // the address's entries and port entries
    {"brindlet-policy ", "--help --version explain grant lint list revoke "},
    {"brindlet-policy gr", "grant "},
    {"brindlet-policy grant tes", "tester "},
    {"brindlet-policy revoke tester 4", "443 "},
    {"brindlet-policy explain tester [::1]:", "22 80 "},
};

void PrintTo(const Case &c, std::ostream *out) { *out << '\'' << c.line << '\''; }

class Completion : public SandboxTest<::testing::TestWithParam<Case>> {
protected:
    void prepare() override
    {
        sandbox::write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0755);
        sandbox::write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0755);
        sandbox::write_file(sandbox::policy_path("byaddr/[::1]:22"), "", 0, 0, 0755);
        sandbox::make_dir("/tmp/completion-bin", 0, 0, 0755);
        sandbox::write_file("/tmp/completion-bin/vzprog-a", "", 0, 0, 0755);
        sandbox::write_file("/tmp/completion-bin/vzprog-b", "", 0, 0, 0755);
        sandbox::write_file("/tmp/completion-bin/vzprog-c", "", 0, 0, 0644);
    }
};

TEST_P(Completion, OffersWhatFitsTheWordBeingTyped)
{
    const std::string completions = sandbox::prefix() + "/share/bash-completion/completions";
    const sandbox::Result result = sandbox::run_as(
        sandbox::user(), {"/bin/bash", "--norc", "-c", DRIVER, "bash", GetParam().line, completions},
        {"PATH=/tmp/completion-bin:/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, GetParam().candidates) << GetParam().line;
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Lines, Completion, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &info) { return "line" + std::to_string(info.index); });

}  // namespace
