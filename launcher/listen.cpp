#include "listen.h"

#include "decimal.h"
#include "helper_call.h"
#include "helper_start.h"
#include "helper_status.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// LISTEN_PID's entry in the environment, with room for any process ID: a child that shares
// this memory writes its own ID into it before its exec.
constexpr char LISTEN_PID_PREFIX[] = "LISTEN_PID=";
constexpr size_t PREFIX_LENGTH = sizeof LISTEN_PID_PREFIX - 1;
char listen_pid_entry[PREFIX_LENGTH + 21];

// True when the environment's LISTEN_PID is the one that hand_over put there.
bool listen_pid_is_ours()
{
    const char *value = getenv("LISTEN_PID");
    return value != nullptr && value == listen_pid_entry + PREFIX_LENGTH;
}

// Writes `pid` in decimal after the prefix, without the C library's formatting.
void write_listen_pid(pid_t pid)
{
    char digits[21];
    size_t count = 0;
    auto value = static_cast<unsigned long>(pid);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    char *out = listen_pid_entry + PREFIX_LENGTH;
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
}

// Runs the helper on `socket` for `address` and waits for it: its exit status, or -1 when it
// could not run or left none. Its diagnostics go where brindlet's own do.
int run_helper(const BindAddress &address, int socket)
{
    HelperCommand command;
    form_helper_command(address, &command);
    HelperStart start;
    start.path = command.argv[0];
    start.argv = command.argv;
    start.socket_fd = socket;
    start.error_fd = helper_output_for(2, socket);
    // Ignored, SIGCHLD would leave no status to wait for; the program gets it back as it was.
    struct sigaction before {};
    struct sigaction preset {};
    preset.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &preset, &before);
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &mask);
    alignas(16) char stack[16384];  // the child's until it is gone, which is waited for here
    HelperProcess process;
    int status = -1;
    if (start_helper_process(&start, stack + sizeof stack, SIGCHLD, false, &process) == 0) {
        int wait_status = 0;
        pid_t waited;
        while ((waited = waitpid(process.pid, &wait_status, 0)) < 0 && errno == EINTR) {
        }
        status = waited == process.pid ? helper_exit_status_of(wait_status) : -1;
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGCHLD, &before, nullptr);
    return status == HELPER_NOT_STARTED ? -1 : status;
}

// Binds `socket` to `address` as any bind under brindlet is bound: the kernel first, then, for
// a privileged port it refuses, the helper.
int bind_socket(int socket, const BindAddress &address, int *helper_status)
{
    *helper_status = HELPER_NOT_ASKED;
    if (bind(socket, reinterpret_cast<const sockaddr *>(&address.address), address.length) == 0)
        return 0;
    if (errno != EACCES || !needs_helper(address))
        return errno;
    *helper_status = run_helper(address, socket);
    if (*helper_status == 0)
        return 0;
    return *helper_status < 0 ? EACCES : errno_for_helper_status(*helper_status);
}

}  // namespace

bool is_socket_name(std::string_view name)
{
    if (name.empty() || name.size() > 255)
        return false;
    for (const char c : name)
        if (c == ':' || c < ' ' || c > '~')
            return false;
    return true;
}

int open_listen_socket(const ListenSocket &wanted, Descriptor *socket, int *helper_status)
{
    *helper_status = HELPER_NOT_ASKED;
    const BindAddress address = bind_address_of(wanted.request);
    Descriptor made(::socket(address.family, wanted.type | SOCK_CLOEXEC, 0));
    if (!made)
        return errno;
    // Never one of 0 to 2, which a caller may have left closed: the helper gets the socket as 0
    // and writes its diagnostics to 2.
    if (made.get() <= 2) {
        const int moved = fcntl(made.get(), F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        made.reset(moved);
        if (!made)
            return error;
    }
    // A server that restarts binds its port again at once, whatever connections of its last run
    // wait out their time; every service manager sets it. Not for datagrams, where it would let
    // another socket share the port.
    const int on = 1;
    if (wanted.type == SOCK_STREAM && setsockopt(made.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return errno;
    if (const int error = bind_socket(made.get(), address, helper_status); error != 0)
        return error;
    if (wanted.type == SOCK_STREAM && listen(made.get(), SOMAXCONN) != 0)
        return errno;
    *socket = std::move(made);
    return 0;
}

int hand_over(std::vector<Descriptor> *sockets, const std::vector<ListenSocket> &wanted)
{
    const int count = static_cast<int>(sockets->size());
    // Out of the way first, so that putting one in its place closes none of the others.
    for (Descriptor &socket : *sockets) {
        const int moved = fcntl(socket.get(), F_DUPFD_CLOEXEC, 3 + count);
        if (moved < 0)
            return errno;
        socket.reset(moved);
    }
    for (int i = 0; i < count; ++i)
        if (dup2((*sockets)[static_cast<size_t>(i)].get(), 3 + i) < 0)  // without close-on-exec
            return errno;
    sockets->clear();
    std::string names;
    for (const ListenSocket &socket : wanted)
        names += (names.empty() ? "" : ":") + socket.name;
    memcpy(listen_pid_entry, LISTEN_PID_PREFIX, PREFIX_LENGTH);
    write_listen_pid(getpid());
    if (setenv("LISTEN_FDS", std::to_string(count).c_str(), 1) != 0 ||
        setenv("LISTEN_FDNAMES", names.c_str(), 1) != 0 || putenv(listen_pid_entry) != 0)
        return errno;
    return 0;
}

void take_over_listen_pid()
{
    const char *value = getenv("LISTEN_PID");
    unsigned long pid = 0;
    if (value == nullptr || listen_pid_is_ours() || !read_decimal(value, 4194304, &pid) ||
        pid != static_cast<unsigned long>(getpid()))
        return;
    memcpy(listen_pid_entry, LISTEN_PID_PREFIX, PREFIX_LENGTH);
    write_listen_pid(getpid());
    (void)putenv(listen_pid_entry);
}

void name_child_in_listen_pid()
{
    if (listen_pid_is_ours())
        write_listen_pid(static_cast<pid_t>(syscall(SYS_getpid)));
}
