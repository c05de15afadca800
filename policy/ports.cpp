#include "ports.h"

#include "decimal.h"
#include "descriptor.h"
#include "entry_test.h"
#include "judge.h"
#include "kernel_grants.h"
#include "lint_checks.h"
#include "protocol.h"
#include "requests.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace {

// Where the policy alone would refuse a socket whose holders cannot be seen or read.
constexpr const char CAPABILITY_UNKNOWN_WORDS[] =
    "undecided: no holder can be read, so CAP_NET_BIND_SERVICE cannot be ruled out";

// "/proc" names of processes, and of their descriptors: decimal digits alone.
bool number_named(const char *name, int *number)
{
    unsigned long value = 0;
    if (!read_decimal(name, INT_MAX, &value))
        return false;
    *number = static_cast<int>(value);
    return true;
}

// "socket:[12345]" to 12345; 0 for anything else.
unsigned long socket_inode(std::string_view link)
{
    constexpr std::string_view prefix = "socket:[";
    unsigned long inode = 0;
    if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix || link.back() != ']' ||
        !read_decimal(link.substr(prefix.size(), link.size() - prefix.size() - 1), ULONG_MAX, &inode))
        return 0;
    return inode;
}

std::string program_of(int proc_fd, const char *pid)
{
    char path[sizeof(dirent::d_name) + 8];
    (void)snprintf(path, sizeof path, "%s/comm", pid);
    const Descriptor fd(openat(proc_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return "?";
    char name[64];
    const ssize_t n = read(fd.get(), name, sizeof name - 1);
    if (n <= 0)
        return "?";
    std::string text(name, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string user_name_of(uid_t uid)
{
    const passwd *pw = getpwuid(uid);  // cppcheck-suppress getpwuidCalled ; one thread
    return pw != nullptr ? pw->pw_name : "";
}

// The descriptors of one process that hold any of `inodes`, as (inode, descriptor) pairs in the
// order of the descriptors.
std::vector<std::pair<unsigned long, int>> held_by(int proc_fd, const char *pid,
                                                   const std::unordered_set<unsigned long> &inodes)
{
    std::vector<std::pair<unsigned long, int>> held;
    char path[sizeof(dirent::d_name) + 8];
    (void)snprintf(path, sizeof path, "%s/fd", pid);
    Descriptor fd_dir(openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_dir)
        return held;  // gone, or another user's
    const Directory fds(fdopendir(fd_dir.get()));
    if (!fds)
        return held;
    (void)fd_dir.release();  // the stream's now
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent *fd = readdir(fds.get())) {
        int number = 0;
        if ((fd->d_type != DT_LNK && fd->d_type != DT_UNKNOWN) || !number_named(fd->d_name, &number))
            continue;
        char link[64];
        const ssize_t n = readlinkat(dirfd(fds.get()), fd->d_name, link, sizeof link);
        if (n <= 0)
            continue;
        const unsigned long inode = socket_inode(std::string_view(link, static_cast<size_t>(n)));
        if (inode != 0 && inodes.count(inode) != 0)
            held.emplace_back(inode, number);
    }
    return held;
}

}  // namespace

std::unordered_map<unsigned long, std::vector<Holder>> socket_holders(const std::unordered_set<unsigned long> &inodes)
{
    std::unordered_map<unsigned long, std::vector<Holder>> out;
    if (inodes.empty())
        return out;
    const Descriptor proc_fd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc_fd)
        return out;
    const Directory proc(opendir("/proc"));
    if (!proc)
        return out;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent *process = readdir(proc.get())) {
        int pid = 0;
        if (!number_named(process->d_name, &pid))
            continue;
        auto held = held_by(proc_fd.get(), process->d_name, inodes);
        if (held.empty())
            continue;
        // A process that holds one socket by several descriptors is named once, with them all.
        std::stable_sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        const std::string program = program_of(proc_fd.get(), process->d_name);
        for (size_t i = 0; i < held.size();) {
            Holder holder{pid, program, {}};
            const unsigned long inode = held[i].first;
            for (; i < held.size() && held[i].first == inode; ++i)
                holder.descriptors.push_back(held[i].second);
            out[inode].push_back(std::move(holder));
        }
    }
    for (auto &entry : out)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const Holder &a, const Holder &b) { return a.pid < b.pid; });
    return out;
}

const char *protocol_name(const DiagSocket &socket) { return socket.protocol == IPPROTO_TCP ? "tcp" : "udp"; }

namespace {

// The judgement walked with every entry absent and every rule file granting: the longest way
// through, which names each entry that any answer could lead it to test.
struct EntryNames : PolicyAccessDefaults {
    unsigned long uid;
    NameSet *names;
    BufferSource everything{};

    int enter_directory() { return 0; }
    int test_entry(const char *name)
    {
        // Most names come again for socket after socket: a copy is made only of a new one.
        if (names->find(std::string_view(name)) == names->end())
            names->emplace(name);
        return ENOENT;
    }
    unsigned long user_id() const { return uid; }
    int open_rules(const char *, int *fd, bool *)
    {
        static constexpr char grants_all[] = "0.0.0.0/0:1,1023\n[::]/0:1,1023\n";
        everything = {grants_all, sizeof grants_all - 1, 0};
        *fd = 0;
        return 0;
    }
    ByteSource rule_source(int) { return buffer_source(&everything); }
};

// The sockets of one owner at `places`, judged by the policy in `dir`: their entries tested as the
// owner in one batch, then each judged with one reading of the policy. Sockets on one address
// and port (reused ports, both protocols) share one judgement.
void judge_for_owner(const Account &account, const std::string &dir, const std::vector<size_t> &places,
                     std::vector<HeldPort> *ports)
{
    NameSet entries;
    for (const size_t at : places) {
        EntryNames walk{{}, account.uid, &entries};
        (void)judge_request_of(socket_request((*ports)[at].socket), walk);
    }
    test_entries_as(account, dir, entries);

    PolicyReading reading;
    // Where each family, address and port was judged first, by the socket's own bytes: no words
    // are made for a key.
    std::map<std::tuple<int, std::array<uint8_t, 16>, unsigned>, size_t> judged;
    for (const size_t at : places) {
        HeldPort &held = (*ports)[at];
        const DiagSocket &s = held.socket;
        std::array<uint8_t, 16> address{};
        std::copy(std::begin(s.address), std::end(s.address), address.begin());
        if (const auto [first, fresh] = judged.emplace(std::make_tuple(s.family, address, s.port), at); fresh) {
            const Request request = socket_request(s);
            held.explanation = explain(account, request, dir, &reading, ExplainWords::verdict);
            held.standing = standing_text(held.explanation);
        } else {
            held.explanation = (*ports)[first->second].explanation;
            held.standing = (*ports)[first->second].standing;
        }
    }
}

}  // namespace

bool held_ports(const std::string &dir, bool all, PortsReport *out, std::string *why)
{
    PortsReport report;
    std::vector<DiagSocket> sockets;
    if (!privileged_sockets(&sockets, &report.notes, why))
        return false;
    const bool root = geteuid() == 0;
    if (!root) {
        const uid_t self = getuid();
        sockets.erase(
            std::remove_if(sockets.begin(), sockets.end(), [self](const DiagSocket &s) { return s.uid != self; }),
            sockets.end());
        report.notes.push_back("not run as root: only your own sockets are shown, since the processes that hold "
                               "other users' cannot be seen");
    }
    if (!all)
        sockets.erase(std::remove_if(sockets.begin(), sockets.end(), [](const DiagSocket &s) { return s.uid == 0; }),
                      sockets.end());
    std::sort(sockets.begin(), sockets.end(), [](const DiagSocket &a, const DiagSocket &b) {
        return std::tie(a.port, a.protocol, a.family, a.uid, a.inode) <
               std::tie(b.port, b.protocol, b.family, b.uid, b.inode);
    });

    std::unordered_set<unsigned long> inodes;
    for (const DiagSocket &s : sockets)
        inodes.insert(s.inode);
    auto holders = socket_holders(inodes);

    // The dumps report this namespace's sockets, so its own threshold is theirs. A kernel
    // without the setting has the fixed one.
    report.port_start = LAST_PRIVILEGED_PORT + 1;
    if (const int error = read_unprivileged_port_start(&report.port_start); error != 0 && error != ENOENT)
        report.notes.push_back(std::string("the first port that needs no privilege cannot be read, so ports from ") +
                               std::to_string(LAST_PRIVILEGED_PORT + 1) + " up are taken: " + strerror(error));
    // Whether some holder has the capability: yes, no, or not known, since no holder is seen or
    // one of them cannot be read.
    enum class Capable { yes, no, unknown };
    std::map<pid_t, Capable> capable;
    const auto has_capability = [&capable](const std::vector<Holder> &of) {
        Capable any = of.empty() ? Capable::unknown : Capable::no;
        for (const Holder &h : of) {
            auto known = capable.find(h.pid);
            if (known == capable.end()) {
                bool held = false;
                const int error = holds_bind_capability(h.pid, &held);
                known = capable.emplace(h.pid, error != 0 ? Capable::unknown : held ? Capable::yes : Capable::no).first;
            }
            if (known->second == Capable::yes)
                return Capable::yes;
            if (known->second == Capable::unknown)
                any = Capable::unknown;
        }
        return any;
    };

    // Room for them all at once: thousands of sockets, each moved again at every growth.
    report.ports.reserve(sockets.size());
    std::map<uid_t, std::string> names;
    std::map<uid_t, std::vector<size_t>> to_judge;  // by owner, the places in report.ports
    for (const DiagSocket &s : sockets) {
        auto name = names.find(s.uid);
        if (name == names.end())
            name = names.emplace(s.uid, user_name_of(s.uid)).first;
        HeldPort held{s, name->second, std::move(holders[s.inode]), s.uid == 0, KernelGrant::none, false, {}, ""};
        if (held.by_root) {
            held.standing = "root: no grant needed";
        } else if (kernel_grants_port(report.port_start, s.port)) {
            held.kernel = KernelGrant::port_start;
        } else {
            const Capable capability = has_capability(held.holders);
            if (capability == Capable::yes)
                held.kernel = KernelGrant::capability;
            held.capability_unknown = capability == Capable::unknown;
        }
        if (held.kernel != KernelGrant::none)
            held.standing = held.kernel == KernelGrant::port_start ? kernel_threshold_words(report.port_start)
                                                                   : KERNEL_CAPABILITY_WORDS;
        if (!held.by_root && held.kernel == KernelGrant::none)
            to_judge[s.uid].push_back(report.ports.size());
        report.ports.push_back(std::move(held));
    }
    // By the ID: a socket's owner is never an account whose name is those digits.
    for (const auto &[uid, places] : to_judge)
        judge_for_owner(account_of_uid(uid), dir, places, &report.ports);
    // The policy's refusal is not the answer where the kernel may grant the socket anyway.
    const std::string refused = "refused now: ";
    for (HeldPort &held : report.ports) {
        if (!held.capability_unknown || held.explanation.status == STATUS_GRANTED ||
            held.explanation.status == UNDECIDED)
            continue;
        held.explanation.status = UNDECIDED;
        if (held.standing.rfind(refused, 0) == 0)
            held.standing.erase(0, refused.size());
        held.standing = std::string(CAPABILITY_UNKNOWN_WORDS) + "; the policy alone refuses: " + held.standing;
    }
    *out = std::move(report);
    return true;
}

bool held_port_granted(const HeldPort &port)
{
    return port.by_root || port.kernel != KernelGrant::none || port.explanation.status == STATUS_GRANTED;
}

std::string held_port_line(const HeldPort &port)
{
    // Appended in place: one line for each of thousands of sockets, without a string for each part.
    const DiagSocket &s = port.socket;
    std::string line;
    line.reserve(160);
    line += protocol_name(s);
    line += "  ";
    line += socket_address_text(s);
    // The kernel makes every IPv6 socket bound to an address of its own IPv6-only; only the
    // wildcard can take IPv4 too, so only there does it tell anything.
    static const uint8_t wildcard[16] = {};
    if (s.family == AF_INET6 && s.v6only && memcmp(s.address, wildcard, sizeof wildcard) == 0)
        line += " v6only";
    if (s.peer_port != 0) {
        line += " (connected to ";
        line += peer_address_text(s);
        line += ')';
    } else if (s.protocol == IPPROTO_TCP && !s.listening) {
        line += " (bound, not listening)";
    }
    line += "  ";
    if (port.owner.empty()) {
        line += "uid ";
        line += std::to_string(s.uid);
    } else {
        line += printable(port.owner);
        line += " (uid ";
        line += std::to_string(s.uid);
        line += ')';
    }
    line += "  ";
    if (port.holders.empty())
        line += "no process seen";
    for (const Holder &h : port.holders) {
        if (&h != &port.holders.front())
            line += ", ";
        line += std::to_string(h.pid);
        line += ' ';
        line += printable(h.program);
        line += " (fd ";
        for (size_t i = 0; i < h.descriptors.size(); ++i) {
            if (i > 0)
                line += ", ";
            line += std::to_string(h.descriptors[i]);
        }
        line += ')';
    }
    line += "  ";
    line += port.standing;
    return line;
}
