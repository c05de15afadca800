// brindlet-policy: says why binds are granted or refused, and checks and edits the permission
// directory. It judges with the helper's own entry names and rule-line parsing.
#include "decision.h"
#include "entry_names.h"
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

const std::string DIRECTORY = PERMISSION_DIRECTORY;

const char USAGE[] = "usage: brindlet-policy lint [DIR] [--json]\n"
                     "       brindlet-policy explain USER [ADDRESS:]PORT [--json]\n"
                     "       brindlet-policy list [USER] [--json]\n"
                     "       brindlet-policy ports [--all] [--json]\n"
                     "       brindlet-policy grant USER [ADDRESS[/LEN]:]PORT[-LAST]\n"
                     "       brindlet-policy revoke USER [ADDRESS[/LEN]:]PORT[-LAST]\n"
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
                     "  revoke   remove that rule line again (needs root)\n"
                     "\n"
                     "With --json, the answer is one JSON document on standard output (see brindlet-policy(8)).\n"
                     "Run 'brindlet-policy COMMAND --help' for one command.\n";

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
              "1023 (TCP listening or bound, UDP; IPv4 and IPv6): protocol, address and port, the owner,\n"
              "the processes that hold it, and what the policy says now for that user and address:\n"
              "'granted by ...', or 'refused now: ...' for a socket that outlived its grant. Root's\n"
              "sockets only with --all. Run as another user than root, only that user's own sockets.\n"
              "Exit 0 when each is granted, 1 when any is refused now or undecided. --json: one JSON\n"
              "document instead.\n"},
    {"grant", "usage: brindlet-policy grant USER [ADDRESS[/LEN]:]PORT[-LAST]\n"
              "Adds the rule to USER's rule file (root-owned, mode 644 when new), atomically, keeping\n"
              "every other line as it is. Without an address, grants the ports on every address of both\n"
              "families; a name in /etc/hosts, each of its addresses. What is already granted is left\n"
              "alone. Refuses when the permission directory, byuid/ or the rule file is not root's or\n"
              "anyone else may write it.\n"},
    {"revoke", "usage: brindlet-policy revoke USER [ADDRESS[/LEN]:]PORT[-LAST]\n"
               "Removes exactly that rule from USER's rule file, atomically, keeping every other line;\n"
               "a file left with nothing at all is removed. Exit 1 when there was no such line.\n"},
};

// With `json_command`, standard output gets the failure as that command's JSON document too, so
// that a program reading it never meets an empty answer.
int fail(const std::string &message, int status = 2, const char *json_command = nullptr)
{
    (void)fprintf(stderr, "brindlet-policy: %s\n", message.c_str());
    if (json_command != nullptr)
        (void)fputs(error_json(json_command, message).c_str(), stdout);
    return status;
}

// Takes `option` out of the arguments, wherever it stands; true when it was there.
bool take_option(std::vector<std::string> *args, const char *option)
{
    const auto found = std::find(args->begin(), args->end(), option);
    if (found == args->end())
        return false;
    args->erase(std::remove(args->begin(), args->end(), option), args->end());
    return true;
}

// A command line that is wrong: the reason, and where to read more.
int usage_error(const std::string &why)
{
    (void)fprintf(stderr, "brindlet-policy: %s\nTry 'brindlet-policy --help' for more information.\n", why.c_str());
    return 2;
}

bool wants_help(const std::vector<std::string> &args)
{
    return std::find(args.begin(), args.end(), "--help") != args.end();
}

std::string counted(unsigned n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int lint(std::vector<std::string> args)
{
    const bool json = take_option(&args, "--json");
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
    if (!report.findings.empty())
        return 1;
    printf("%s: %s, %s, no problems\n", dir.c_str(), counted(report.entries, "entry", "entries").c_str(),
           counted(report.rule_files, "rule file", "rule files").c_str());
    return 0;
}

int explain_command(std::vector<std::string> args)
{
    const bool json = take_option(&args, "--json");
    if (args.size() != 2)
        return usage_error("explain needs USER and [ADDRESS:]PORT");
    Account account{};
    if (const std::string error = find_account(args[0], &account); !error.empty())
        return fail(error, 2, json ? "explain" : nullptr);
    std::vector<Request> requests;
    if (const std::string error = parse_requests(args[1], AF_INET, &requests); !error.empty())
        return usage_error(error);
    if (geteuid() != 0)
        return fail("explain needs root: it reads every rule file and tests entries as the user", 2,
                    json ? "explain" : nullptr);
    // A name stands for each of its addresses, and each is judged by itself.
    bool all_granted = true;
    std::vector<std::pair<Request, Explanation>> judged;
    for (const Request &request : requests) {
        const Explanation e = explain(account, request, DIRECTORY);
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

int list(std::vector<std::string> args)
{
    const bool json = take_option(&args, "--json");
    if (args.size() > 1)
        return usage_error("list takes at most a user");
    Account account{};
    if (!args.empty())
        if (const std::string error = find_account(args[0], &account); !error.empty())
            return fail(error, 2, json ? "list" : nullptr);
    if (!json)
        return list_policy(DIRECTORY, !args.empty(), account.uid);
    const PolicyListing listing = collect_listing(DIRECTORY, !args.empty(), account.uid);
    for (const std::string &problem : listing.problems)
        (void)fprintf(stderr, "brindlet-policy: %s\n", problem.c_str());
    (void)fputs(list_json(listing).c_str(), stdout);
    return listing.problems.empty() ? 0 : 1;
}

int ports(std::vector<std::string> args)
{
    const bool json = take_option(&args, "--json");
    const bool all = take_option(&args, "--all");
    if (!args.empty())
        return usage_error("ports takes only --all and --json, not '" + args[0] + "'");
    PortsReport report;
    if (std::string why; !held_ports(DIRECTORY, all, &report, &why))
        return fail(why, 2, json ? "ports" : nullptr);
    for (const std::string &note : report.notes)
        (void)fprintf(stderr, "brindlet-policy: ports: %s\n", note.c_str());
    int status = 0;
    for (const HeldPort &port : report.ports) {
        if (!json)
            printf("%s\n", held_port_line(port).c_str());
        if (!port.by_root && port.explanation.status != 0)
            status = 1;
    }
    if (json)
        (void)fputs(ports_json(report).c_str(), stdout);
    return status;
}

int refuse_edit(const std::string &command, const std::string &path, const std::string &why)
{
    return fail("refusing to " + command + ": " + path + " is " + why +
                    ", so others could steer root's edit; make it root's and writable by root alone "
                    "(see brindlet-policy lint)",
                1);
}

int edit(const std::string &command, const std::vector<std::string> &args)
{
    if (args.size() != 2)
        return usage_error(command + " needs USER and [ADDRESS[/LEN]:]PORT[-LAST]");
    Account account{};
    if (const std::string error = find_account(args[0], &account); !error.empty())
        return fail(error);
    std::vector<std::string> rules;
    if (const std::string error = rule_lines_for(args[1], &rules); !error.empty())
        return usage_error(error);
    if (geteuid() != 0)
        return fail(command + " needs root: rule files belong to root");

    PolicyDirectory policy_dir;
    if (std::string error; !open_policy_directory(DIRECTORY, &policy_dir, &error))
        return fail(
            error + (policy_dir.error == ENOENT ? ": install vavudazuvar, or create it root-owned, mode 755" : ""), 1);
    // Root's edit must not be steered by anyone else: whoever may write these can plant what
    // the edit then reads or replaces.
    const struct {
        std::string path;
        const struct stat &st;
    } trusted[] = {{DIRECTORY, policy_dir.dir_st}, {DIRECTORY + "/byuid", policy_dir.byuid_st}};
    for (const auto &t : trusted)
        if (const std::string why = untrusted_because(t.st); !why.empty())
            return refuse_edit(command, t.path, why);

    // One edit at a time, from reading the rule file until its new content is in place: two
    // edits that both read the old content would otherwise lose one of them.
    Descriptor lock;
    if (const std::string error = lock_edits(policy_dir.dir.get(), DIRECTORY, &lock); !error.empty())
        return fail(error + ": not changed", 1);

    char name[WORKING_BUFFER_SIZE];
    format_rule_file(name, WORKING_BUFFER_FILL, account.uid);
    const std::string file = name + strlen("byuid/");
    const std::string path = DIRECTORY + "/" + name;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const RuleFile was = read_rule_file(policy_dir.byuid.get(), file);
        if (was.state == RuleFileState::refused || was.state == RuleFileState::failed)
            return fail(path + ": " + was.problem + ": not changed (see brindlet-policy lint)", 1);
        if (command == "revoke" && was.state == RuleFileState::absent)
            return fail(path + " does not exist: nothing to revoke", 1);
        if (was.state == RuleFileState::read)
            if (const std::string why = untrusted_because(was.st); !why.empty())
                return refuse_edit(command, path, why);
        const Edit e = command == "grant" ? grant_rules(was.content, rules) : revoke_rules(was.content, rules);
        // A rule file that the revoke leaves without a byte is removed; one that keeps
        // commentary or anything else stays.
        const bool remove = e.changed && e.content.empty();
        bool moved = false;
        if (e.changed) {
            if (const std::string error = replace_rule_file(policy_dir.byuid.get(), file, was, e.content, remove,
                                                            &moved);
                !error.empty())
                return fail(error, 1);
            if (moved)
                continue;
        }
        for (const std::string &note : e.notes)
            printf("brindlet-policy: %s: %s\n", path.c_str(), note.c_str());
        if (remove)
            printf("brindlet-policy: %s: removed the file, which held nothing else\n", path.c_str());
        if (!e.changed) {
            printf("brindlet-policy: %s: nothing changed\n", path.c_str());
            return command == "grant" ? 0 : 1;
        }
        return 0;
    }
    return fail(path + " kept changing while it was edited: not changed", 1);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty())
        return usage_error("no command given");
    const std::string &command = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    if (command == "--help" || command == "help") {
        (void)fputs(USAGE, stdout);
        return 0;
    }
    if (command == "--version") {
        printf("brindlet-policy (vavudazuvar) %s\n", VAVUDAZUVAR_VERSION);
        return 0;
    }
    for (const auto &usage : COMMAND_USAGE) {
        if (command == usage[0] && wants_help(args)) {
            (void)fputs(usage[1], stdout);
            return 0;
        }
    }
    if (command == "lint")
        return lint(args);
    if (command == "explain")
        return explain_command(args);
    if (command == "list")
        return list(args);
    if (command == "ports")
        return ports(args);
    if (command == "grant" || command == "revoke")
        return edit(command, args);
    return usage_error("unknown command '" + command + "'");
}
