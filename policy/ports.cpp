#include "ports.h"

#include "decimal.h"
#include "descriptor.h"
#include "lint_checks.h"
#include "requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace {

// "/proc" names of processes: decimal digits alone.
bool process_id(const char *name, pid_t *pid)
{
    unsigned long value = 0;
    if (!read_decimal(name, INT_MAX, &value))
        return false;
    *pid = static_cast<pid_t>(value);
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
        pid_t pid = 0;
        if (!process_id(process->d_name, &pid))
            continue;
        char path[sizeof(dirent::d_name) + 8];
        (void)snprintf(path, sizeof path, "%s/fd", process->d_name);
        Descriptor fd_dir(openat(proc_fd.get(), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd_dir)
            continue;  // gone, or another user's
        const Directory fds(fdopendir(fd_dir.get()));
        if (!fds)
            continue;
        (void)fd_dir.release();  // the stream's now
        std::vector<unsigned long> held;
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent *fd = readdir(fds.get())) {
            if (fd->d_type != DT_LNK && fd->d_type != DT_UNKNOWN)
                continue;
            char link[64];
            const ssize_t n = readlinkat(dirfd(fds.get()), fd->d_name, link, sizeof link);
            if (n <= 0)
                continue;
            const unsigned long inode = socket_inode(std::string_view(link, static_cast<size_t>(n)));
            // One process holding a socket by several descriptors is named once.
            if (inode != 0 && inodes.count(inode) != 0 && std::find(held.begin(), held.end(), inode) == held.end())
                held.push_back(inode);
        }
        if (held.empty())
            continue;
        const Holder holder{pid, program_of(proc_fd.get(), process->d_name)};
        for (const unsigned long inode : held)
            out[inode].push_back(holder);
    }
    for (auto &entry : out)
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const Holder &a, const Holder &b) { return a.pid < b.pid; });
    return out;
}

const char *protocol_name(const DiagSocket &socket) { return socket.protocol == IPPROTO_TCP ? "tcp" : "udp"; }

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

    // Sockets of one user on one address and port (reused ports, both protocols) share one
    // judgement; so do all the requests of one account.
    std::map<uid_t, Account> accounts;
    std::map<uid_t, std::string> names;
    std::map<std::tuple<uid_t, int, std::string>, Explanation> judged;
    for (const DiagSocket &s : sockets) {
        auto name = names.find(s.uid);
        if (name == names.end())
            name = names.emplace(s.uid, user_name_of(s.uid)).first;
        HeldPort held{s, name->second, std::move(holders[s.inode]), s.uid == 0, {}, ""};
        if (held.by_root) {
            held.standing = "root: no grant needed";
            report.ports.push_back(std::move(held));
            continue;
        }
        const std::string address = socket_address_text(s);
        const auto key = std::make_tuple(s.uid, s.family, address);
        auto found = judged.find(key);
        if (found == judged.end()) {
            auto account = accounts.find(s.uid);
            if (account == accounts.end()) {
                // By the ID: a socket's owner is never an account whose name is those digits.
                account = accounts.emplace(s.uid, account_of_uid(s.uid)).first;
            }
            Request request{};
            (void)parse_request(address, AF_INET, &request);
            found = judged.emplace(key, explain(account->second, request, dir)).first;
        }
        held.explanation = found->second;
        held.standing = standing_text(held.explanation);
        report.ports.push_back(std::move(held));
    }
    *out = std::move(report);
    return true;
}

std::string held_port_line(const HeldPort &port)
{
    std::string line = std::string(protocol_name(port.socket)) + "  " + socket_address_text(port.socket);
    if (port.socket.protocol == IPPROTO_TCP && !port.socket.listening)
        line += " (bound, not listening)";
    line += "  " + (port.owner.empty() ? "uid " + std::to_string(port.socket.uid)
                                       : printable(port.owner) + " (uid " + std::to_string(port.socket.uid) + ")");
    std::string holders;
    for (const Holder &h : port.holders)
        holders += (holders.empty() ? "" : ", ") + std::to_string(h.pid) + " " + printable(h.program);
    line += "  " + (holders.empty() ? std::string("no process seen") : holders);
    return line + "  " + port.standing;
}
