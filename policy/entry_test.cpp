#include "entry_test.h"

#include "descriptor.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <string_view>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>
#include <vector>

namespace {

// What one exchange with a tester carries at most: names, each ended by a zero byte, and the
// answers, one int for each. Well below a socket pair's buffer.
constexpr size_t BATCH_BYTES = 32768;

// The child's side: enters the directory as root, takes on the user and answers each batch of
// names that arrives, until the other end closes. The user's IDs and groups are only its
// effective ones, and each test is made by them (AT_EACCESS): with its real and saved IDs still
// root's, the user whose entries it tests cannot stop or kill it and so stall or mislead root's
// tool.
[[noreturn]] void answer_tests(int fd, const Account &account, const std::string &dir, bool self)
{
    int entered = chdir(dir.c_str()) == 0 ? 0 : errno;
    if (entered == 0 && !self &&
        (setgroups(account.groups.size(), account.groups.data()) != 0 || setresgid(0, account.gid, 0) != 0 ||
         setresuid(0, account.uid, 0) != 0))
        entered = EPERM;
    static char names[BATCH_BYTES + 1];
    static int results[BATCH_BYTES / 2];
    for (;;) {
        const ssize_t n = recv(fd, names, BATCH_BYTES, 0);
        if (n <= 0)
            _exit(0);
        names[n] = '\0';
        size_t count = 0;
        for (const char *name = names; name < names + n; name += strlen(name) + 1) {
            const int tested = self ? access(name, X_OK) : faccessat(AT_FDCWD, name, X_OK, AT_EACCESS);
            results[count++] = entered != 0 ? entered : tested == 0 ? 0 : errno;
        }
        const auto length = static_cast<ssize_t>(count * sizeof results[0]);
        if (send(fd, results, static_cast<size_t>(length), MSG_NOSIGNAL) != length)
            _exit(0);
    }
}

struct Tester {
    pid_t pid;
    Descriptor fd;
    // What it said, or what was known without asking it, by name: one program's run sees one
    // policy.
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> answers;
    // The names in each directory of the policy, read once by this process, so that a name that
    // no one finds is known without a test; a directory that could not be read is not here.
    std::map<std::string, std::unordered_set<std::string>> listed;
};

// The children, ended when the program ends: each sees its end of the pair close and exits.
struct Testers {
    using Key = std::tuple<uid_t, gid_t, std::vector<gid_t>, std::string>;
    std::map<Key, Tester> by_account;
    std::pair<const Key, Tester> *last = nullptr;  // the one asked for last
    ~Testers()
    {
        for (auto &entry : by_account) {
            entry.second.fd.reset();
            while (waitpid(entry.second.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

Testers testers;

// A tester for the account, started when there is none; nullptr when none can be started.
Tester *tester_for(const Account &account, const std::string &dir)
{
    // Most calls come in runs for one account, and are answered without making a key.
    if (testers.last != nullptr) {
        const auto &[uid, gid, groups, last_dir] = testers.last->first;
        if (uid == account.uid && gid == account.gid && groups == account.groups && last_dir == dir)
            return &testers.last->second;
    }
    const auto key = std::make_tuple(account.uid, account.gid, account.groups, dir);
    if (const auto found = testers.by_account.find(key); found != testers.by_account.end()) {
        testers.last = &*found;
        return &found->second;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return nullptr;
    Descriptor ours(pair[0]);
    Descriptor theirs(pair[1]);
    const bool self = geteuid() != 0 && getuid() == account.uid;
    const pid_t pid = fork();
    if (pid < 0)
        return nullptr;
    if (pid == 0) {
        // Only its own end: a copy of another tester's would keep that one from ever ending.
        ours.reset();
        for (auto &entry : testers.by_account)
            entry.second.fd.reset();
        answer_tests(theirs.get(), account, dir, self);
    }
    theirs.reset();
    testers.last = &*testers.by_account.emplace(key, Tester{pid, std::move(ours), {}, {}}).first;
    return &testers.last->second;
}

}  // namespace

namespace {

// Sends `names` to the tester in one message and keeps its answers. False when the exchange
// fails; nothing is then kept.
bool ask_batch(Tester *tester, const std::vector<std::string> &names)
{
    std::string message;
    for (const std::string &name : names)
        message.append(name).push_back('\0');
    if (send(tester->fd.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return false;
    // An answer is a few system calls away; one that does not come is not waited for without end.
    pollfd ready = {tester->fd.get(), POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (polled <= 0)
        return false;
    std::vector<int> results(names.size());
    const auto length = static_cast<ssize_t>(results.size() * sizeof results[0]);
    ssize_t n;
    while ((n = recv(tester->fd.get(), results.data(), static_cast<size_t>(length), 0)) < 0 && errno == EINTR) {
    }
    if (n != length)
        return false;
    for (size_t i = 0; i < names.size(); ++i)
        tester->answers.emplace(names[i], results[i]);
    return true;
}

int ask(Tester *tester, const std::string &name)
{
    if (const auto known = tester->answers.find(name); known != tester->answers.end())
        return known->second;
    return ask_batch(tester, {name}) ? tester->answers.at(name) : EIO;
}

// The names in `dir`/`sub`, read once; nullptr when it cannot be read.
const std::unordered_set<std::string> *listing(Tester *tester, const std::string &dir, const std::string &sub)
{
    if (const auto known = tester->listed.find(sub); known != tester->listed.end())
        return &known->second;
    const Directory stream(opendir((dir + "/" + sub).c_str()));
    if (!stream)
        return nullptr;
    std::unordered_set<std::string> names;
    // cppcheck-suppress readdirCalled ; one thread, and readdir_r is deprecated
    while (const dirent *entry = readdir(stream.get()))
        names.insert(entry->d_name);
    return &tester->listed.emplace(sub, std::move(names)).first->second;
}

// Most names asked for are of no entry at all. One that no one finds, in a directory that the
// user may search, is not there for the user either: the kernel would walk to it and answer
// ENOENT, so the question need not cross to the child.
bool absent_for_user(Tester *tester, const std::string &dir, const std::string &name)
{
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string sub = name.substr(0, slash);
    const auto *names = listing(tester, dir, sub);
    return names != nullptr && names->count(name.substr(slash + 1)) == 0 && ask(tester, sub) == 0;
}

}  // namespace

const std::unordered_set<std::string> *names_absent_unless_listed(const Account &account, const std::string &dir,
                                                                  const std::string &sub)
{
    Tester *tester = tester_for(account, dir);
    if (tester == nullptr)
        return nullptr;
    // The same two conditions as absent_for_user's, for every name at once.
    const auto *names = listing(tester, dir, sub);
    return names != nullptr && ask(tester, sub) == 0 ? names : nullptr;
}

int access_as(const Account &account, const std::string &dir, const char *name)
{
    Tester *tester = tester_for(account, dir);
    if (tester == nullptr)
        return EIO;
    if (const auto known = tester->answers.find(std::string_view(name)); known != tester->answers.end())
        return known->second;
    const std::string text = name;
    if (absent_for_user(tester, dir, text)) {
        tester->answers.emplace(text, ENOENT);
        return ENOENT;
    }
    return ask(tester, text);
}

void test_entries_as(const Account &account, const std::string &dir, const NameSet &names)
{
    Tester *tester = tester_for(account, dir);
    if (tester == nullptr)
        return;
    std::vector<std::string> batch;
    size_t bytes = 0;
    for (const std::string &name : names) {
        if (tester->answers.count(name) != 0)
            continue;
        if (absent_for_user(tester, dir, name)) {
            tester->answers.emplace(name, ENOENT);
            continue;
        }
        if (bytes + name.size() + 1 > BATCH_BYTES) {
            (void)ask_batch(tester, batch);
            batch.clear();
            bytes = 0;
        }
        batch.push_back(name);
        bytes += name.size() + 1;
    }
    if (!batch.empty())
        (void)ask_batch(tester, batch);
}
