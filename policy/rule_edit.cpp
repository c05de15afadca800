#include "rule_edit.h"

#include "hosts.h"
#include "protocol.h"
#include "requests.h"
#include "rule_file.h"
#include "rule_pieces.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

bool same(const AnyRule &a, const AnyRule &b)
{
    return a.family == b.family && a.prefix_len == b.prefix_len && a.first_port == b.first_port &&
           a.last_port == b.last_port && memcmp(a.address, b.address, 16) == 0;
}

// True when every request that `inner` covers, `outer` covers too.
bool covers(const AnyRule &outer, const AnyRule &inner)
{
    if (outer.family != inner.family || outer.prefix_len > inner.prefix_len || outer.first_port > inner.first_port ||
        outer.last_port < inner.last_port)
        return false;
    if (outer.family == AF_INET6)
        return prefix6_covers(outer.address, outer.prefix_len, inner.address);
    uint32_t a, b;
    memcpy(&a, outer.address, 4);
    memcpy(&b, inner.address, 4);
    return (ntohl(b) & prefix_mask(outer.prefix_len)) == ntohl(a);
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

std::string rule_lines_for(const std::string &words, std::vector<std::string> *lines)
{
    std::string ports = words;
    std::string address, length;
    int family = 0;
    if (!words.empty() && words[0] == '[') {
        const size_t close = words.find(']');
        if (close == std::string::npos)
            return "an IPv6 address is written in brackets: [ADDRESS]/LEN:PORT";
        address = words.substr(1, close - 1);
        family = AF_INET6;
        std::string rest = words.substr(close + 1);
        if (!rest.empty() && rest[0] == '/') {
            const size_t colon = rest.find(':');
            if (colon == std::string::npos)
                return "no port in '" + words + "'";
            length = rest.substr(1, colon - 1);
            rest = rest.substr(colon);
        }
        if (rest.empty() || rest[0] != ':')
            return "no port in '" + words + "' (write [ADDRESS]:PORT)";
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
    const size_t dash = ports.find('-');
    if (!parse_port_number(ports.substr(0, dash), &first) ||
        (dash != std::string::npos && !parse_port_number(ports.substr(dash + 1), &last)))
        return "not a port or port range (PORT or FIRST-LAST, 0 to 65535): '" + ports + "'";
    if (dash == std::string::npos)
        last = first;
    if (first > last)
        return "the first port is above the last in '" + ports + "'";
    if (first > LAST_PRIVILEGED_PORT)
        return "ports from 1024 up need no privilege: '" + ports + "'";
    if (last == 0)
        return "port 0 needs no privilege: binding it lets the kernel choose a free port";
    const std::string range = ":" + std::to_string(first) + "," + std::to_string(last);

    unsigned prefix = 0;
    const unsigned most = family == AF_INET6 ? 128 : 32;
    if (!length.empty()) {
        if (length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(length) > most)
            return "not a prefix length (0 to " + std::to_string(most) + "): '" + length + "'";
        prefix = static_cast<unsigned>(std::stoul(length));
    } else {
        prefix = most;
    }

    std::vector<std::string> out;
    char text[INET6_ADDRSTRLEN];
    if (family == 0) {
        out = {"0.0.0.0/0" + range, "[::]/0" + range};
    } else if (family == AF_INET && is_host_name(address)) {
        // A name grants each address that /etc/hosts gives it, each alone.
        if (!length.empty())
            return "a prefix length goes with an address, not with a name: '" + words + "'";
        for (const std::string &a : host_addresses(address))
            out.push_back(a + (a[0] == '[' ? "/128" : "/32") + range);
        if (out.empty())
            return "'" + address + "' is no address, and /etc/hosts has no such name (names are looked up there alone)";
    } else if (family == AF_INET) {
        in_addr four{};
        if (inet_pton(AF_INET, address.c_str(), &four) != 1)
            return "not an IPv4 address: '" + address + "' (IPv6 addresses go in brackets)";
        inet_ntop(AF_INET, &four, text, sizeof text);
        out = {std::string(text) + "/" + std::to_string(prefix) + range};
    } else {
        uint8_t six[16];
        if (inet_pton(AF_INET6, address.c_str(), six) != 1)
            return "not an IPv6 address: '" + address + "'";
        if (is_ipv4_mapped(six))
            return "an IPv4-mapped address is judged by IPv4 rules: grant " + std::string(address.substr(7)) +
                   " instead";
        inet_ntop(AF_INET6, six, text, sizeof text);
        out = {"[" + std::string(text) + "]/" + std::to_string(prefix) + range};
    }
    // The helper's own parse has the last word: what it would not take is refused here.
    for (const std::string &line : out) {
        AnyRule rule{};
        if (!parse_any(line, &rule))
            return "not a rule: '" + line + "'";
        // A rule covers itself only when its address has no bits beyond its prefix.
        if (!covers(rule, rule))
            return "the address has bits set beyond /" + std::to_string(prefix) +
                   ", so the rule would cover nothing: give the network's own address";
    }
    *lines = out;
    return "";
}

Edit grant_rules(const std::string &content, const std::vector<std::string> &rules)
{
    Edit edit{content, {}, false};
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
        edit.changed = true;
    }
    return edit;
}

Edit revoke_rules(const std::string &content, const std::vector<std::string> &rules)
{
    Edit edit{"", {}, false};
    std::vector<AnyRule> unwanted;
    for (const std::string &text : rules) {
        AnyRule rule{};
        parse_any(text, &rule);
        unwanted.push_back(rule);
    }
    // The lines that hold a piece that is one of the rules, as the helper cuts them.
    const std::vector<std::string> lines = split_lines(content);
    std::vector<bool> drop(lines.size(), false);
    std::vector<bool> found(rules.size(), false);
    for (const RulePiece &piece : rule_pieces(content)) {
        AnyRule existing{};
        if (!parse_any(piece.text, &existing))
            continue;
        for (size_t i = 0; i < unwanted.size(); ++i) {
            if (same(existing, unwanted[i])) {
                drop[piece.line - 1] = true;
                found[i] = true;
            }
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (drop[i]) {
            edit.notes.push_back("removed line " + std::to_string(i + 1) + ": '" + trimmed(lines[i]) + "'");
            edit.changed = true;
        } else {
            edit.content += lines[i];
        }
    }
    const std::vector<std::string> kept = split_lines(edit.content);
    const std::vector<RulePiece> pieces = rule_pieces(edit.content);
    for (size_t i = 0; i < rules.size(); ++i) {
        if (!found[i])
            edit.notes.push_back("no line is '" + rules[i] + "'; nothing to remove for it");
        for (const RulePiece &piece : pieces) {
            AnyRule existing{};
            if (parse_any(piece.text, &existing) && covers(existing, unwanted[i])) {
                edit.notes.push_back("'" + rules[i] + "' is still granted by '" + trimmed(kept[piece.line - 1]) + "'");
                break;
            }
        }
    }
    return edit;
}

namespace {

// A fresh temporary name beside the rule file, made with O_EXCL so that nothing planted there is
// opened; hidden, so the tools pass it over, and named for no user, so lint reports a leftover.
int create_temporary(int byuid_fd, const std::string &name, std::string *temp)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string suffix;
        for (const unsigned char c : random)
            suffix += digits[c % 62];
        *temp = "." + name + "." + suffix;
        const int fd = openat(byuid_fd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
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
std::string sync_directory(int byuid_fd)
{
    if (fsync(byuid_fd) != 0)
        return std::string("the rule file is changed, but byuid/ cannot be synced, so a crash may undo it: ") +
               strerror(errno);
    return "";
}

}  // namespace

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

std::string lock_edits(int dir_fd, const std::string &dir, Descriptor *lock)
{
    lock->reset();
    const std::string shown = dir + "/" + EDIT_LOCK;
    // Never through a link, never waiting on a FIFO: the directory is root's alone (checked
    // before), but what lies in it is judged by its descriptor all the same.
    Descriptor fd(openat(dir_fd, EDIT_LOCK, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd)
        return "cannot open the edit lock " + shown + ": " + strerror(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return "cannot examine the edit lock " + shown + ": " + strerror(errno);
    if (const std::string why = lock_untrusted_because(st); !why.empty())
        return "the edit lock " + shown + " is " + why + ", so others could hold it and stall root's edits; remove it";
    // flock, not a lock on byte ranges: it belongs to the descriptor, and only root can open the
    // file to take it. Whoever may open the permission directory itself could lock that.
    while (flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return "cannot lock " + shown + ": " + strerror(errno);
    *lock = std::move(fd);
    return "";
}

std::string replace_rule_file(int byuid_fd, const std::string &name, const RuleFile &was, const std::string &content,
                              bool remove, bool *moved)
{
    *moved = false;
    const std::string shown = "byuid/" + name;
    if (remove) {
        if (!unchanged(byuid_fd, name, was)) {
            *moved = true;
            return "";
        }
        if (unlinkat(byuid_fd, name.c_str(), 0) != 0)
            return "cannot remove " + shown + ": " + strerror(errno);
        return sync_directory(byuid_fd);
    }

    std::string temp;
    // A plain descriptor, closed by hand: the result of close is part of whether the write
    // reached the file.
    const int fd = create_temporary(byuid_fd, name, &temp);
    if (fd < 0)
        return "cannot create a temporary file in byuid/: " + std::string(strerror(errno));
    const bool existed = was.state == RuleFileState::read;
    const gid_t group = existed ? was.st.st_gid : 0;
    const mode_t mode = existed ? (was.st.st_mode & 0777) : 0644;
    std::string error;
    size_t written = 0;
    while (error.empty() && written < content.size()) {
        const ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno != EINTR)
            error = "cannot write byuid/" + temp + ": " + strerror(errno);
        else if (n > 0)
            written += static_cast<size_t>(n);
    }
    if (error.empty() && (fchown(fd, 0, group) != 0 || fchmod(fd, mode) != 0))
        error = "cannot set the owner and mode of byuid/" + temp + ": " + strerror(errno);
    if (error.empty() && fsync(fd) != 0)
        error = "cannot sync byuid/" + temp + ": " + strerror(errno);
    if (close(fd) != 0 && error.empty())
        error = "cannot close byuid/" + temp + ": " + strerror(errno);
    if (error.empty()) {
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
        return error;
    }
    return sync_directory(byuid_fd);
}
