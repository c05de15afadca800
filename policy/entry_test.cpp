#include "entry_test.h"

#include "descriptor.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// The child's side: enters the directory as root, takes on the user and answers each name that
// arrives, until the other end closes. The user's IDs and groups are only its effective ones,
// and each test is made by them (AT_EACCESS): with its real and saved IDs still root's, the user
// whose entries it tests cannot stop or kill it and so stall or mislead root's tool.
[[noreturn]] void answer_tests(int fd, const Account &account, const std::string &dir, bool self)
{
    int entered = chdir(dir.c_str()) == 0 ? 0 : errno;
    if (entered == 0 && !self &&
        (setgroups(account.groups.size(), account.groups.data()) != 0 || setresgid(0, account.gid, 0) != 0 ||
         setresuid(0, account.uid, 0) != 0))
        entered = EPERM;
    char name[4096];
    for (;;) {
        const ssize_t n = recv(fd, name, sizeof name - 1, 0);
        if (n <= 0)
            _exit(0);
        name[n] = '\0';
        const int tested = self ? access(name, X_OK) : faccessat(AT_FDCWD, name, X_OK, AT_EACCESS);
        const int result = entered != 0 ? entered : tested == 0 ? 0 : errno;
        if (send(fd, &result, sizeof result, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof result))
            _exit(0);
    }
}

struct Tester {
    pid_t pid;
    Descriptor fd;
    std::map<std::string, int> answers;  // what it said, by name: one program's run sees one policy
};

// The children, ended when the program ends: each sees its end of the pair close and exits.
struct Testers {
    std::map<std::tuple<uid_t, gid_t, std::vector<gid_t>, std::string>, Tester> by_account;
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
    const auto key = std::make_tuple(account.uid, account.gid, account.groups, dir);
    if (const auto found = testers.by_account.find(key); found != testers.by_account.end())
        return &found->second;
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
    return &testers.by_account.emplace(key, Tester{pid, std::move(ours), {}}).first->second;
}

}  // namespace

namespace {

int ask(Tester *tester, const std::string &name)
{
    if (const auto known = tester->answers.find(name); known != tester->answers.end())
        return known->second;
    int result = EIO;
    if (send(tester->fd.get(), name.data(), name.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(name.size()))
        return EIO;
    // An answer is one system call away; one that does not come is not waited for without end.
    pollfd ready = {tester->fd.get(), POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, 10000)) < 0 && errno == EINTR) {
    }
    if (polled == 0)
        return ETIMEDOUT;
    ssize_t n;
    while ((n = recv(tester->fd.get(), &result, sizeof result, 0)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof result))
        return EIO;
    tester->answers.emplace(name, result);
    return result;
}

}  // namespace

int access_as(const Account &account, const std::string &dir, const char *name)
{
    Tester *tester = tester_for(account, dir);
    if (tester == nullptr)
        return EIO;
    // Most names asked for are of no entry at all. One that no one finds, in a directory that
    // the user may search, is not there for the user either: the kernel would walk to it and
    // answer ENOENT, so the question need not cross to the child.
    const std::string text = name;
    const size_t slash = text.rfind('/');
    struct stat st {};
    if (slash != std::string::npos && lstat((dir + "/" + text).c_str(), &st) != 0 && errno == ENOENT &&
        ask(tester, text.substr(0, slash)) == 0)
        return ENOENT;
    return ask(tester, text);
}
