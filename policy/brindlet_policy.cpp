// brindlet-policy: says why binds are granted or refused, and checks and edits the permission
// directory. It judges with the helper's own entry names and rule-line parsing.
#include "decision.h"
#include "entry_names.h"
#include "group_edit.h"
#include "hosts.h"
#include "json_output.h"
#include "lint.h"
#include "lint_checks.h"
#include "listing.h"
#include "ports.h"
#include "requests.h"
#include "rule_edit.h"
#include "rule_file.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

// Each command works on this directory; only lint can be pointed at another one by its operand.
const std::string DIRECTORY = PERMISSION_DIRECTORY;

// PERMISSION_DIRECTORY is joined to its neighbours by literal concatenation, so it has to stay a
// string literal macro.
const char USAGE[] = "usage: brindlet-policy lint [DIR] [--json]\n"
                     "       brindlet-policy explain USER [ADDRESS:]PORT [--json]\n"
                     "       brindlet-policy list [USER] [--json]\n"
                     "       brindlet-policy ports [--all] [--json]\n"
                     "       brindlet-policy grant USER [ADDRESS[/LEN]:]PORT[-LAST] [--json]\n"
                     "       brindlet-policy revoke USER [ADDRESS[/LEN]:]PORT[-LAST] [--json]\n"
                     "       brindlet-policy grant --group GROUP [ADDRESS:]PORT[-LAST] [--shadow-ok] [--json]\n"
                     "       brindlet-policy revoke --group GROUP [ADDRESS:]PORT[-LAST] [--json]\n"
                     "\n"
                     "Checks and edits the permission directory " PERMISSION_DIRECTORY ", and says why a bind is\n"
                     "granted or refused. ADDRESS is A.B.C.D, [IPV6] or a name in /etc/hosts (each of its\n"
                     "addresses); without one, a request means the IPv4 wildcard 0.0.0.0, and a grant covers\n"
                     "every address of both families.\n"
                     "\n"
                     "  lint     report everything that makes the policy behave other than meant; exit 1 if any\n"
                     "  explain  the helper's decision for USER (a name or an ID), stage by stage; exit 0 when\n"
                     "           granted, 1 when refused (needs root)\n"
                     "  list     who may bind what: every entry with who its execute bits admit, every rule\n"
                     "  ports    who holds privileged ports now, and what the policy says about each today; exit 1\n"
                     "           when one is refused now\n"
                     "  grant    add a rule line to USER's rule file, creating it when needed (needs root)\n"
                     "  revoke   take those ports out of USER's rule file again (needs root)\n"
                     "\n"
                     "With --json, the answer is one JSON document on standard output (see brindlet-policy(8)).\n"
                     "Options may stand anywhere, before the command too.\n"
                     "Run 'brindlet-policy COMMAND --help' for one command.\n";

// Pairs of command and help text, which main searches before it checks whether the command exists.
// A new command needs a row here for its --help, a row in COMMAND_OPTIONS to be known at all, and
// a branch at the end of main.
const char *const COMMAND_USAGE[][2] = {
    {"lint",
     "usage: brindlet-policy lint [DIR] [--json]\n"
     "Reports, one line each as PATH[:LINE]: PROBLEM, whatever makes the policy in DIR (default\n" PERMISSION_DIRECTORY
     ") behave other than its author meant: rule lines that are no rule or can\n"
     "never grant, entry names that never match, entries no one can execute, missing\n"
     "subdirectories, anything that root does not own or others could write, and links that\n"
     "lead outside DIR. Exit 0 clean (with one closing line), 1 with findings. --json: one\n"
     "JSON document instead.\n"},
    {"explain", "usage: brindlet-policy explain USER [ADDRESS:]PORT [--json]\n"
                "Works out the helper's decision for USER, stage by stage, as root. Exit 0 when granted,\n"
                "1 when refused, 2 for bad usage. --json: one JSON document instead.\n"},
    {"list", "usage: brindlet-policy list [USER] [--json]\n"
             "Shows who may bind what: each port and address entry with the users and groups whose\n"
             "execute bits admit them, and the rules of every rule file in words; a line meant as a\n"
             "rule that covers nothing is shown as such. Only what the helper looks up is shown (lint\n"
             "names the rest). With USER, only the rules of USER's rule file. --json: one JSON\n"
             "document instead.\n"},
    {"ports", "usage: brindlet-policy ports [--all] [--json]\n"
              "Lists, one line each, the sockets of this network namespace that hold a port from 1 to\n"
              "1023, or below net.ipv4.ip_unprivileged_port_start where that is higher (TCP listening,\n"
              "bound or connected, but not accepted by a listener; UDP; IPv4 and IPv6): protocol,\n"
              "address and port, the owner, the processes that hold it with their descriptors, and\n"
              "what grants it now: the kernel ('granted by the kernel: ...', for a port from\n"
              "net.ipv4.ip_unprivileged_port_start up or a holder with CAP_NET_BIND_SERVICE), or the\n"
              "policy for that user and address: 'granted by ...', or 'refused now: ...' for a socket\n"
              "that outlived its grant; from 1024 up, 'held by privilege the helper does not give'.\n"
              "Root's sockets only with --all. Run as another user than root, only that user's own\n"
              "sockets. Exit 0 when each has some grant, 1 when any is refused now, undecided or held\n"
              "by privilege the helper does not give. --json: one JSON document instead.\n"},
    {"grant", "usage: brindlet-policy grant USER [ADDRESS[/LEN]:]PORT[-LAST] [--json]\n"
              "Adds the rule to USER's rule file (root-owned, mode 644 when new), atomically, keeping\n"
              "every other line as it is. Without an address, grants the ports on every address of both\n"
              "families; a name in /etc/hosts, each of its addresses. What is already granted is left\n"
              "alone. Refuses when the permission directory, byuid/ or the rule file is not root's or\n"
              "anyone else may write it. Exit 0 when done or already so, 1 when refused or when it would\n"
              "not take effect (a rule that never grants, an entry that refuses USER first), 2 for bad\n"
              "usage. --json: one JSON document instead.\n"
              "With --group, makes the port or address entry of each port root's, of GROUP, mode 0750,\n"
              "refusing one that exists as anything else; the users outside GROUP whose rule-file lines\n"
              "it would shut out are named, and nothing is made unless --shadow-ok is given.\n"},
    {"revoke", "usage: brindlet-policy revoke USER [ADDRESS[/LEN]:]PORT[-LAST] [--json]\n"
               "Takes the ports out of every line of USER's rule file for the same address and prefix,\n"
               "atomically, cutting a wider range to what is left and keeping every other line; a file\n"
               "left with nothing at all is removed. Exit 0 when done or already so, 1 when refused or\n"
               "when another line or an entry still grants it, 2 for bad usage. --json: one JSON\n"
               "document instead. With --group, removes GROUP's entries that grant --group made.\n"},
};

// With `json_command`, standard output gets the failure as that command's JSON document too, so
// that a program reading it never meets an empty answer.
int fail(const std::string &message, int status = 2, const char *json_command = nullptr)
{
    (void)fprintf(stderr, "brindlet-policy: %s\n", message.c_str());
    // The words go to standard error in both forms, so standard output holds nothing but the
    // document. Callers pass the command's name only when --json was given.
    if (json_command != nullptr)
        (void)fputs(error_json(json_command, message).c_str(), stdout);
    return status;
}

// A command line that is wrong: the reason, and where to read more.
int usage_error(const std::string &why)
{
    (void)fprintf(stderr, "brindlet-policy: %s\nTry 'brindlet-policy --help' for more information.\n", why.c_str());
    // 2 keeps a command line that could not be used apart from 1, which the commands return for a
    // negative answer such as findings or a refusal.
    return 2;
}

// A command line, its options taken out wherever they stood.
struct Options {
    // Must be set before read_options runs, which picks the accepted options by it.
    std::string command;
    // In the order given. read_options does not limit their number; each command checks that
    // itself.
    std::vector<std::string> operands;
    bool json = false;
    bool all = false;        // ports: root's sockets too
    bool group = false;      // grant, revoke: USER names a group, whose entries are edited
    bool shadow_ok = false;  // grant --group: make the entry although it shuts out rule-file grants
};

// The options each command takes (--help aside, which every command takes).
const struct {
    // This table also decides which commands exist: main refuses a name that has no row here.
    const char *command;
    std::vector<std::string> options;
} COMMAND_OPTIONS[] = {
    {"lint", {"--json"}},
    {"explain", {"--json"}},
    {"list", {"--json"}},
    {"ports", {"--all", "--json"}},
    {"grant", {"--json", "--group", "--shadow-ok"}},
    {"revoke", {"--json", "--group"}},
};

// Takes the options of `options->command` out of `args`, wherever they stand ("--" ends them).
// False, with what is wrong, for one the command does not take.
bool read_options(const std::vector<std::string> &args, Options *options, std::string *why)
{
    // Stays null for a command without a row, and then each option is refused. main turns such
    // commands away earlier, so this is a second guard.
    const std::vector<std::string> *known = nullptr;
    for (const auto &c : COMMAND_OPTIONS)
        if (options->command == c.command)
            known = &c.options;
    // Once "--" was seen, the rest are operands whatever they look like: `lint -- --json` checks a
    // directory named --json and leaves json false.
    bool operands_only = false;
    for (const std::string &arg : args) {
        // An empty argument and a lone "-" count as operands; an option has a dash and at least
        // one more character.
        if (operands_only || arg.size() < 2 || arg[0] != '-') {
            options->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operands_only = true;
            continue;
        }
        // The whole word must match, so there are no abbreviations and no --name=value. As the row
        // belongs to one command, `lint --all` fails here, and a flag in Options can only be true
        // for a command that lists it. --help does not get this far, since main answers it first.
        if (known == nullptr || std::find(known->begin(), known->end(), arg) == known->end()) {
            *why = "unknown option '" + arg + "' for " + options->command;
            return false;
        }
        // Or-ing keeps what earlier arguments set, so a repeated option does no harm and the order
        // does not matter.
        options->json = options->json || arg == "--json";
        options->all = options->all || arg == "--all";
        options->group = options->group || arg == "--group";
        options->shadow_ok = options->shadow_ok || arg == "--shadow-ok";
    }
    return true;
}

// Only 1 takes the singular: 0 gives "0 entries", 1 gives "1 entry".
std::string counted(unsigned n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Returns 0 for a policy without findings, 1 with findings and 2 for too many operands. The text
// and JSON forms share one report, so both exit alike.
int lint(const Options &options)
{
    const bool json = options.json;
    const std::vector<std::string> &args = options.operands;
    if (args.size() > 1)
        return usage_error("lint takes at most one directory");
    const std::string dir = args.empty() ? DIRECTORY : args[0];
    const LintReport report = lint_policy(dir);
    if (json) {
        (void)fputs(lint_json(dir, report).c_str(), stdout);
        return report.findings.empty() ? 0 : 1;
    }
    for (const std::string &f : report.findings)
        printf("%s\n", printable(f).c_str());
    // The closing line below says "no problems", so it must not be reached once anything was
    // found.
    if (!report.findings.empty())
        return 1;
    // With one entry and two rule files this ends as "1 entry, 2 rule files, no problems", which
    // shows that the directory was really looked through.
    printf("%s: %s, %s, no problems\n", dir.c_str(), counted(report.entries, "entry", "entries").c_str(),
           counted(report.rule_files, "rule file", "rule files").c_str());
    return 0;
}

// Checks run from the cheapest to the one that needs root: operand count, user, request, then
// privilege. A mistyped user or port is therefore named as such to an ordinary user too.
int explain_command(const Options &options)
{
    const bool json = options.json;
    const std::vector<std::string> &args = options.operands;
    if (args.size() != 2)
        return usage_error("explain needs USER and [ADDRESS:]PORT");
    // find_account tries the word as a name before it reads it as a number, so an account whose
    // name is all digits wins over that ID. A number without an account is still accepted, and is
    // judged with the group 65534 alone.
    Account account{};
    if (std::string why; !find_account(args[0], &account, &why))
        return fail(why, 2, json ? "explain" : nullptr);
    std::vector<Request> requests;
    if (std::string why; !parse_requests(args[1], AF_INET, &requests, &why))
        return usage_error(why);
    if (geteuid() != 0)
        return fail("explain needs root: it reads every rule file and tests entries as the user", 2,
                    json ? "explain" : nullptr);
    // A name stands for each of its addresses, and each is judged by itself.
    bool all_granted = true;
    // Filled only for --json, because the document can be written only once all the addresses are
    // judged; the text form prints each one as it goes.
    std::vector<std::pair<Request, Explanation>> judged;
    for (const Request &request : requests) {
        // This overload starts a fresh PolicyReading on each call, so nothing read for one address
        // is reused for the next. The judgement's enter_directory changes this process's working
        // directory, so later code must not count on relative paths.
        const Explanation e = explain(account, request, DIRECTORY);
        // One address that is not granted settles the exit status: a name with two addresses, one
        // granted and one refused, prints both verdicts and returns 1.
        all_granted = all_granted && e.status == 0;
        if (json) {
            judged.emplace_back(request, e);
            continue;
        }
        printf("%s binding %s:\n", describe_account(account).c_str(), request_text(request).c_str());
        for (size_t i = 0; i < e.steps.size(); ++i)
            printf("  %zu. %s\n", i + 1, e.steps[i].c_str());
        printf("%s\n", verdict_text(e).c_str());
    }
    if (json)
        (void)fputs(explain_json(account, judged).c_str(), stdout);
    return all_granted ? 0 : 1;
}

int list(const Options &options)
{
    const bool json = options.json;
    const std::vector<std::string> &args = options.operands;
    if (args.size() > 1)
        return usage_error("list takes at most a user");
    // Without a USER this stays zeroed, and uid 0 would read as root. The `!args.empty()` passed
    // beside the uid below tells the listing whether the uid counts.
    Account account{};
    if (!args.empty())
        if (std::string why; !find_account(args[0], &account, &why))
            return fail(why, 2, json ? "list" : nullptr);
    // The text form prints for itself and its status is handed on as it is; only the JSON form
    // collects the listing first.
    if (!json)
        return list_policy(DIRECTORY, !args.empty(), account.uid);
    const PolicyListing listing = collect_listing(DIRECTORY, !args.empty(), account.uid);
    // Problems go to standard error and do not stop the listing: the document is still written,
    // and the exit status becomes 1.
    for (const std::string &problem : listing.problems)
        (void)fprintf(stderr, "brindlet-policy: %s\n", problem.c_str());
    (void)fputs(list_json(listing).c_str(), stdout);
    return listing.problems.empty() ? 0 : 1;
}

// Returns 0 when each listed port has a grant, 1 when one has none, and 2 when the command line is
// wrong or the sockets could not be listed.
int ports(const Options &options)
{
    const bool json = options.json;
    const bool all = options.all;
    if (!options.operands.empty())
        return usage_error("ports takes only --all and --json, not '" + options.operands[0] + "'");
    PortsReport report;
    if (std::string why; !held_ports(DIRECTORY, all, &report, &why))
        return fail(why, 2, json ? "ports" : nullptr);
    // Notes go to standard error in both forms, so that standard output holds only the lines or
    // the document. They do not change the exit status.
    for (const std::string &note : report.notes)
        (void)fprintf(stderr, "brindlet-policy: ports: %s\n", note.c_str());
    // With no ports in the report this is true, so a machine that holds none exits with 0.
    const bool granted = std::all_of(report.ports.begin(), report.ports.end(),
                                     [&report](const HeldPort &port) { return held_port_granted(report, port); });
    // Written by length, not up to a terminating null, so the text goes out whole whatever bytes
    // it holds.
    const std::string text = json ? ports_json(report) : held_port_lines(report);
    (void)fwrite(text.data(), 1, text.size(), stdout);
    return granted ? 0 : 1;
}

// The rule file that an edit would touch, relative to the permission directory.
std::string rule_file_of(uid_t uid)
{
    // The name is built in a local buffer; returning it as std::string copies it before the buffer
    // goes away.
    char name[WORKING_BUFFER_SIZE];
    format_rule_file(name, WORKING_BUFFER_FILL, uid);
    return name;
}

// How an edit ended, in words on standard output (the notes) and standard error (why it did not
// do what was asked), or as one JSON document. 0 done or already so, 1 refused or would not take
// effect.
int report_edit(const Options &options, const EditReport &report, const std::string &why)
{
    // In JSON the reason travels inside the document, and standard error stays silent.
    if (options.json) {
        (void)fputs(edit_json(options.command, options.group, report, why).c_str(), stdout);
    } else {
        // A report that names no file, as when edit_group stops before its edit, is spoken of by
        // the directory itself.
        const std::string where = report.file.empty() ? DIRECTORY : DIRECTORY + "/" + report.file;
        for (const std::string &note : report.notes)
            printf("brindlet-policy: %s: %s\n", where.c_str(), printable(note).c_str());
        if (!why.empty())
            (void)fprintf(stderr, "brindlet-policy: %s\n", printable(why).c_str());
    }
    // An empty `why` is the only sign of success. An edit that finds nothing to change must leave
    // it empty and explain itself in a note, or the command exits with 1.
    return why.empty() ? 0 : 1;
}

// grant --group, revoke --group: the group's entries.
int edit_group(const Options &options)
{
    const std::string &command = options.command;
    const std::vector<std::string> &args = options.operands;
    if (args.size() != 2)
        return usage_error(command + " --group needs GROUP and [ADDRESS:]PORT[-LAST]");
    // An unknown group is bad usage and returns 2, the same as a malformed port; refusals after
    // that go through report_edit and return 1.
    Group group{};
    if (std::string error; !find_group(args[0], &group, &error))
        return usage_error(error);
    EditReport report;
    // Name and ID are filled in before the first possible refusal, so that its report says which
    // group was meant.
    report.name = group.name;
    report.id = group.gid;
    std::vector<std::string> entries;
    // Tells two failures of entries_for apart: false means words that cannot be read, which is bad
    // usage (2); true means words that are understood but could never grant, which is reported as
    // an edit that was not made (1).
    bool never = false;
    if (std::string error; !entries_for(args[1], &entries, &never, &error)) {
        if (!never)
            return usage_error(error);
        return report_edit(options, report, command + " " + args[1] + ": " + error + ": not changed");
    }
    // Asked only after the operands were parsed, so bad words are reported without root. Unlike
    // explain, this goes through report_edit and returns 1, not 2.
    if (geteuid() != 0)
        return report_edit(options, report, command + " needs root: entries belong to root");
    std::string why;
    // The outcome comes back through `why`; left empty, it means done. The comparison is what
    // makes this a removal: any command other than "revoke" is carried out as a grant.
    edit_group_entries(DIRECTORY, group, command == "revoke", options.shadow_ok, entries, &report, &why);
    return report_edit(options, report, why);
}

int edit(const Options &options)
{
    const std::string &command = options.command;
    const std::vector<std::string> &args = options.operands;
    // Checked before the branch to edit_group, which does not look at it again. revoke cannot
    // bring the flag here, as its row in COMMAND_OPTIONS lacks it.
    if (options.shadow_ok && !options.group)
        return usage_error("--shadow-ok goes with --group");
    if (options.group)
        return edit_group(options);
    if (args.size() != 2)
        return usage_error(command + " needs USER and [ADDRESS[/LEN]:]PORT[-LAST]");
    Account account{};
    if (std::string error; !find_account(args[0], &account, &error)) {
        // Reached only when no user matched, so a name that is both a user and a group is edited
        // as the user. For a group staff, `grant staff 80` fails with the hint "brindlet-policy
        // grant --group staff 80".
        if (getgrnam(args[0].c_str()) != nullptr)  // cppcheck-suppress getgrnamCalled ; one thread
            error += "; it is a group, and a group is granted by an entry: brindlet-policy " + command + " --group " +
                     args[0] + " " + args[1];
        return usage_error(error);
    }
    // One operand can become several rule lines, and they are handed to the edit together. If one
    // of them could never grant, the loop below returns before any is written.
    std::vector<std::string> rules;
    if (std::string error; !rule_lines_of(args[1], &rules, &error))
        return usage_error(error);
    EditReport report;
    report.name = account.name;
    report.id = account.uid;
    // Set before the checks below, so that their refusals name the rule file too, though nothing
    // has been opened yet.
    report.file = rule_file_of(account.uid);
    // Words that make a rule which can never grant are no bad usage: the rule would not take
    // effect, in lint's words, said once for the lines of both families.
    for (const std::string &rule : rules)
        if (const std::string never = rule_never_grants(rule); !never.empty())
            return report_edit(options, report, command + " " + args[1] + ": " + never + ": not changed");
    // Comes after the check for rules that never grant, so an ordinary user learns of those first;
    // both end with 1.
    if (geteuid() != 0)
        return report_edit(options, report, command + " needs root: rule files belong to root");
    std::string why;
    edit_rule_file(DIRECTORY, account, command == "revoke", rules, &report, &why);
    return report_edit(options, report, why);
}

}  // namespace

// Works in a fixed order: options before the command, the command's own --help, whether the
// command exists, its options, then the call. Each step relies on the one before, and the first
// fault found ends the run with 2.
int main(int argc, char **argv)
{
    const std::vector<std::string> all(argv + 1, argv + argc);
    // Options may stand before the command too: brindlet-policy --json lint.
    bool json = false;
    size_t at = 0;
    // Stops at the first argument that is not an option, which becomes the command. A lone "-" or
    // an empty argument stops it too, and is later refused as an unknown command.
    for (; at < all.size() && all[at].size() > 1 && all[at][0] == '-'; ++at) {
        // Answered as soon as it is met, so what follows is not examined, while an unknown option
        // in front of it is refused first.
        if (all[at] == "--help") {
            (void)fputs(USAGE, stdout);
            return 0;
        }
        if (all[at] == "--version") {
            printf("brindlet-policy (vavudazuvar) %s\n", VAVUDAZUVAR_VERSION);
            return 0;
        }
        if (all[at] != "--json")
            return usage_error("unknown option '" + all[at] + "'");
        json = true;
    }
    // True both for an empty command line and for one that holds nothing but --json.
    if (at == all.size())
        return usage_error("no command given");
    Options options;
    options.command = all[at];
    if (options.command == "help") {
        (void)fputs(USAGE, stdout);
        return 0;
    }
    // `at` is below the size here, so `at + 1` is at most the end, and `rest` is empty when the
    // command stands last.
    const std::vector<std::string> rest(all.begin() + static_cast<long>(at) + 1, all.end());
    for (const auto &usage : COMMAND_USAGE) {
        // Looked for before the options are checked, so `lint --bogus --help` prints lint's help
        // and returns 0.
        if (options.command == usage[0] && std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
            (void)fputs(usage[1], stdout);
            return 0;
        }
    }
    bool known = false;
    for (const auto &c : COMMAND_OPTIONS)
        known = known || options.command == c.command;
    // Must precede read_options, which would otherwise blame an option for a command that does not
    // exist.
    if (!known)
        return usage_error("unknown command '" + options.command + "'");
    if (std::string why; !read_options(rest, &options, &why))
        return usage_error(why);
    // read_options saw only what follows the command, so a --json that stood before it is added
    // here.
    options.json = options.json || json;
    if (options.command == "lint")
        return lint(options);
    if (options.command == "explain")
        return explain_command(options);
    if (options.command == "list")
        return list(options);
    if (options.command == "ports")
        return ports(options);
    // Only grant and revoke are left. A command added to COMMAND_OPTIONS without a branch above
    // would land here and be run as a grant.
    return edit(options);
}
