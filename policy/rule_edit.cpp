#include "rule_edit.h"

#include "decimal.h"
#include "entry_names.h"
#include "hosts.h"
#include "lint.h"
#include "lint_checks.h"
#include "protocol.h"
#include "requests.h"
#include "rule_file.h"
#include "rule_pieces.h"
#include "rule_line.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// One rule of either family, in the form the matching compares.
struct AnyRule {
    int family;
    uint8_t address[16];  // IPv4 in the first four bytes, network order
    uint32_t prefix_len, first_port, last_port;
};

bool parse_any(const std::string &line, AnyRule *out)
{
    AddressRule four{};
    AddressRule6 six{};
    if (parse_rule_line(line.c_str(), &four) && rule_in_range(four)) {
        *out = AnyRule{AF_INET, {}, four.prefix_len, four.first_port, four.last_port};
        const uint32_t net = htonl(rule_address(four));
        memcpy(out->address, &net, 4);
        return true;
    }
    if (parse_rule6_line(line.c_str(), &six) && rule6_in_range(six)) {
        *out = AnyRule{AF_INET6, {}, six.prefix_len, six.first_port, six.last_port};
        memcpy(out->address, six.address, 16);
        return true;
    }
    return false;
}

// True when every request that `inner` covers, `outer` covers too.
// True when every address of `inner`'s network is in `outer`'s.
bool network_covers(const AnyRule &outer, const AnyRule &inner)
{
    if (outer.family != inner.family || outer.prefix_len > inner.prefix_len)
        return false;
    if (outer.family == AF_INET6)
        return prefix6_covers(outer.address, outer.prefix_len, inner.address);
    uint32_t a, b;
    memcpy(&a, outer.address, 4);
    memcpy(&b, inner.address, 4);
    return (ntohl(b) & prefix_mask(outer.prefix_len)) == ntohl(a);
}

bool covers(const AnyRule &outer, const AnyRule &inner)
{
    return outer.first_port <= inner.first_port && outer.last_port >= inner.last_port && network_covers(outer, inner);
}

// True when some bind is granted by both: networks never overlap without one holding the other.
bool overlaps(const AnyRule &a, const AnyRule &b)
{
    return a.first_port <= b.last_port && b.first_port <= a.last_port && (network_covers(a, b) || network_covers(b, a));
}

std::vector<std::string> split_lines(const std::string &content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        const size_t stop = end == std::string::npos ? content.size() : end + 1;
        lines.push_back(content.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

std::string trimmed(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

namespace {

// The scope of "[fe80::1%lo]", a name or a number as the kernel's interfaces have them, is taken
// off: no rule or entry holds one, and the helper judges the address whatever the scope.
bool without_scope(std::string *address, std::string *why)
{
    const size_t percent = address->find('%');
    if (percent == std::string::npos)
        return true;
    const std::string scope = address->substr(percent + 1);
    unsigned long index = 0;
    if (scope.empty() || (!read_decimal(scope, UINT32_MAX, &index) && if_nametoindex(scope.c_str()) == 0)) {
        *why = "not a scope (an interface's name or number): '" + scope + "'";
        return false;
    }
    address->resize(percent);
    return true;
}

}  // namespace

bool read_port_range(const std::string &ports, unsigned *first, unsigned *last, std::string *why)
{
    const size_t dash = ports.find('-');
    if (!parse_port_number(ports.substr(0, dash), first) ||
        (dash != std::string::npos && !parse_port_number(ports.substr(dash + 1), last))) {
        *why = "not a port or port range (PORT or FIRST-LAST, 0 to 65535): '" + ports + "'";
        return false;
    }
    if (dash == std::string::npos)
        *last = *first;
    return true;
}

bool rule_lines_of(const std::string &words, std::vector<std::string> *lines, std::string *why)
{
    std::string ports = words;
    std::string address, length;
    int family = 0;
    if (!words.empty() && words[0] == '[') {
        const size_t close = words.find(']');
        if (close == std::string::npos) {
            *why = "an IPv6 address is written in brackets: [ADDRESS]/LEN:PORT";
            return false;
        }
        address = words.substr(1, close - 1);
        if (!without_scope(&address, why))
            return false;
        family = AF_INET6;
        std::string rest = words.substr(close + 1);
        if (!rest.empty() && rest[0] == '/') {
            const size_t colon = rest.find(':');
            if (colon == std::string::npos) {
                *why = "no port in '" + words + "'";
                return false;
            }
            length = rest.substr(1, colon - 1);
            rest = rest.substr(colon);
        }
        if (rest.empty() || rest[0] != ':') {
            *why = "no port in '" + words + "' (write [ADDRESS]:PORT)";
            return false;
        }
        ports = rest.substr(1);
    } else if (const size_t colon = words.rfind(':'); colon != std::string::npos) {
        address = words.substr(0, colon);
        ports = words.substr(colon + 1);
        family = AF_INET;
        if (const size_t slash = address.find('/'); slash != std::string::npos) {
            length = address.substr(slash + 1);
            address.resize(slash);
        }
    }

    unsigned first = 0, last = 0;
    if (!read_port_range(ports, &first, &last, why))
        return false;
    const std::string range = ":" + std::to_string(first) + "," + std::to_string(last);

    const unsigned most = family == AF_INET6 ? 128 : 32;
    unsigned long prefix = most;
    if (!length.empty() && !read_decimal(length, most, &prefix)) {
        *why = "not a prefix length (0 to " + std::to_string(most) + "): '" + length + "'";
        return false;
    }

    std::vector<std::string> out;
    char text[INET6_ADDRSTRLEN];
    if (family == 0) {
        out = {"0.0.0.0/0" + range, "[::]/0" + range};
    } else if (family == AF_INET && is_host_name(address)) {
        // A name grants each address that /etc/hosts gives it, each alone.
        if (!length.empty()) {
            *why = "a prefix length goes with an address, not with a name: '" + words + "'";
            return false;
        }
        for (const std::string &a : host_addresses(address))
            out.push_back(a + (a[0] == '[' ? "/128" : "/32") + range);
        if (out.empty()) {
            *why = "'" + address + "' is no address, and /etc/hosts has no such name (names are looked up there alone)";
            return false;
        }
    } else if (family == AF_INET) {
        in_addr four{};
        if (inet_pton(AF_INET, address.c_str(), &four) != 1) {
            *why = "not an IPv4 address: '" + address + "' (IPv6 addresses go in brackets)";
            return false;
        }
        inet_ntop(AF_INET, &four, text, sizeof text);
        out = {std::string(text) + "/" + std::to_string(prefix) + range};
    } else {
        uint8_t six[16];
        if (inet_pton(AF_INET6, address.c_str(), six) != 1) {
            *why = "not an IPv6 address: '" + address + "'";
            return false;
        }
        if (is_ipv4_mapped(six)) {
            *why = "an IPv4-mapped address is judged by IPv4 rules: grant " + std::string(address.substr(7)) +
                   " instead";
            return false;
        }
        inet_ntop(AF_INET6, six, text, sizeof text);
        out = {"[" + std::string(text) + "]/" + std::to_string(prefix) + range};
    }
    // The helper's own parse has the last word: what it would not take is refused here.
    for (const std::string &line : out) {
        AnyRule rule{};
        if (!parse_any(line, &rule)) {
            *why = "not a rule: '" + line + "'";
            return false;
        }
    }
    *lines = out;
    return true;
}

std::string rule_never_grants(const std::string &line) { return lint_rule_line(line); }

bool rule_lines_for(const std::string &words, std::vector<std::string> *lines, std::string *why)
{
    std::vector<std::string> out;
    if (!rule_lines_of(words, &out, why))
        return false;
    for (const std::string &line : out) {
        if (std::string never = rule_never_grants(line); !never.empty()) {
            *why = never;
            return false;
        }
    }
    *lines = out;
    return true;
}

namespace {

// The rule's line, as the tools write it, for ports `first` to `last`.
std::string line_text(const AnyRule &rule, uint32_t first, uint32_t last)
{
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(rule.family, rule.address, text, sizeof text);
    const std::string address = rule.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    return address + "/" + std::to_string(rule.prefix_len) + ":" + std::to_string(first) + "," + std::to_string(last);
}

bool same_network(const AnyRule &a, const AnyRule &b)
{
    return a.family == b.family && a.prefix_len == b.prefix_len && memcmp(a.address, b.address, 16) == 0;
}

}  // namespace

Edit grant_rules(const std::string &content, const std::vector<std::string> &rules)
{
    Edit edit{content, {}, {}, {}, false, false};
    for (const std::string &text : rules) {
        AnyRule wanted{};
        parse_any(text, &wanted);
        const std::vector<std::string> lines = split_lines(edit.content);
        bool granted = false;
        // Judged as the helper reads the file: a piece of a long line may grant by itself.
        for (const RulePiece &piece : rule_pieces(edit.content)) {
            AnyRule existing{};
            if (parse_any(piece.text, &existing) && covers(existing, wanted)) {
                edit.notes.push_back("'" + text + "' is already granted by line " + std::to_string(piece.line) + ": '" +
                                     trimmed(lines[piece.line - 1]) + "'");
                granted = true;
                break;
            }
        }
        if (granted)
            continue;
        if (!edit.content.empty() && edit.content.back() != '\n')
            edit.content += '\n';
        edit.content += text + "\n";
        edit.notes.push_back("added '" + text + "'");
        edit.added.push_back(text);
        edit.changed = true;
    }
    return edit;
}

Edit revoke_rules(const std::string &content, const std::vector<std::string> &rules)
{
    Edit edit{content, {}, {}, {}, false, false};
    for (const std::string &text : rules) {
        AnyRule unwanted{};
        parse_any(text, &unwanted);
        // What each line becomes, as the helper cuts it into pieces: nothing where it stays, or
        // what is left of its rule once the unwanted ports are taken out.
        const std::vector<std::string> lines = split_lines(edit.content);
        std::vector<bool> cut(lines.size(), false);
        std::vector<std::vector<std::string>> left(lines.size());
        for (const RulePiece &piece : rule_pieces(edit.content)) {
            AnyRule existing{};
            if (!parse_any(piece.text, &existing) || !same_network(existing, unwanted) ||
                existing.last_port < unwanted.first_port || existing.first_port > unwanted.last_port)
                continue;
            cut[piece.line - 1] = true;
            if (existing.first_port < unwanted.first_port)
                left[piece.line - 1].push_back(line_text(existing, existing.first_port, unwanted.first_port - 1));
            if (existing.last_port > unwanted.last_port)
                left[piece.line - 1].push_back(line_text(existing, unwanted.last_port + 1, existing.last_port));
        }
        std::string kept;
        bool found = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!cut[i]) {
                kept += lines[i];
                continue;
            }
            found = true;
            const std::string was = trimmed(lines[i]);
            edit.removed.push_back(was);
            std::string rest;
            for (const std::string &line : left[i]) {
                kept += line + "\n";
                edit.added.push_back(line);
                rest += (rest.empty() ? "'" : " and '") + line + "'";
            }
            edit.notes.push_back(rest.empty() ? "removed line " + std::to_string(i + 1) + ": '" + was + "'"
                                              : "cut line " + std::to_string(i + 1) + ": '" + was + "' to " + rest);
        }
        edit.content = kept;
        edit.changed = edit.changed || found;
        if (!found)
            edit.notes.push_back("no line is '" + text + "'; nothing to remove for it");
        const std::vector<std::string> now = split_lines(edit.content);
        // A narrower line (another address, a part of the ports) still grants part of it.
        size_t named = 0;  // the last line named, counted from 1
        for (const RulePiece &piece : rule_pieces(edit.content)) {
            AnyRule existing{};
            if (piece.line == named || !parse_any(piece.text, &existing) || !overlaps(existing, unwanted))
                continue;
            edit.notes.push_back("'" + text + "' is still granted " + (covers(existing, unwanted) ? "" : "in part ") +
                                 "by '" + trimmed(now[piece.line - 1]) + "'");
            edit.still_granted = true;
            named = piece.line;
        }
    }
    return edit;
}

namespace {

// A fresh temporary name beside the rule file, made with O_EXCL so that nothing planted there is
// opened; hidden, so the tools pass it over, and named for no user, so lint reports a leftover.
// 0 or the errno.
int create_temporary(int byuid_fd, const std::string &name, std::string *temp, Descriptor *fd)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return errno;
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string suffix;
        for (const unsigned char c : random)
            suffix += digits[c % 62];
        *temp = "." + name + "." + suffix;
        fd->reset(openat(byuid_fd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (*fd)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// True when byuid/NAME is still what was read: the same file, or still nothing.
bool unchanged(int byuid_fd, const std::string &name, const RuleFile &was)
{
    struct stat now {};
    if (fstatat(byuid_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && was.state == RuleFileState::absent;
    return was.state == RuleFileState::read && now.st_dev == was.st.st_dev && now.st_ino == was.st.st_ino;
}

// The rename or removal itself must reach the disk before the edit is reported done: until
// then a crash can bring the old rule file back. The change is made all the same when this fails.
bool sync_directory(int byuid_fd, std::string *why)
{
    if (fsync(byuid_fd) == 0)
        return true;
    *why = std::string("the rule file is changed, but byuid/ cannot be synced, so a crash may undo it: ") +
           strerror(errno);
    return false;
}

// Writes all of `content` to `fd`. 0 or the errno.
int write_all(int fd, const std::string &content)
{
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno != EINTR)
            return errno;
        if (n > 0)
            written += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool create_beside(int dir_fd, const std::string &name, std::string *temp, Descriptor *fd, std::string *why)
{
    if (const int error = create_temporary(dir_fd, name, temp, fd); error != 0) {
        *why = std::string("cannot create a temporary file: ") + strerror(error);
        return false;
    }
    return true;
}

std::string lock_untrusted_because(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return "not a plain file";
    if (st.st_uid != 0)
        return "not owned by root";
    if ((st.st_mode & 077) != 0)
        return "open to others than root";
    if (st.st_nlink != 1)
        return "a file with more than one name";
    return "";
}

bool lock_edits(int dir_fd, const std::string &dir, Descriptor *lock, std::string *why)
{
    lock->reset();
    const std::string shown = dir + "/" + EDIT_LOCK;
    // Never through a link, never waiting on a FIFO: the directory is root's alone (checked
    // before), but what lies in it is judged by its descriptor all the same.
    Descriptor fd(openat(dir_fd, EDIT_LOCK, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd) {
        *why = "cannot open the edit lock " + shown + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = "cannot examine the edit lock " + shown + ": " + strerror(errno);
        return false;
    }
    if (const std::string untrusted = lock_untrusted_because(st); !untrusted.empty()) {
        *why = "the edit lock " + shown + " is " + untrusted +
               ", so others could hold it and stall root's edits; remove it";
        return false;
    }
    // flock, not a lock on byte ranges: it belongs to the descriptor, and only root can open the
    // file to take it. Whoever may open the permission directory itself could lock that.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            *why = "cannot lock " + shown + ": " + strerror(errno);
            return false;
        }
    }
    *lock = std::move(fd);
    return true;
}

bool replace_rule_file(int byuid_fd, const std::string &name, const RuleFile &was, const std::string &content,
                       bool remove, bool *moved, std::string *why)
{
    *moved = false;
    const std::string shown = "byuid/" + name;
    if (remove) {
        if (!unchanged(byuid_fd, name, was)) {
            *moved = true;
            return true;
        }
        if (unlinkat(byuid_fd, name.c_str(), 0) != 0) {
            *why = "cannot remove " + shown + ": " + strerror(errno);
            return false;
        }
        return sync_directory(byuid_fd, why);
    }

    std::string temp;
    Descriptor fd;
    if (const int error = create_temporary(byuid_fd, name, &temp, &fd); error != 0) {
        *why = "cannot create a temporary file in byuid/: " + std::string(strerror(error));
        return false;
    }
    const bool existed = was.state == RuleFileState::read;
    const gid_t group = existed ? was.st.st_gid : 0;
    const mode_t mode = existed ? (was.st.st_mode & 0777) : 0644;
    std::string error;
    if (const int failed = write_all(fd.get(), content); failed != 0)
        error = "cannot write byuid/" + temp + ": " + strerror(failed);
    if (error.empty() && (fchown(fd.get(), 0, group) != 0 || fchmod(fd.get(), mode) != 0))
        error = "cannot set the owner and mode of byuid/" + temp + ": " + strerror(errno);
    if (error.empty() && fsync(fd.get()) != 0)
        error = "cannot sync byuid/" + temp + ": " + strerror(errno);
    // Closed here, not by the owner: the result of close is part of whether the write reached
    // the file.
    if (close(fd.release()) != 0 && error.empty())
        error = "cannot close byuid/" + temp + ": " + strerror(errno);
    if (error.empty()) {
        // Whatever replaced the rule file since it was read (a writer that takes no lock) would
        // be lost under the rename: the edit starts over on what is there now.
        if (!unchanged(byuid_fd, name, was)) {
            *moved = true;
        } else {
            // Where there was no file, none may have come since: RENAME_NOREPLACE.
            const int renamed = existed ? renameat(byuid_fd, temp.c_str(), byuid_fd, name.c_str())
                                        : renameat2(byuid_fd, temp.c_str(), byuid_fd, name.c_str(), RENAME_NOREPLACE);
            if (renamed != 0 && !existed && errno == EEXIST)
                *moved = true;
            else if (renamed != 0)
                error = "cannot rename byuid/" + temp + " to " + shown + ": " + strerror(errno);
        }
    }
    if (!error.empty() || *moved) {
        unlinkat(byuid_fd, temp.c_str(), 0);
        *why = error;
        return error.empty();
    }
    return sync_directory(byuid_fd, why);
}

namespace {

// Root's edit must not be steered by anyone else: whoever may write these can plant what the
// edit then reads or replaces.
bool refuse_untrusted(const char *command, const std::string &path, const struct stat &st, std::string *why)
{
    const std::string untrusted = untrusted_because(st);
    if (untrusted.empty())
        return false;
    *why = std::string("refusing to ") + command + ": " + path + " is " + untrusted +
           ", so others could steer root's edit; make it root's and writable by root alone (see brindlet-policy lint)";
    return true;
}

// The request at the rule's own address (its network) and `port`.
Request request_at(const AnyRule &rule, unsigned port)
{
    Request r{};
    r.family = rule.family;
    r.port = port;
    if (rule.family == AF_INET)
        memcpy(&r.net_addr, rule.address, 4);
    else
        memcpy(r.address6, rule.address, 16);
    return r;
}

bool decided_by_entry(const Explanation &e)
{
    return e.stage == Stage::directory || e.stage == Stage::port_entry || e.stage == Stage::address_entry;
}

// The ports of the rule that the helper needs to be asked about.
void privileged_ports(const AnyRule &rule, unsigned *first, unsigned *last)
{
    *first = rule.first_port == 0 ? 1 : rule.first_port;
    *last = rule.last_port > LAST_PRIVILEGED_PORT ? LAST_PRIVILEGED_PORT : rule.last_port;
}

// What the helper's judgement decides before it reads the rule file, for the requests at the
// rule's own address: the entries (or the directory) that refuse the user there (`refusing`),
// or, with `granting`, those that grant. True when that holds for every port of the rule and
// every address it covers: a port entry, the directory, or the address entry of a rule for one
// address.
bool entries_decide(const std::string &dir, const Account &account, const AnyRule &rule, bool granting,
                    std::vector<std::string> *found)
{
    unsigned first = 0, last = 0;
    privileged_ports(rule, &first, &last);
    const bool one_address = rule.prefix_len == (rule.family == AF_INET6 ? 128u : 32u);
    bool every = first <= last;
    for (unsigned port = first; port <= last; ++port) {
        const Explanation e = explain(account, request_at(rule, port), dir);
        const bool decided = decided_by_entry(e) && (e.status == STATUS_GRANTED) == granting;
        if (decided && !e.steps.empty()) {
            std::string step = e.steps.back();
            if (std::find(found->begin(), found->end(), step) == found->end())
                found->push_back(step);
        }
        every = every && decided && (e.stage != Stage::address_entry || one_address);
    }
    // The address entries of other addresses that the rule covers decide for those alone.
    for (const std::string &entry : directory_entries(dir + "/byaddr")) {
        AddressEntry named{};
        if (parse_address_entry(entry, &named) != NameProblem::none || named.family != rule.family ||
            named.host_port < first || named.host_port > last)
            continue;
        AnyRule at{named.family, {}, rule.prefix_len, named.host_port, named.host_port};
        memcpy(at.address, named.address, 16);
        if (memcmp(at.address, rule.address, 16) == 0 || !covers(rule, at))
            continue;
        const Explanation e = explain(account, request_at(at, named.host_port), dir);
        if (decided_by_entry(e) && (e.status == STATUS_GRANTED) == granting && !e.steps.empty() &&
            std::find(found->begin(), found->end(), e.steps.back()) == found->end())
            found->push_back(e.steps.back());
    }
    return every;
}

}  // namespace

bool edit_rule_file(const std::string &dir, const Account &account, bool revoke, const std::vector<std::string> &rules,
                    EditReport *report, std::string *why)
{
    char name[WORKING_BUFFER_SIZE];
    format_rule_file(name, WORKING_BUFFER_FILL, account.uid);
    report->file = name;
    const std::string file = name + strlen("byuid/");
    const std::string path = dir + "/" + name;

    PolicyDirectory policy_dir;
    if (!open_policy_directory(dir, &policy_dir, why)) {
        if (policy_dir.error == ENOENT)
            *why += ": install vavudazuvar, or create it root-owned, mode 755";
        return false;
    }
    const char *command = revoke ? "revoke" : "grant";
    if (refuse_untrusted(command, dir, policy_dir.dir_st, why) ||
        refuse_untrusted(command, dir + "/byuid", policy_dir.byuid_st, why))
        return false;

    std::vector<AnyRule> parsed;
    for (const std::string &text : rules) {
        AnyRule rule{};
        parse_any(text, &rule);
        parsed.push_back(rule);
    }
    // A grant that an entry refuses the user before the rule file is read would change nothing
    // for the user: it is not made, and the entry is named, as list and lint name it.
    if (!revoke) {
        std::vector<std::string> shadowed;
        bool every = true;
        for (const std::string &rule : rules) {
            Shadowing shadowing;
            if (!shadowing_of(account, dir, rule, &shadowing, why))
                return false;
            if (!shadowing.by.empty())
                shadowed.push_back("'" + rule + "' is " + shadowing_words(shadowing));
            every = every && shadowing.whole && !shadowing.by.empty();
        }
        if (every && !shadowed.empty()) {
            *why = "the grant would not take effect, so nothing was added: " + shadowed.front();
            report->notes = shadowed;
            return false;
        }
        report->notes = shadowed;
    }

    // One edit at a time, from reading the rule file until its new content is in place: two
    // edits that both read the old content would otherwise lose one of them.
    Descriptor lock;
    if (!lock_edits(policy_dir.dir.get(), dir, &lock, why)) {
        *why += ": not changed";
        return false;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const RuleFile was = read_rule_file(policy_dir.byuid.get(), file);
        if (was.state == RuleFileState::refused || was.state == RuleFileState::failed) {
            *why = path + ": " + was.problem + ": not changed (see brindlet-policy lint)";
            return false;
        }
        if (was.state == RuleFileState::read && refuse_untrusted(command, path, was.st, why))
            return false;
        const Edit e = revoke ? revoke_rules(was.content, rules) : grant_rules(was.content, rules);
        // A rule file that the revoke leaves without a byte is removed; one that keeps
        // commentary or anything else stays.
        const bool remove = e.changed && e.content.empty();
        bool moved = false;
        if (e.changed && !replace_rule_file(policy_dir.byuid.get(), file, was, e.content, remove, &moved, why))
            return false;
        if (moved)
            continue;
        report->changed = e.changed;
        report->added = e.added;
        report->removed = e.removed;
        report->notes.insert(report->notes.end(), e.notes.begin(), e.notes.end());
        if (remove)
            report->notes.emplace_back("removed the file, which held nothing else");
        if (!e.changed)
            report->notes.emplace_back("nothing changed");
        if (!revoke)
            return true;
        // What the revoke took away may still be granted by an entry, which no edit of the rule
        // file can change.
        std::vector<std::string> granting;
        for (const AnyRule &rule : parsed)
            entries_decide(dir, account, rule, true, &granting);
        for (const std::string &step : granting)
            report->notes.push_back("still granted: " + step);
        if (e.still_granted || !granting.empty()) {
            const auto still = std::find_if(e.notes.begin(), e.notes.end(), [](const std::string &note) {
                return note.find("is still granted") != std::string::npos;
            });
            *why = "the revoke does not take effect: " + (granting.empty() ? *still : granting.front());
            return false;
        }
        return true;
    }
    *why = path + " kept changing while it was edited: not changed";
    return false;
}
