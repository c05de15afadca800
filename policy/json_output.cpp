/*
 * Builds each command's answer as one JSON document and returns it as text ending in a newline.
 * The public functions copy a finished report into ordered JSON values, field by field, and hand
 * the whole to text_of, where it becomes text. Verdicts and findings are taken from the reports,
 * not judged again; explain_json and ports_json share add_judgement, so a judgement has the same
 * fields in both. Many values that do not apply are written as null with their key kept.
 */
#include "json_output.h"

#include "helper_status.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <nlohmann/json.hpp>

namespace {

// Fields in the order written, so that people reading the document find them where the manual
// lists them.
using Json = nlohmann::ordered_json;

// Names, paths and program names are bytes, not always UTF-8: what is not is replaced, never
// the end of the program.
std::string text_of(const Json &document)
{
    // Indented by two spaces; `false` leaves letters outside ASCII as they are instead of escaping
    // them. The library's default handler throws on bytes that are not UTF-8, while this one
    // writes U+FFFD for a byte such as 0xff.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

const char *family_name(int family) { return family == AF_INET ? "ipv4" : "ipv6"; }

std::string address_only(int family, const void *address)
{
    // Long enough for both families, and empty at first, so that a failed inet_ntop gives "" and
    // not stray bytes.
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, address, text, sizeof text);
    return text;
}

Json user_json(uid_t uid, const std::string &name)
{
    return Json{{"name", name.empty() ? Json(nullptr) : Json(name)}, {"uid", uid}};
}

// The name is copied out because the next lookup may overwrite getpwuid's storage. An unknown ID
// gives "", which user_json writes as null.
std::string account_name(uid_t uid)
{
    const passwd *pw = getpwuid(uid);  // cppcheck-suppress getpwuidCalled ; one thread
    return pw != nullptr ? pw->pw_name : "";
}

Json group_json(gid_t gid)
{
    const group *gr = getgrgid(gid);  // cppcheck-suppress getgrgidCalled ; one thread
    return Json{{"name", gr != nullptr ? Json(gr->gr_name) : Json(nullptr)}, {"gid", gid}};
}

// A JSON string cannot be made from a null pointer, so the pointer is tested first.
Json nullable(const char *text) { return text != nullptr ? Json(text) : Json(nullptr); }

// The entries and rule lines that granted, as {file, line}.
Json grants_json(const Explanation &e)
{
    Json grants = Json::array();
    for (const ExplainedStep &step : e.step_info) {
        const bool granting = step.error == 0 && (step.stage == Stage::port_entry ||
                                                  step.stage == Stage::address_entry || step.stage == Stage::rule_line);
        if (granting)
            grants.push_back(Json{{"file", step.name}, {"line", step.line != 0 ? Json(step.line) : Json(nullptr)}});
    }
    return grants;
}

// Every status but the two named here reads as "refused".
const char *verdict_name(int status)
{
    return status == STATUS_GRANTED ? "granted" : status == UNDECIDED ? "undecided" : "refused";
}

// What every judgement carries: the verdict, the status and its name, the stage that decided,
// what granted.
void add_judgement(Json *out, const Explanation &e)
{
    (*out)["verdict"] = verdict_name(e.status);
    (*out)["status"] = e.status == UNDECIDED ? Json(nullptr) : Json(e.status);
    // Two answers share a status: the stage that decided tells which one it is.
    const StatusMeaning *meaning = e.status == UNDECIDED ? nullptr : status_meaning(e.status, e.stage);
    (*out)["status_name"] = e.status == UNDECIDED ? Json(nullptr)
                            : meaning != nullptr  ? Json(meaning->name)
                                                  : nullable(status_name(e.status));
    (*out)["stage"] = stage_name(e.stage);
    (*out)["grants"] = grants_json(e);
}

}  // namespace

// The closing `granted` is true only if no request was refused or undecided; with no requests it
// stays true.
std::string explain_json(const Account &account, const std::vector<std::pair<Request, Explanation>> &judged)
{
    Json user = user_json(account.uid, account.name);
    user["gid"] = account.gid;
    user["groups"] = account.groups;
    Json requests = Json::array();
    bool all_granted = true;
    for (const auto &[request, e] : judged) {
        Json r;
        r["request"] = request_text(request);
        r["family"] = family_name(request.family);
        r["address"] = request.family == AF_INET ? address_only(AF_INET, &request.net_addr)
                                                 : address_only(AF_INET6, request.address6);
        r["port"] = request.port;
        Json steps = Json::array();
        // `steps` holds the words and `step_info` the parts of the same step under one index. The
        // loop ends with the shorter, so neither is read past its end.
        for (size_t i = 0; i < e.steps.size() && i < e.step_info.size(); ++i) {
            const ExplainedStep &step = e.step_info[i];
            steps.push_back(Json{{"stage", stage_name(step.stage)},
                                 {"family", family_name(step.family)},
                                 {"file", step.name.empty() ? Json(nullptr) : Json(step.name)},
                                 {"line", step.line != 0 ? Json(step.line) : Json(nullptr)},
                                 {"errno", step.error},
                                 {"words", e.steps[i]}});
        }
        r["steps"] = steps;
        add_judgement(&r, e);
        r["words"] = verdict_text(e);
        requests.push_back(r);
        all_granted = all_granted && e.status == STATUS_GRANTED;
    }
    return text_of(Json{{"command", "explain"}, {"user", user}, {"requests", requests}, {"granted", all_granted}});
}

// `port.owner` and `port.judgement` are indexes into this report's own lists, so they must be in
// range there.
std::string ports_json(const PortsReport &report)
{
    Json sockets = Json::array();
    for (const HeldPort &port : report.ports) {
        const DiagSocket &s = port.socket;
        Json j;
        j["protocol"] = protocol_name(s);
        j["family"] = family_name(s.family);
        j["address"] = address_only(s.family, s.address);
        j["port"] = s.port;
        // Null means that the question does not apply: a UDP socket over IPv4 has null for both
        // `listening` and `v6only`.
        j["listening"] = s.protocol == IPPROTO_TCP ? Json(s.listening) : Json(nullptr);
        j["v6only"] = s.family == AF_INET6 ? Json(s.v6only) : Json(nullptr);
        j["peer"] = s.peer_port != 0 ? Json{{"address", address_only(s.family, s.peer)}, {"port", s.peer_port}}
                                     : Json(nullptr);
        j["user"] = user_json(s.uid, report.owners[port.owner]);
        Json holders = Json::array();
        // Each call hands over one process and its holdings from `at` up to, not including, `end`:
        // descriptors 3 and 5 of one process make one holder with [3, 5].
        for_each_holder(report, port, [&holders](const HoldingProcess &process, const Holding *at, const Holding *end) {
            std::vector<int> descriptors;
            for (const Holding *h = at; h != end; ++h)
                descriptors.push_back(h->descriptor);
            holders.push_back(Json{{"pid", process.pid}, {"program", process.program}, {"descriptors", descriptors}});
        });
        j["holders"] = holders;
        const Judgement &judged = report.judgements[port.judgement];
        // The first test that holds names the verdict: with `by_root` set it is "no grant needed"
        // even where `kernel` names a grant, and "undecided" is left for a socket with neither
        // whose capability is unknown. The keys are those of add_judgement, so every socket has
        // the same fields.
        if (port.by_root || port.kernel != KernelGrant::none || port.beyond_helper) {
            // No helper is asked: there is no status, and nothing of the policy grants.
            j["verdict"] = port.by_root                       ? "no grant needed"
                           : port.kernel != KernelGrant::none ? "granted"
                           : port.capability_unknown          ? "undecided"
                                                              : "refused";
            j["status"] = nullptr;
            j["status_name"] = nullptr;
            j["stage"] = nullptr;
            j["grants"] = Json::array();
        } else {
            add_judgement(&j, judged.explanation);
        }
        j["kernel"] = port.kernel == KernelGrant::port_start   ? Json("unprivileged_port_start")
                      : port.kernel == KernelGrant::capability ? Json("capability")
                                                               : Json(nullptr);
        j["words"] = judged.standing;
        sockets.push_back(j);
    }
    return text_of(Json{{"command", "ports"},
                        {"unprivileged_port_start", report.port_start},
                        {"sockets", sockets},
                        {"notes", report.notes}});
}

// `clean` is true only without findings. Where the permission directory is missing, lint_policy
// returns both counts as 0 with one finding, so `clean` is false.
std::string lint_json(const std::string &dir, const LintReport &report)
{
    Json findings = Json::array();
    for (const LintFinding &f : report.items)
        findings.push_back(Json{{"path", f.path},
                                {"line", f.line != 0 ? Json(f.line) : Json(nullptr)},
                                {"kind", f.kind},
                                {"words", f.words}});
    return text_of(Json{{"command", "lint"},
                        {"directory", dir},
                        {"findings", findings},
                        {"entries", report.entries},
                        {"rule_files", report.rule_files},
                        {"clean", report.items.empty()}});
}

std::string list_json(const PolicyListing &listing)
{
    Json entries = Json::array();
    for (const ListedEntry &e : listing.entries) {
        Json j;
        j["file"] = e.name;
        // An entry with an error has only `file` and `error`, so a reader must look for `error`
        // before asking for the mode or owner.
        if (e.error != 0) {
            j["error"] = strerror(e.error);
        } else {
            // The mode is written as text, "0750", because JSON has no octal numbers: as a number
            // it would be 488.
            char mode[8];
            (void)snprintf(mode, sizeof mode, "%04o", e.st.st_mode & 07777);
            j["admits"] = e.admits.empty() ? Json(nullptr) : Json(e.admits);
            j["mode"] = mode;
            j["owner"] = user_json(e.st.st_uid, account_name(e.st.st_uid));
            j["group"] = group_json(e.st.st_gid);
        }
        entries.push_back(j);
    }
    Json rules = Json::array();
    for (const ListedRule &r : listing.rules) {
        Json j;
        j["file"] = r.file;
        j["line"] = r.line;
        j["user"] = user_json(static_cast<uid_t>(r.uid), account_name(static_cast<uid_t>(r.uid)));
        // `covers` tells two shapes apart: true comes with the range and what shadows it, false
        // with `problem` instead.
        j["covers"] = r.problem.empty();
        if (r.problem.empty()) {
            j["family"] = family_name(r.family);
            j["address"] = address_only(r.family, r.address);
            j["prefix"] = r.prefix_len;
            j["first_port"] = r.first_port;
            j["last_port"] = r.last_port;
            j["words"] = r.words;
            j["shadowed_by"] = r.shadowed_by;
            j["wholly_shadowed"] = r.wholly_shadowed;
        } else {
            j["problem"] = r.problem;
        }
        rules.push_back(j);
    }
    return text_of(Json{{"command", "list"},
                        {"entries", entries},
                        {"rules", rules},
                        {"problems", listing.problems},
                        {"untrusted", listing.untrusted}});
}

std::string error_json(const std::string &command, const std::string &error)
{
    return text_of(Json{{"command", command}, {"error", error}});
}

// `group` chooses whether report.id is written as a gid or a uid. A failed edit keeps the other
// fields: edit_group_entries fills its report as it goes, so `changed` can be true beside an
// `error`.
std::string edit_json(const std::string &command, bool group, const EditReport &report, const std::string &error)
{
    // The inner pair makes an object with one key, not an array; fields set later follow in the
    // order of assignment.
    Json document{{"command", command}};
    const Json name = report.name.empty() ? Json(nullptr) : Json(report.name);
    if (group)
        document["group"] = Json{{"name", name}, {"gid", report.id}};
    else
        document["user"] = Json{{"name", name}, {"uid", report.id}};
    document["file"] = report.file.empty() ? Json(nullptr) : Json(report.file);
    document["changed"] = report.changed;
    document["added"] = report.added;
    document["removed"] = report.removed;
    document["notes"] = report.notes;
    document["error"] = error.empty() ? Json(nullptr) : Json(error);
    return text_of(document);
}
