// The installed bash completion of brindlet and brindlet-policy, loaded in bash as a user's
// shell loads it, against entries made in the sandbox.
#include "test_base.h"

#include <ostream>
#include <string>
#include <unistd.h>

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
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
)";

struct Case {
    const char *line;
    const char *candidates;
};

const Case CASES[] = {
    {"brindlet --ver", "--verbose --version "},
    {"brindlet --q", "--quiet "},
    {"brindlet --mode=", "auto preload seccomp "},
    {"brindlet --mode se", "seccomp "},
    {"brindlet vzprog", "vzprog-a vzprog-b "},  // vzprog-c is not executable
    {"brindlet --verbose --depth 2 -- vzprog", "vzprog-a vzprog-b "},
    {"brindlet --check ", "22 443 80 "},
    {"brindlet --check 127.0.0.1:", "443 80 "},  // the address's entries and port entries
    {"brindlet --li", "--listen "},
    {"brindlet --d", "--datagram --depth "},
    {"brindlet --listen ", "22 443 80 "},
    {"brindlet --listen 127.0.0.1:", "443 80 "},
    {"brindlet --listen=127.0.0.1:4", "443 "},
    {"brindlet --listen 8", "80 "},
    {"brindlet --fdname ", ""},
    {"brindlet --argv0 ", ""},
    {"brindlet --a", "--argv0 "},
    {"brindlet --argv0 vzprog vzprog", "vzprog-a vzprog-b "},  // past the name, the program
    {"brindlet --listen [::1]:80 --fdname web:tls vzprog", "vzprog-a vzprog-b "},
    {"brindlet --listen=127.0.0.1:80 --datagram -- vzprog", "vzprog-a vzprog-b "},
    {"brindlet-policy ", "--help --version explain grant lint list ports revoke "},
    {"brindlet-policy ports -", "--all --help --json "},
    {"brindlet-policy list tester --", "--help --json "},
    {"brindlet-policy grant tester -", "--group --help --json --shadow-ok "},
    {"brindlet-policy revoke tester --", "--group --help --json "},
    {"brindlet-policy grant --group sta", "staff "},
    {"brindlet-policy gr", "grant "},
    {"brindlet-policy grant tes", "tester "},
    {"brindlet-policy grant tester 4", "443 "},
    {"brindlet-policy explain tester [::1]:", "22 80 "},
};

void PrintTo(const Case &c, std::ostream *out) { *out << '\'' << c.line << '\''; }

// The entries and programs that the completions are offered.
void lay_out_entries()
{
    sandbox::write_file(sandbox::policy_path("byport/80"), "", 0, 0, 0755);
    sandbox::write_file(sandbox::policy_path("byaddr/127.0.0.1:443"), "", 0, 0, 0755);
    sandbox::write_file(sandbox::policy_path("byaddr/[::1]:22"), "", 0, 0, 0755);
    sandbox::make_dir("/tmp/completion-bin", 0, 0, 0755);
    sandbox::write_file("/tmp/completion-bin/vzprog-a", "", 0, 0, 0755);
    sandbox::write_file("/tmp/completion-bin/vzprog-b", "", 0, 0, 0755);
    sandbox::write_file("/tmp/completion-bin/vzprog-c", "", 0, 0, 0644);
}

class Completion : public SandboxTest<::testing::TestWithParam<Case>> {
protected:
    void prepare() override { lay_out_entries(); }
};

// Completes `line` in bash as `who`, whose home is /tmp.
sandbox::Result complete(const sandbox::Identity &who, const char *line)
{
    const std::string completions = sandbox::prefix() + "/share/bash-completion/completions";
    return sandbox::run_as(who, {"/bin/bash", "--norc", "-c", DRIVER, "bash", line, completions},
                           {"PATH=/tmp/completion-bin:/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C"});
}

TEST_P(Completion, OffersWhatFitsTheWordBeingTyped)
{
    const sandbox::Result result = complete(sandbox::user(), GetParam().line);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, GetParam().candidates) << GetParam().line;
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Lines, Completion, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             return "line" + std::to_string(param_info.index);
                         });

// revoke offers what the user's rule file grants, in the words that revoke takes, and nothing
// else: not the entries, not what the file holds that covers nothing or is no rule (the last
// two lines, which bash would run or expand if they reached it as words).
const char RULES[] = "0.0.0.0/0:53,53\n"
                     "[::]/0:53,53\n"
                     "127.0.0.0/8:400,450\n"
                     "[::1]/128:22,22\n"
                     "10.1.2.3/8:25,25\n"
                     "0.0.0.0/0:{80..81},80\n"
                     "$(cd;id>ran)\n";

const Case REVOKE_CASES[] = {
    {"brindlet-policy revoke tester ", "127.0.0.0/8:400-450 53 [::1]/128:22 "},
    {"brindlet-policy revoke tester 5", "53 "},
    {"brindlet-policy revoke tester 127.0.0.0/8:", "400-450 "},
    {"brindlet-policy revoke tester [::1]/128:", "22 "},
    {"brindlet-policy revoke tester 4", ""},  // byport/443 is no rule of the file
    {"brindlet-policy revoke root ", ""},     // no rule file
};

class RevokeCompletion : public SandboxTest<::testing::TestWithParam<Case>> {
protected:
    void prepare() override
    {
        lay_out_entries();
        sandbox::write_file(sandbox::user_rules(), RULES);
        sandbox::remove_path("/tmp/ran");
    }
};

TEST_P(RevokeCompletion, OffersTheRulesOfTheUsersRuleFile)
{
    const sandbox::Result result = complete(sandbox::ROOT, GetParam().line);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, GetParam().candidates) << GetParam().line;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "a line of the rule file was run";
}

INSTANTIATE_TEST_SUITE_P(Lines, RevokeCompletion, ::testing::ValuesIn(REVOKE_CASES),
                         [](const ::testing::TestParamInfo<Case> &param_info) {
                             return "line" + std::to_string(param_info.index);
                         });

// Whoever may write byport/ or byaddr/ (an administrator may give that to a group) chooses the
// names there. Root completing a request must neither run what a name holds nor be offered a
// name that is no entry. Each name, given to bash as a word to expand, runs `id` in the home
// directory or turns into candidates of its own; it sits beside the entries of `Completion`.
struct HostileCase {
    const char *name;
    const char *line;
    const char *candidates;
};

const HostileCase HOSTILE_CASES[] = {
    {"byport/$(cd;id>ran)", "brindlet-policy grant tester ", "22 443 80 "},
    {"byport/`cd;id>ran`", "brindlet --check ", "22 443 80 "},
    {"byport/$((20+3))", "brindlet --check ", "22 443 80 "},
    {"byport/${HOME:+99}", "brindlet --check ", "22 443 80 "},
    {"byport/{20..21}", "brindlet --check ", "22 443 80 "},
    {"byport/25 26", "brindlet --check ", "22 443 80 "},
    {"byport/080", "brindlet --check ", "22 443 80 "},
    {"byport/+81", "brindlet --check ", "22 443 80 "},
    {"byport/8080", "brindlet --check ", "22 443 80 "},
    {"byaddr/127.0.0.1:$(cd;id>ran)", "brindlet --check 127.0.0.1:", "443 80 "},
    {"byaddr/127.0.0.1:`cd;id>ran`", "brindlet-policy explain tester 127.0.0.1:", "443 80 "},
    {"byaddr/127.0.0.1:{30..31}", "brindlet --check 127.0.0.1:", "443 80 "},
    {"byaddr/[::1]:$(cd;id>ran)", "brindlet --check [::1]:", "22 80 "},
    {"byaddr/$(cd;id>ran):82", "brindlet --check ", "22 443 80 "},
    {"byaddr/[$(cd;id>ran)]:84", "brindlet --check ", "22 443 80 "},
    {"byaddr/127.0.0.01:83", "brindlet --check ", "22 443 80 "},
};

void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name << " '" << c.line << '\''; }

class CompletionAmongHostileNames : public SandboxTest<::testing::TestWithParam<HostileCase>> {
protected:
    void prepare() override
    {
        lay_out_entries();
        sandbox::write_file(sandbox::policy_path(GetParam().name), "", 0, 0, 0755);
        sandbox::remove_path("/tmp/ran");
    }
};

TEST_P(CompletionAmongHostileNames, OffersOnlyEntriesAndRunsNoName)
{
    const sandbox::Result result = complete(sandbox::ROOT, GetParam().line);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, GetParam().candidates) << GetParam().line;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(access("/tmp/ran", F_OK), 0) << "the name was run";
}

INSTANTIATE_TEST_SUITE_P(Names, CompletionAmongHostileNames, ::testing::ValuesIn(HOSTILE_CASES),
                         [](const ::testing::TestParamInfo<HostileCase> &param_info) {
                             return "name" + std::to_string(param_info.index);
                         });

}  // namespace
