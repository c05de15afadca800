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
#include <arpa/inet.h>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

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

// A descriptor found to hold one of the report's sockets.
struct Found {
    uint32_t socket;   // in PortsReport::ports
    uint32_t process;  // in PortsReport::processes
    int descriptor;
};

// The descriptors of one process that hold any of the sockets in `by_inode`, in the order of the
// descriptors, added to `found` as held by `process`.
void held_by(int proc_fd, const char *pid, const std::unordered_map<unsigned long, uint32_t> &by_inode,
             uint32_t process, std::vector<Found> *found)
{
    char path[sizeof(dirent::d_name) + 8];
    (void)snprintf(path, sizeof path, "%s/fd", pid);
    Descriptor fd_dir(openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_dir)
        return;  // gone, or another user's
    const Directory fds(fdopendir(fd_dir.get()));
    if (!fds)
        return;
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
        if (inode == 0)
            continue;
        if (const auto socket = by_inode.find(inode); socket != by_inode.end())
            found->push_back({socket->second, process, number});
    }
}

// The processes that hold the report's sockets, found through /proc/PID/fd: each named once,
// with every descriptor by which it holds each socket. Processes whose descriptors cannot be
// read are passed over.
void find_holders(PortsReport *report)
{
    std::vector<HeldPort> &ports = report->ports;
    if (ports.empty())
        return;
    std::unordered_map<unsigned long, uint32_t> by_inode;
    by_inode.reserve(ports.size());
    for (size_t i = 0; i < ports.size(); ++i)
        by_inode.emplace(ports[i].socket.inode, static_cast<uint32_t>(i));
    std::vector<Found> found;
    found.reserve(ports.size());
    const Descriptor proc_fd(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Directory proc(proc_fd ? opendir("/proc") : nullptr);
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent *process = proc ? readdir(proc.get()) : nullptr) {
        int pid = 0;
        if (!number_named(process->d_name, &pid))
            continue;
        const size_t before = found.size();
        held_by(proc_fd.get(), process->d_name, by_inode, static_cast<uint32_t>(report->processes.size()), &found);
        if (found.size() != before)
            report->processes.push_back({pid, program_of(proc_fd.get(), process->d_name)});
    }
    // By socket, then by process ID; each process's descriptors stay in the order read.
    const std::vector<HoldingProcess> &processes = report->processes;
    std::stable_sort(found.begin(), found.end(), [&processes](const Found &a, const Found &b) {
        return a.socket != b.socket ? a.socket < b.socket : processes[a.process].pid < processes[b.process].pid;
    });
    report->holdings.reserve(found.size());
    size_t at = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i].first_holding = static_cast<uint32_t>(report->holdings.size());
        for (; at < found.size() && found[at].socket == i; ++at)
            report->holdings.push_back({found[at].process, found[at].descriptor});
        ports[i].holdings = static_cast<uint32_t>(report->holdings.size()) - ports[i].first_holding;
    }
}

}  // namespace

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

// Where each socket's judgement is kept: sockets judged alike, as thousands of one user's are,
// share one, so that the report holds a few judgements rather than one for each socket.
struct Judgements {
    PortsReport *report;
    uint32_t last = UINT32_MAX;  // the one kept last, which the next socket most often shares
    std::unordered_map<std::string, std::vector<uint32_t>> by_standing;

    static bool same_step(const ExplainedStep &a, const ExplainedStep &b)
    {
        return a.stage == b.stage && a.family == b.family && a.name == b.name && a.line == b.line && a.error == b.error;
    }

    static bool same(const Explanation &a, const Explanation &b)
    {
        return a.status == b.status && a.stage == b.stage && a.steps == b.steps && a.grants == b.grants &&
               a.refusal == b.refusal &&
               std::equal(a.step_info.begin(), a.step_info.end(), b.step_info.begin(), b.step_info.end(), same_step);
    }

    // The place of a judgement like this one, kept now where there is none.
    uint32_t keep(Explanation explanation, std::string standing)
    {
        std::vector<Judgement> &kept = report->judgements;
        std::vector<uint32_t> &alike = by_standing[standing];
        for (const uint32_t at : alike)
            if (same(kept[at].explanation, explanation))
                return last = at;
        alike.push_back(last = static_cast<uint32_t>(kept.size()));
        kept.push_back({std::move(explanation), std::move(standing)});
        return last;
    }

    // The same for the policy's judgement, whose words are made only when it is new.
    uint32_t keep(Explanation explanation)
    {
        if (last != UINT32_MAX && same(report->judgements[last].explanation, explanation))
            return last;
        std::string standing = standing_text(explanation);
        return keep(std::move(explanation), std::move(standing));
    }
};

// A family, address and port, as the sockets' own bytes give them.
struct PlaceKey {
    int family;
    unsigned port;
    uint8_t address[16];

    bool operator==(const PlaceKey &other) const
    {
        return family == other.family && port == other.port && memcmp(address, other.address, sizeof address) == 0;
    }
};

struct PlaceHash {
    size_t operator()(const PlaceKey &key) const
    {
        // FNV-1a over the bytes that tell places apart.
        uint64_t hash = 14695981039346656037ull;
        const auto mix = [&hash](unsigned byte) { hash = (hash ^ byte) * 1099511628211ull; };
        for (const uint8_t byte : key.address)
            mix(byte);
        mix(key.port & 0xff);
        mix(key.port >> 8);
        mix(static_cast<unsigned>(key.family));
        return static_cast<size_t>(hash);
    }
};

// Every port and address entry of the policy in `dir`, as "byport/80"; false when a directory
// of them cannot be read, or they are more than `most`.
bool listed_entries(const std::string &dir, size_t most, NameSet *names)
{
    for (const char *sub : {"byport", "byaddr"}) {
        const Directory entries(opendir((dir + "/" + sub).c_str()));
        if (!entries)
            return false;
        // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
        while (const dirent *entry = readdir(entries.get())) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                continue;
            if (names->size() == most)
                return false;
            names->emplace(std::string(sub) + "/" + entry->d_name);
        }
    }
    return true;
}

// Sockets of one owner that neither an entry for their port nor one for their address decides,
// granted by one line of the rule file, are judged alike: the judgement then names the rule file,
// the line and the family of the policy that granted, nothing of the socket itself. Thousands of
// a user's sockets are granted so, and each walk of the judgement makes three entry names with
// snprintf, as the helpers make them, which was most of the judging. A socket known to be such
// takes the judgement of the first one judged to the end with that line and family: the line is
// found by the helper's own scan of the rule file, as the judgement read it, and the entries'
// answers by the same tests as the judgement's, without a name made for the address.
class LineGrants {
public:
    using Line = std::pair<int, unsigned>;  // the family of the policy, and the line

    LineGrants(const Account &account, const std::string &dir, const PolicyReading &reading)
        : account_(account), dir_(dir), reading_(reading)
    {
    }

    // The family and line that grant `request` where the judgement passes both entries as absent
    // and reads the rule file, which then grants it; false where it may take any other way, or
    // where that cannot be told without walking it (nothing read yet, a rule file not read, a
    // mapped address, or `::`, which is judged by both halves).
    bool granting_line(const Request &request, Line *line)
    {
        // The same first steps as explain's: the kernel's own threshold, then the directory.
        if (request.port == 0 || request.port > LAST_PRIVILEGED_PORT || !reading_.port_start_read ||
            (reading_.port_start_error == 0 && kernel_grants_port(reading_.port_start, request.port)) ||
            !reading_.entered_known || reading_.entered != 0)
            return false;
        RuleQuery query{};
        if (request.family == AF_INET) {
            query.family = AF_INET;
            query.four = bind_request_of(request);
            query.host_port = query.four.host_port;
        } else {
            const BindRequest6 six = bind_request6_of(request);
            if (is_ipv4_mapped(six.address) || judgement::is_unspecified(six.address))
                return false;
            query.family = AF_INET6;
            memcpy(query.address6, six.address, sizeof query.address6);
            query.host_port = six.host_port;
        }
        if (!port_entry_absent(query.host_port) || !address_entry_absent(query.host_port))
            return false;
        const RuleFile *rules = rule_file();
        if (rules == nullptr)
            return false;
        BufferSource content{rules->content.data(), rules->content.size(), 0};
        PieceReader reader;
        start_pieces(&reader, buffer_source(&content));
        char piece[WORKING_BUFFER_SIZE];
        unsigned granting = 0;
        if (scan_rules(&reader, query, piece, &granting) != 0 || granting == 0)
            return false;
        *line = {query.family, granting};
        return true;
    }

    std::map<Line, uint32_t> judged;  // the judgement of the sockets granted by each, in the report

private:
    bool port_entry_absent(unsigned port)
    {
        int &answer = port_entries_[port];
        if (answer == UNASKED) {
            char name[WORKING_BUFFER_SIZE];
            format_port_entry(name, WORKING_BUFFER_FILL, port);
            answer = access_as(account_, dir_, name);
        }
        return answer == ENOENT;
    }

    // An address entry is absent when no name that the user's tests found in byaddr can be it:
    // every entry name ends with its port.
    bool address_entry_absent(unsigned port)
    {
        if (!addresses_read_) {
            addresses_read_ = true;
            const auto *names = names_absent_unless_listed(account_, dir_, "byaddr");
            addresses_known_ = names != nullptr;
            for (const std::string &name : names != nullptr ? *names : std::unordered_set<std::string>()) {
                const size_t colon = name.rfind(':');
                unsigned long listed = 0;
                if (colon != std::string::npos &&
                    read_decimal(std::string_view(name).substr(colon + 1), 65535, &listed))
                    address_ports_[listed] = true;
            }
        }
        return addresses_known_ && !address_ports_[port];
    }

    // The user's rule file as the judgement read it; nullptr until it has been, or where it was not.
    const RuleFile *rule_file()
    {
        if (rules_ == nullptr) {
            char name[WORKING_BUFFER_SIZE];
            format_rule_file(name, WORKING_BUFFER_FILL, account_.uid);
            const auto known = reading_.rule_files.find(name);
            if (known == reading_.rule_files.end())
                return nullptr;
            rules_ = &known->second;
        }
        return rules_->state == RuleFileState::read ? rules_ : nullptr;
    }

    static constexpr int UNASKED = -1;
    const Account &account_;
    const std::string &dir_;
    const PolicyReading &reading_;
    std::array<int, LAST_PRIVILEGED_PORT + 1> port_entries_ = filled(UNASKED);
    bool addresses_read_ = false;
    bool addresses_known_ = false;
    std::bitset<65536> address_ports_;  // ports that some address entry may be for
    const RuleFile *rules_ = nullptr;

    static std::array<int, LAST_PRIVILEGED_PORT + 1> filled(int value)
    {
        std::array<int, LAST_PRIVILEGED_PORT + 1> all{};
        all.fill(value);
        return all;
    }
};

// The place in the report of the judgement of `request`, taken from a socket granted alike where
// there was one, and otherwise walked.
uint32_t judge_socket(const Account &account, const std::string &dir, const Request &request, PolicyReading *reading,
                      LineGrants *line_grants, Judgements *judgements)
{
    LineGrants::Line line{};
    const bool known_line = line_grants->granting_line(request, &line);
    if (known_line)
        if (const auto known = line_grants->judged.find(line); known != line_grants->judged.end())
            return known->second;
    Explanation explanation = explain(account, request, dir, reading, ExplainWords::verdict);
    const bool by_line = explanation.status == STATUS_GRANTED && explanation.stage == Stage::rule_line;
    const uint32_t kept = judgements->keep(std::move(explanation));
    // The first walk reads what the shortcut needs, so the line may be found only after it.
    if (by_line && (known_line || line_grants->granting_line(request, &line)))
        line_grants->judged.emplace(line, kept);
    return kept;
}

// The sockets of one owner at `places`, judged by the policy in `dir`: their entries tested as the
// owner in one batch, then each judged with one reading of the policy. The batch is `listed`,
// every entry of the policy, where it could be listed in fewer names than the sockets have;
// otherwise each name that the judgement of a socket could lead to, found by walking it. A name
// that is not listed is answered without asking, and one left out of the batch is asked for by
// itself, so the choice changes only the cost. Sockets on one address and port (reused ports,
// both protocols) share one judgement.
void judge_for_owner(const Account &account, const std::string &dir, const std::vector<size_t> &places,
                     const NameSet *listed, Judgements *judgements)
{
    std::vector<HeldPort> &ports = judgements->report->ports;
    if (listed != nullptr) {
        test_entries_as(account, dir, *listed);
    } else {
        NameSet entries;
        for (const size_t at : places) {
            EntryNames walk{{}, account.uid, &entries};
            (void)judge_request_of(socket_request(ports[at].socket), walk);
        }
        test_entries_as(account, dir, entries);
    }

    PolicyReading reading;
    LineGrants line_grants(account, dir, reading);
    // What each family, address and port was judged, by the socket's own bytes: no words are made
    // for a key.
    std::unordered_map<PlaceKey, uint32_t, PlaceHash> judged;
    judged.reserve(places.size());
    for (const size_t at : places) {
        HeldPort &held = ports[at];
        const DiagSocket &s = held.socket;
        PlaceKey key{s.family, s.port, {}};
        memcpy(key.address, s.address, sizeof key.address);
        const auto [first, fresh] = judged.emplace(key, 0);
        if (fresh)
            first->second = judge_socket(account, dir, socket_request(s), &reading, &line_grants, judgements);
        held.judgement = first->second;
    }
}

// A name as a terminal is to be shown it: as it is where no byte of it needs escaping.
bool plain_name(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && c != '\\';
    });
}

// A line written into room taken for it beforehand, as many as it could need: one for each of
// thousands of sockets, without a string made or a check of the room for each of its pieces.
struct LineWriter {
    char *at;

    void put(std::string_view text)
    {
        memcpy(at, text.data(), text.size());
        at += text.size();
    }
    void put(char c) { *at++ = c; }
    void number(unsigned long n) { at = std::to_chars(at, at + 20, n).ptr; }
    // Each byte escaped takes four.
    void name(std::string_view text)
    {
        if (plain_name(text))
            put(text);
        else
            put(printable(text));
    }
    // "127.0.0.1:80", "[::1]:80", as request_text writes them.
    void address(int family, const uint8_t bytes[16], unsigned port)
    {
        if (family == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(AF_INET6, bytes, text, sizeof text);
            put('[');
            put(std::string_view(text));
            put(']');
        } else {
            for (int i = 0; i < 4; ++i) {
                if (i > 0)
                    put('.');
                number(bytes[i]);
            }
        }
        put(':');
        number(port);
    }
};

// The most that the line of `port` can take: its fixed words, addresses and numbers, every name
// escaped whole, and the words of its judgement.
size_t line_room(const PortsReport &report, const HeldPort &port)
{
    size_t room = 256 + 4 * report.owners[port.owner].size() + report.judgements[port.judgement].standing.size();
    for (uint32_t i = port.first_holding; i < port.first_holding + port.holdings; ++i)
        room += 48 + 4 * report.processes[report.holdings[i].process].program.size();
    return room;
}

void write_line(const PortsReport &report, const HeldPort &port, LineWriter *line)
{
    const DiagSocket &s = port.socket;
    line->put(std::string_view(protocol_name(s)));
    line->put("  ");
    line->address(s.family, s.address, s.port);
    // The kernel makes every IPv6 socket bound to an address of its own IPv6-only; only the
    // wildcard can take IPv4 too, so only there does it tell anything.
    static const uint8_t wildcard[16] = {};
    if (s.family == AF_INET6 && s.v6only && memcmp(s.address, wildcard, sizeof wildcard) == 0)
        line->put(" v6only");
    if (s.peer_port != 0) {
        line->put(" (connected to ");
        line->address(s.family, s.peer, s.peer_port);
        line->put(')');
    } else if (s.protocol == IPPROTO_TCP && !s.listening) {
        line->put(" (bound, not listening)");
    }
    line->put("  ");
    const std::string &owner = report.owners[port.owner];
    if (owner.empty()) {
        line->put("uid ");
        line->number(s.uid);
    } else {
        line->name(owner);
        line->put(" (uid ");
        line->number(s.uid);
        line->put(')');
    }
    line->put("  ");
    if (port.holdings == 0)
        line->put("no process seen");
    bool first = true;
    for_each_holder(report, port, [line, &first](const HoldingProcess &process, const Holding *at, const Holding *end) {
        if (!first)
            line->put(", ");
        first = false;
        line->number(static_cast<unsigned long>(process.pid));
        line->put(' ');
        line->name(process.program);
        line->put(" (fd ");
        for (const Holding *h = at; h != end; ++h) {
            if (h != at)
                line->put(", ");
            line->number(static_cast<unsigned long>(h->descriptor));
        }
        line->put(')');
    });
    line->put("  ");
    line->put(report.judgements[port.judgement].standing);
    line->put('\n');
}

}  // namespace

bool held_ports(const std::string &dir, bool all, PortsReport *out, std::string *why)
{
    PortsReport report;
    // The dumps report this namespace's sockets, so its own threshold is theirs. A kernel
    // without the setting has the fixed one.
    report.port_start = LAST_PRIVILEGED_PORT + 1;
    std::string unread_start;
    if (const int error = read_unprivileged_port_start(&report.port_start); error != 0 && error != ENOENT)
        unread_start = std::string("the first port that needs no privilege cannot be read, so ports from ") +
                       std::to_string(LAST_PRIVILEGED_PORT + 1) + " up are taken: " + strerror(error);
    // Where the threshold is above the helper's range, the ports up to it need privilege too. The
    // kernel keeps it at or below the first port that it picks for connections by itself, so no
    // port taken without a bind is among them.
    const unsigned last = report.port_start > LAST_PRIVILEGED_PORT + 1 ? report.port_start - 1 : LAST_PRIVILEGED_PORT;
    std::vector<DiagSocket> sockets;
    if (!privileged_sockets(last, &sockets, &report.notes, why))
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

    if (!unread_start.empty())
        report.notes.push_back(unread_start);

    // Each owner whose sockets may be judged gets the child that tests its entries now, while
    // this process is small: forked later, every page that the report then writes would first be
    // copied for the child. By the ID: a socket's owner is never an account whose name is those
    // digits.
    std::map<uid_t, Account> accounts;
    for (const DiagSocket &s : sockets)
        if (s.uid != 0 && s.port <= LAST_PRIVILEGED_PORT && !kernel_grants_port(report.port_start, s.port) &&
            accounts.count(s.uid) == 0)
            test_entries_as(accounts.emplace(s.uid, account_of_uid(s.uid)).first->second, dir, {});

    // Room for them all at once: thousands of sockets, each moved again at every growth.
    report.ports.reserve(sockets.size());
    std::map<uid_t, uint32_t> owners;
    for (const DiagSocket &s : sockets) {
        auto owner = owners.find(s.uid);
        if (owner == owners.end()) {
            owner = owners.emplace(s.uid, static_cast<uint32_t>(report.owners.size())).first;
            // The account read for the judgement names its user too: each lookup reads the file again.
            const auto account = accounts.find(s.uid);
            report.owners.push_back(account != accounts.end() ? account->second.name : user_name_of(s.uid));
        }
        report.ports.push_back({s, owner->second, 0, 0, 0, s.uid == 0, KernelGrant::none, false, false});
    }
    std::vector<DiagSocket>().swap(sockets);

    // The policy's judgement of each socket that it may decide, made on a thread of its own while
    // this one reads every process's descriptors, which is most of the kernel's work: the two
    // share nothing but the sockets, read by both, until the judgement is done. A socket whose
    // holder turns out to have the capability is granted by the kernel, and its judgement is
    // then passed over.
    std::map<uid_t, std::vector<size_t>> to_judge;  // by owner, the places in report.ports
    for (size_t at = 0; at < report.ports.size(); ++at) {
        const HeldPort &held = report.ports[at];
        if (!held.by_root && held.socket.port <= LAST_PRIVILEGED_PORT &&
            !kernel_grants_port(report.port_start, held.socket.port))
            to_judge[held.socket.uid].push_back(at);
    }
    Judgements judgements{&report, UINT32_MAX, {}};
    std::thread judging([&dir, &to_judge, &accounts, &judgements] {
        size_t sockets_judged = 0;
        for (const auto &entry : to_judge)
            sockets_judged += entry.second.size();
        NameSet listed;
        const bool few = sockets_judged > 0 && listed_entries(dir, sockets_judged, &listed);
        for (const auto &[uid, places] : to_judge)
            judge_for_owner(accounts.at(uid), dir, places, few ? &listed : nullptr, &judgements);
    });
    find_holders(&report);
    judging.join();

    // Whether some holder has the capability: yes, no, or not known, since no holder is seen or
    // one of them cannot be read.
    enum class Capable { yes, no, unknown };
    std::map<pid_t, Capable> capable;
    const auto has_capability = [&capable, &report](const HeldPort &held) {
        Capable any = held.holdings == 0 ? Capable::unknown : Capable::no;
        for (uint32_t i = held.first_holding; i < held.first_holding + held.holdings; ++i) {
            const pid_t pid = report.processes[report.holdings[i].process].pid;
            auto known = capable.find(pid);
            if (known == capable.end()) {
                bool has = false;
                const int error = holds_bind_capability(pid, &has);
                known = capable.emplace(pid, error != 0 ? Capable::unknown : has ? Capable::yes : Capable::no).first;
            }
            if (known->second == Capable::yes)
                return Capable::yes;
            if (known->second == Capable::unknown)
                any = Capable::unknown;
        }
        return any;
    };

    // The words of the grants that need no judgement, made once.
    const std::string root_words = "root: no grant needed";
    const std::string threshold_words = kernel_threshold_words(report.port_start);
    const std::string capability_words = KERNEL_CAPABILITY_WORDS;
    const std::string beyond_words = beyond_helper_words(report.port_start);
    const std::string beyond_unknown_words = std::string(CAPABILITY_UNKNOWN_WORDS) + "; otherwise " + beyond_words;
    for (HeldPort &held : report.ports) {
        if (held.by_root) {
            held.judgement = judgements.keep(Explanation{}, root_words);
            continue;
        }
        if (kernel_grants_port(report.port_start, held.socket.port)) {
            held.kernel = KernelGrant::port_start;
        } else {
            const Capable capability = has_capability(held);
            if (capability == Capable::yes)
                held.kernel = KernelGrant::capability;
            held.capability_unknown = capability == Capable::unknown;
        }
        held.beyond_helper = held.kernel == KernelGrant::none && held.socket.port > LAST_PRIVILEGED_PORT;
        if (held.kernel != KernelGrant::none)
            held.judgement = judgements.keep(Explanation{}, held.kernel == KernelGrant::port_start ? threshold_words
                                                                                                   : capability_words);
        else if (held.beyond_helper)  // no policy can grant it: the helper is never asked
            held.judgement = judgements.keep(Explanation{},
                                             held.capability_unknown ? beyond_unknown_words : beyond_words);
    }
    // The policy's refusal is not the answer where the kernel may grant the socket anyway.
    const std::string refused = "refused now: ";
    std::map<uint32_t, uint32_t> undecided;  // by the policy's judgement
    for (HeldPort &held : report.ports) {
        if (!held.capability_unknown || held.beyond_helper)
            continue;
        const Judgement &judged = report.judgements[held.judgement];
        if (judged.explanation.status == STATUS_GRANTED || judged.explanation.status == UNDECIDED)
            continue;
        auto known = undecided.find(held.judgement);
        if (known == undecided.end()) {
            Explanation explanation = judged.explanation;
            explanation.status = UNDECIDED;
            std::string standing = judged.standing;
            if (standing.rfind(refused, 0) == 0)
                standing.erase(0, refused.size());
            standing = std::string(CAPABILITY_UNKNOWN_WORDS) + "; the policy alone refuses: " + standing;
            known =
                undecided.emplace(held.judgement, judgements.keep(std::move(explanation), std::move(standing))).first;
        }
        held.judgement = known->second;
    }
    *out = std::move(report);
    return true;
}

bool held_port_granted(const PortsReport &report, const HeldPort &port)
{
    return port.by_root || port.kernel != KernelGrant::none ||
           (!port.beyond_helper && report.judgements[port.judgement].explanation.status == STATUS_GRANTED);
}

std::string held_port_lines(const PortsReport &report)
{
    std::string lines;
    lines.reserve(report.ports.size() * 128);
    for (const HeldPort &port : report.ports) {
        const size_t used = lines.size();
        lines.resize(used + line_room(report, port));
        LineWriter line{lines.data() + used};
        write_line(report, port, &line);
        lines.resize(static_cast<size_t>(line.at - lines.data()));
    }
    return lines;
}
