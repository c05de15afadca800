/*
 * Builds a private world for end-to-end tests inside the calling process and offers the tools that
 * tests use in it. enter() runs setup() once: it unshares mounts and network, overlays three trees
 * with layers kept in a scratch tmpfs, and puts the programs, test accounts and a fresh policy on
 * top. The launchers fork, wire up descriptors, switch to an Identity and exec, while the TCP and
 * UDP functions talk to servers from the test's side. A global descriptor on the scratch directory
 * and a recorded listing of the installed files link setup() to the later functions that restore
 * programs or list what was written. Call enter() successfully before anything that changes policy
 * or files, because those functions act on ordinary absolute paths.
 */
#include "sandbox.h"

#include "private_mounts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <net/if.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <chrono>
#include <algorithm>
#include <sstream>
#include <thread>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sandbox {
namespace {

// The null-terminated array that exec takes.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    // The array borrows its characters from `strings`, which must outlive it and stay unchanged
    // until the exec. An empty list still gives one element, the terminating null.
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (const auto &s : strings)
        out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads errno, so call it straight after the call that failed. It returns false so that callers
// can report and give up in one return statement.
bool fail(std::string *why, const std::string &what)
{
    *why = what + ": " + strerror(errno);
    return false;
}

bool loopback_up(std::string *why)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return fail(why, "socket");
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are fetched first so that setting IFF_UP keeps the others. The comma
    // expression runs only when that fetch succeeded.
    const bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &request) == 0);
    close(s);
    return ok || fail(why, "bringing up loopback");
}

// Lays a writable private layer over `dir`, kept in the scratch tmpfs.
bool overlay(const std::string &dir, const std::string &layer, std::string *why)
{
    // Overlayfs wants the upper and work directories on one filesystem, which the scratch tmpfs
    // gives them. `layer` keeps the trees apart: "etc" yields etc-upper and etc-work.
    const std::string upper = std::string(SANDBOX_SCRATCH) + "/" + layer + "-upper";
    const std::string work = std::string(SANDBOX_SCRATCH) + "/" + layer + "-work";
    fs::create_directories(upper);
    fs::create_directories(work);
    // `dir` serves as both lower layer and mount point, so its old contents stay visible through
    // the overlay while changes land in the upper directory.
    const std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
        return fail(why, "overlay on " + dir);
    return true;
}

// Must run after the overlays are in place: the accounts are appended to /etc and the permission
// directory is deleted and remade, which has to happen in the private layers.
void reset_policy_with_accounts()
{
    // Accounts for the test user, known only inside the sandbox's /etc.
    std::ofstream("/etc/passwd", std::ios::app) << "tester:x:4242:4242::/tmp:/bin/sh\n";
    std::ofstream("/etc/group", std::ios::app) << "tester:x:4242:\nstaff:x:5000:tester\n";
    reset_policy();
}

// True when `path` lies in one of the trees that the sandbox lays its private layers over.
bool private_to_us(const std::string &path)
{
    // Normalising works on the text alone, so /etc/../srv/x counts as /srv/x. The comparison then
    // goes by whole path components, so /etcetera does not pass for something under /etc.
    const fs::path normal = fs::path(path).lexically_normal();
    for (const fs::path &tree : {fs::path("/etc"), fs::path("/tmp"), fs::path(INSTALL_PREFIX)}) {
        const auto [end, rest] = std::mismatch(tree.begin(), tree.end(), normal.begin(), normal.end());
        // The whole tree must match and something must remain after it: /etc/policy is accepted,
        // /etc itself is not. That matters because reset_policy() removes the permission directory
        // with all its contents.
        if (end == tree.end() && rest != normal.end())
            return true;
    }
    return false;
}

// The scratch directory stays reachable through this descriptor after /tmp's overlay hides it.
int scratch_fd = -1;

std::string installed_dir() { return prefix() + "/lib/vavudazuvar"; }
// The installed helpers and library as the install made them, kept in the scratch directory.
std::string pristine_dir() { return "/proc/self/fd/" + std::to_string(scratch_fd) + "/installed-programs"; }

// Each file of `dir` with its mode, owners, size and modification time.
std::string listing(const std::string &dir)
{
    // A directory that cannot be opened gives an empty listing instead of an exception, so a
    // deleted program directory simply compares as different from the recorded one.
    std::vector<std::string> lines;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0)
            continue;
        lines.push_back(entry.path().filename().string() + " " + std::to_string(st.st_mode) + " " +
                        std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_size) +
                        " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    // Directory order is unspecified; sorting makes two listings of the same files compare equal
    // as text.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto &line : lines)
        text += line + "\n";
    return text;
}

// Copies the regular files of `from` into `to` with their owners, modes (set-user-ID too) and
// times, `to` itself taking `from`'s owners and mode.
bool copy_files(const std::string &from, const std::string &to)
{
    // Stops with false at the first file that fails, which can leave `to` partly filled. An
    // existing `to` is reused and files of the same name are overwritten.
    std::error_code error;
    fs::create_directories(to, error);
    struct stat dir {};
    if (error || stat(from.c_str(), &dir) != 0 || chown(to.c_str(), dir.st_uid, dir.st_gid) != 0 ||
        chmod(to.c_str(), dir.st_mode & 07777) != 0)
        return false;
    for (const auto &entry : fs::directory_iterator(from, error)) {
        struct stat st {};
        // lstat does not follow links, so symbolic links are skipped along with subdirectories.
        if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::string copy = to + "/" + entry.path().filename().string();
        // The times are applied last, since writing the copy would otherwise leave it with the
        // present time, and listing() compares modification times.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        // The owners first: chown clears the set-user-ID bit.
        if (!fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing, error) ||
            chown(copy.c_str(), st.st_uid, st.st_gid) != 0 || chmod(copy.c_str(), st.st_mode & 07777) != 0 ||
            utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0)
            return false;
    }
    return !error;
}

// What the installed programs' files looked like when last known to be as installed.
std::string installed_listing;

// Needs scratch_fd open and the programs already in place. The listing recorded here is what
// restore_installed_programs() later compares against.
bool keep_installed_programs(std::string *why)
{
    if (!copy_files(installed_dir(), pristine_dir()))
        return fail(why, "keeping a copy of the installed programs");
    installed_listing = listing(installed_dir());
    return true;
}

// The order matters: private mounts come before any mount, the scratch tmpfs before the overlays
// that store their layers in it, and the overlays before anything is written to the trees they
// cover.
bool setup(std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root: the end-to-end tests install the helper set-user-ID root inside "
               "private namespaces (run the tests as root)";
        return false;
    }
    if (!private_mounts::enter(why))
        return false;
    // The namespace has its own set of ports, so tests can bind any number without meeting the
    // machine's servers.
    if (unshare(CLONE_NEWNET) != 0)
        return fail(why, "unshare of the network namespace");
    if (!loopback_up(why))
        return false;
    fs::create_directories(SANDBOX_SCRATCH);
    if (mount("tmpfs", SANDBOX_SCRATCH, "tmpfs", 0, "mode=700") != 0)
        return fail(why, "tmpfs on the scratch directory");
    // Opened after the mount, so the descriptor refers to the tmpfs and not to the directory
    // beneath it. O_PATH is enough because it serves only as a starting point for /proc/self/fd
    // paths.
    scratch_fd = open(SANDBOX_SCRATCH, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Checked before the first reset_policy(), which deletes this directory: outside the overlays
    // that would delete the real one.
    if (!private_to_us(permission_dir())) {
        *why = "the permission directory " + permission_dir() + " lies outside the sandbox's private layers (" +
               "/etc, /tmp, " + INSTALL_PREFIX + "): the tests would change the machine's policy";
        return false;
    }
    // /tmp comes last: the scratch directory may lie under it (a build tree in /tmp), and the
    // overlay on /tmp hides it from later lookups by path.
    if (!overlay("/etc", "etc", why) || !overlay(INSTALL_PREFIX, "prefix", why) || !overlay("/tmp", "tmp", why))
        return false;
    // The staged install, copied with owners and modes, so that the helper is set-user-ID root
    // exactly as the install made it; or, to test an installed package, what is installed.
    const char *installed = getenv("VAVUDAZUVAR_TEST_INSTALLED");
    // Only the exact value "1" selects the programs already installed; unset or any other value
    // goes on to copy the staged tree.
    if (installed != nullptr && std::string(installed) == "1") {
        reset_policy_with_accounts();
        return keep_installed_programs(why);
    }
    // The trailing "/." makes cp copy the contents of the staged prefix into the existing prefix,
    // rather than create another directory inside it.
    const std::string from = std::string(STAGE_DIR) + INSTALL_PREFIX + "/.";
    const pid_t cp = fork();
    if (cp == 0) {
        execl("/bin/cp", "cp", "-a", from.c_str(), INSTALL_PREFIX "/", static_cast<char *>(nullptr));
        _exit(127);
    }
    int cp_status = -1;
    if (cp < 0 || waitpid(cp, &cp_status, 0) != cp || !WIFEXITED(cp_status) || WEXITSTATUS(cp_status) != 0) {
        *why = "copying the staged install (was the install_stage test run first?)";
        return false;
    }
    // Done after the copy, so that a permission directory lying under the prefix starts fresh
    // whatever the staged tree brought along.
    reset_policy_with_accounts();
    return keep_installed_programs(why);
}

}  // namespace

bool enter(std::string *why)
{
    // Both outcomes are remembered. A failed setup is not tried again, since it may already have
    // unshared or mounted something, and every later caller gets the same reason.
    static bool done = false;
    static bool ok = false;
    static std::string reason;
    if (!done) {
        done = true;
        ok = setup(&reason);
    }
    *why = reason;
    return ok;
}

std::string prefix() { return INSTALL_PREFIX; }
std::string helper_path() { return prefix() + "/lib/vavudazuvar/helper"; }
std::string helper6_path() { return prefix() + "/lib/vavudazuvar/helper6"; }

// A path that does not exist is no error here; a real failure to remove throws.
void remove_path(const std::string &path) { fs::remove_all(path); }

// The mode is set explicitly because the umask would trim the one given at creation. Missing
// parents are created too, but only the last directory gets the owner and mode.
void make_dir(const std::string &path, uid_t owner, gid_t group, mode_t mode)
{
    fs::create_directories(path);
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << "setting up " << path << ": " << strerror(errno);
}

// Replaces any existing content. The owner is set before the mode because chown can clear
// set-user-ID and set-group-ID bits that `mode` asks for.
void write_file(const std::string &path, const std::string &content, uid_t owner, gid_t group, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (chown(path.c_str(), owner, group) != 0 || chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << "setting up " << path << ": " << strerror(errno);
}

std::string permission_dir() { return PERMISSION_DIRECTORY; }
std::string policy_path(const std::string &name) { return permission_dir() + "/" + name; }

void reset_policy()
{
    remove_path(permission_dir());
    make_dir(permission_dir(), 0, 0, 0755);
    for (const char *dir : {"byport", "byaddr", "byuid"})
        make_dir(policy_path(dir), 0, 0, 0755);
}

Identity user(std::vector<gid_t> groups)
{
    // An empty list means the user's own group alone. A list that is given is used as it stands,
    // so user({STAFF_GROUP}) has staff as its sole supplementary group.
    if (groups.empty())
        groups.push_back(USER_GROUP);
    return Identity{USER_ID, USER_GROUP, std::move(groups)};
}

std::string user_rules() { return policy_path("byuid/" + std::to_string(USER_ID)); }

bool become(const Identity &who) { return test_user::become(who.uid, who.gid, who.groups.data(), who.groups.size()); }

// argv must have at least one element, or at() throws. Use run_hostile() to execute something with
// an empty argv.
Result run_as(const Identity &who, const std::vector<std::string> &argv, const std::vector<std::string> &env,
              int stdin_fd)
{
    return run_hostile(who, argv.at(0), argv, env, stdin_fd, [] {});
}

// The child exits with 120 when its descriptors cannot be set up, 121 when it cannot become `who`
// and 122 when the exec fails, so these statuses in a Result usually point to the launch and not
// to the program. If the pipes cannot be made, the status stays -1.
Result run_hostile(const Identity &who, const std::string &path, const std::vector<std::string> &argv,
                   const std::vector<std::string> &env, int stdin_fd, const std::function<void()> &prepare)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    // Built before the fork, so the child has no need to allocate memory for them.
    std::vector<char *> args = c_strings(argv), envp = c_strings(env);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
        // The copies made by dup2 onto 0, 1 and 2 do not inherit close-on-exec, so they survive
        // the exec while the pipes' original descriptors vanish.
        if (dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(120);
        // A descriptor from 0 to 2 is left alone, as it is now one of the program's standard
        // streams.
        if (in > 2)
            close(in);
        // Comes after the descriptors are arranged, so the user needs no rights of their own to
        // them, and before `prepare`, which must run with the user's rights.
        if (!become(who))
            _exit(121);
        prepare();
        execve(path.c_str(), args.data(), envp.data());
        _exit(122);
    }
    // The parent must drop its write ends: while it held them, the pipes would never report end of
    // file and the loop below would not finish.
    close(out[1]);
    close(err[1]);
    Result result;
    // Both pipes drain together so that neither can fill and stall the child.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors, so a finished pipe is marked with -1. Any event
            // leads to a read, a hang-up included, because data may still be waiting before the
            // end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Reached once both pipes are closed, so a background process that keeps the program's output
    // open also keeps this function waiting.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives 3, while death by SIGKILL, signal 9, gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<int> open_sockets()
{
    std::vector<int> sockets;
    std::error_code error;
    // The iteration's own descriptor shows up here too, but it is a directory and fails the
    // S_ISSOCK test.
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", error)) {
        const int fd = static_cast<int>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            sockets.push_back(fd);
    }
    return sockets;
}

void close_sockets_except(const std::vector<int> &kept)
{
    // open_sockets() returns a finished list, so nothing is closed while /proc/self/fd is still
    // being read.
    for (const int fd : open_sockets())
        if (std::find(kept.begin(), kept.end(), fd) == kept.end())
            close(fd);
}

void restore_installed_programs()
{
    // Usually nothing has changed, and comparing the listings spares the copy.
    if (listing(installed_dir()) == installed_listing)
        return;
    // Removed first, not written over: a program that still runs cannot be written.
    remove_path(installed_dir());
    if (!copy_files(pristine_dir(), installed_dir()))
        ADD_FAILURE() << "putting back the installed programs in " << installed_dir() << ": " << strerror(errno);
    // Recorded afresh so that the next call compares with the files as they now stand.
    installed_listing = listing(installed_dir());
}

void kill_and_wait(pid_t pid)
{
    // The descriptor names this very process, whatever happens to its ID, and turns readable
    // once it has exited and closed what it held.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Sent after the descriptor is opened, so that the wait below covers this kill. If the process
    // was already gone, opening fails and the wait is skipped.
    kill(pid, SIGKILL);
    if (process >= 0) {
        pollfd gone = {process, POLLIN, 0};
        // Waits at most 10000 ms, ten seconds, before the test is marked as failed.
        if (poll(&gone, 1, 10000) != 1)
            ADD_FAILURE() << "process " << pid << " outlived SIGKILL";
        close(process);
    }
    waitpid(pid, nullptr, WNOHANG);  // reaped if it was our child
}

std::string written_files()
{
    std::string listing;
    // Goes through the descriptor because the scratch path may be hidden under the overlay on
    // /tmp. A file changed in /etc appears under /etc-upper.
    const fs::path root = "/proc/self/fd/" + std::to_string(scratch_fd);
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0)
            continue;
        // The names are taken apart by hand: resolving the descriptor's link would lead to the
        // hidden path.
        listing += entry.path().string().substr(root.string().size()) + " " + std::to_string(st.st_size) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return listing;
}

std::string bound_name(int s)
{
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&name), &length) != 0)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    if (name.ss_family == AF_INET) {
        const auto *four = reinterpret_cast<const sockaddr_in *>(&name);
        if (four->sin_port == 0)
            return "";
        inet_ntop(AF_INET, &four->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(four->sin_port));
    }
    if (name.ss_family == AF_INET6) {
        const auto *six = reinterpret_cast<const sockaddr_in6 *>(&name);
        if (six->sin6_port == 0)
            return "";
        inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(six->sin6_port));
    }
    return "";
}

std::string place_program(const std::string &built_path)
{
    fs::create_directories("/tmp/programs");
    // Set explicitly so that the umask cannot keep other users from entering the directory.
    chmod("/tmp/programs", 0755);
    std::string placed = "/tmp/programs/" + fs::path(built_path).filename().string();
    // Copied beside it and renamed over it: what an earlier test started from it may still run,
    // and a file that runs cannot be written.
    const std::string staged = placed + ".new";
    fs::copy_file(built_path, staged, fs::copy_options::overwrite_existing);
    chmod(staged.c_str(), 0755);
    fs::rename(staged, placed);
    return placed;
}

pid_t spawn_as(const Identity &who, const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &log_path)
{
    std::vector<char *> args = c_strings(argv), envp = c_strings(env);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // so that stop() ends the program with everything it started
        // Opened before the switch of user, so `who` needs no right to write at `log_path`.
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (log < 0 || in < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(120);
        if (!become(who))
            _exit(121);
        execve(args[0], args.data(), envp.data());
        _exit(122);
    }
    // Parent and child both set the group, so it exists whichever runs first; otherwise an early
    // stop() could signal a group that is not there yet.
    setpgid(pid, pid);
    return pid;
}

std::string stop(pid_t pid, const std::string &log_path)
{
    kill(-pid, SIGTERM);
    // Allows about one second, 50 rounds of 20 ms, for SIGTERM to work. The last round kills the
    // whole group and waits without a limit, so the child is reaped before its log is read.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        if (i == 49) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// An IPv4 or IPv6 socket address for a numeric address.
struct Peer {
    sockaddr_storage storage;
    socklen_t length;
    int family;
};

// Accepts numeric addresses only, so no name lookup takes place, and takes the family from the
// address: "::1" gives AF_INET6. An address that does not parse gives a zeroed Peer with length 0.
Peer peer(const char *address, unsigned port)
{
    Peer p{};
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0)
        return p;
    memcpy(&p.storage, found->ai_addr, found->ai_addrlen);
    p.length = found->ai_addrlen;
    p.family = found->ai_family;
    freeaddrinfo(found);
    return p;
}

}  // namespace

int connect_tcp(const char *address, unsigned port, int seconds)
{
    const Peer to = peer(address, port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, as one whose connect has failed cannot be relied on for
        // another try.
        const int s = socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Closed with a reset: a server that closes first would otherwise keep its port in
        // TIME_WAIT, and a later test's bind of that port would fail.
        const linger reset = {1, 0};
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (connect(s, reinterpret_cast<const sockaddr *>(&to.storage), to.length) == 0)
            return s;
        close(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

std::string tcp_exchange(const char *address, unsigned port, const std::string &request, int seconds)
{
    const int s = connect_tcp(address, port, seconds);
    if (s < 0)
        return "(no answer on " + std::string(address) + " port " + std::to_string(port) + ")";
    // The limit applies to each read separately, so a server that keeps sending can hold the
    // exchange longer than `seconds`. On a timeout, what has arrived so far is returned.
    timeval timeout{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // An empty request sends nothing and just listens, for servers that speak first.
    if (!request.empty())
        (void)!write(s, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = read(s, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    close(s);
    return answer;
}

std::string udp_exchange(const char *address, unsigned port, const std::string &request, int seconds)
{
    const Peer to = peer(address, port);
    const int s = socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Each try waits 200000 microseconds, 0.2 s, for an answer; with `seconds` at 2 that makes
    // about ten tries.
    timeval timeout{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string answer;
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
        // Sent again on every round, since a datagram that arrives before the server is listening
        // is lost. A slow server may therefore see the same request more than once.
        sendto(s, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to.storage), to.length);
        char buffer[512];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0)
            answer.assign(buffer, static_cast<size_t>(n));
    }
    close(s);
    return answer;
}

}  // namespace sandbox
