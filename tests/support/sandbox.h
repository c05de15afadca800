// A private world for the end-to-end tests: mount and network namespaces of this test process
// alone, with loopback up, private overlays on /etc, /tmp and the install prefix, and the
// staged install copied into the prefix (the helper set-user-ID root, as installed). Nothing on
// the machine is changed and no port of the machine is touched.
#pragma once

#include "test_user.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace sandbox {

// Enters the sandbox once per process; false with the reason when that cannot be done.
bool enter(std::string *why);

// Where the installed programs live inside the sandbox.
std::string prefix();
std::string helper_path();
std::string helper6_path();

// The permission directory that the programs were built to consult, and a name in it.
std::string permission_dir();
std::string policy_path(const std::string &name);

// The permission directory, fresh: the directory and empty byport, byaddr and byuid,
// root-owned, mode 755. Whatever was there before is gone.
void reset_policy();
void remove_path(const std::string &path);
void make_dir(const std::string &path, uid_t owner, gid_t group, mode_t mode);
void write_file(const std::string &path, const std::string &content, uid_t owner = 0, gid_t group = 0,
                mode_t mode = 0644);

struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
// An ordinary user of the tests, "tester", whose account exists only in the sandbox's /etc,
// with the supplementary group "staff".
constexpr uid_t USER_ID = test_user::USER_ID;
constexpr gid_t USER_GROUP = test_user::USER_GROUP;
constexpr gid_t STAFF_GROUP = test_user::STAFF_GROUP;
Identity user(std::vector<gid_t> groups = {});
const Identity ROOT = {0, 0, {0}};
// The test user's rule file.
std::string user_rules();

// Takes on `who`'s groups, group and user, for good: for a child about to run something as
// them. False when any step fails.
bool become(const Identity &who);

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, not searched) as `who` with `stdin_fd` as descriptor 0 (-1: /dev/null)
// and exactly the environment `env`, and waits for it.
Result run_as(const Identity &who, const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              int stdin_fd = -1);

// The same with full control for hostile callers: `path` is executed with exactly `argv` (which
// may be empty), and `prepare` runs in the child just before the exec, as the user.
Result run_hostile(const Identity &who, const std::string &path, const std::vector<std::string> &argv,
                   const std::vector<std::string> &env, int stdin_fd, const std::function<void()> &prepare);

// The descriptors of this process that are sockets, and closing every one not in `kept`.
std::vector<int> open_sockets();
void close_sockets_except(const std::vector<int> &kept);

// Puts the installed helpers and library back as the install made them, if a test changed
// their files, owners or modes.
void restore_installed_programs();

// Kills a process that need not be our child (a daemon) and returns once it is gone, with
// everything it held closed.
void kill_and_wait(pid_t pid);

// Every file that the sandbox's private layers hold, with its size and modification time: what
// anything has written to /etc, /tmp or the install prefix since the sandbox began.
std::string written_files();

// The address a socket is bound to, as "A.B.C.D:P" or "[V6]:P"; "" when it is not bound.
std::string bound_name(int s);

// Copies a test program into the sandbox where every user may run it; returns its new path.
std::string place_program(const std::string &built_path);

// Starts argv[0] as `who` in the background, its output going to `log_path`.
pid_t spawn_as(const Identity &who, const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &log_path);
// Ends a program started by spawn_as and returns its log.
std::string stop(pid_t pid, const std::string &log_path);

// Connects to a TCP port on loopback, retrying until `seconds` have passed; -1 if it never
// answers.
int connect_tcp(const char *address, unsigned port, int seconds);
// Sends `request` over TCP and returns everything the server answers before it closes.
std::string tcp_exchange(const char *address, unsigned port, const std::string &request, int seconds);
// Sends a datagram and returns the answer, retrying until `seconds` have passed.
std::string udp_exchange(const char *address, unsigned port, const std::string &request, int seconds);

}  // namespace sandbox

// Tests that need the sandbox need root: they skip with a clear message when not root, and
// fail instead under CI=true, where every one of them must run. As root a sandbox that cannot
// be made is a fault of the machine that the run must show: they fail.
#define REQUIRE_SANDBOX()                                                                                              \
    do {                                                                                                               \
        std::string sandbox_why_;                                                                                      \
        if (!sandbox::enter(&sandbox_why_)) {                                                                          \
            const char *ci_ = getenv("CI");                                                                            \
            if (geteuid() == 0 || (ci_ != nullptr && std::string(ci_) == "true"))                                      \
                FAIL() << sandbox_why_;                                                                                \
            GTEST_SKIP() << sandbox_why_;                                                                              \
        }                                                                                                              \
    } while (0)
