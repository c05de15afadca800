// A program that takes its sockets as a service manager hands them over, for the tests of
// brindlet --listen. It prints what it got, one line each:
//   LISTEN_FDS=N, LISTEN_FDNAMES=..., and whether LISTEN_PID names this process;
//   for each descriptor 3, 4, ...: its type, whether it listens, whether it is left open across
//   exec, SO_REUSEADDR, and the address it is bound to;
//   whether it runs under a seccomp filter and with the library preloaded.
// Then, by its argument: "show" ends; "echo" answers each datagram on descriptor 3 with itself
// until it is killed; "close" closes its sockets and says, for each stream socket, whether
// anything else still listens on its address.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string address_text(const sockaddr_storage &name)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (name.ss_family == AF_INET6) {
        const auto &six = reinterpret_cast<const sockaddr_in6 &>(name);
        inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(six.sin6_port));
    }
    const auto &four = reinterpret_cast<const sockaddr_in &>(name);
    inet_ntop(AF_INET, &four.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(four.sin_port));
}

int option(int fd, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

std::string describe(int fd, sockaddr_storage *name)
{
    socklen_t length = sizeof *name;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(name), &length) != 0)
        return std::to_string(fd) + " " + strerror(errno);
    const int type = option(fd, SO_TYPE);
    std::string line = std::to_string(fd) + (type == SOCK_STREAM ? " stream" : type == SOCK_DGRAM ? " datagram" : " ?");
    if (option(fd, SO_ACCEPTCONN) == 1)
        line += " listening";
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0)
        line += " close-on-exec";
    if (option(fd, SO_REUSEADDR) == 1)
        line += " reuseaddr";
    return line + " " + address_text(*name);
}

std::string seccomp_field()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Seccomp:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 8));
    return "?";
}

std::string variable(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "(unset)";
}

void echo(int fd)
{
    for (;;) {
        char buffer[512];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n >= 0)
            sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
}

// Connects to what the closed socket was bound to: refused when nobody listens there any more.
// A supervisor lets go of its copies just after the exec, so it is asked again for a while.
std::string still_listened(const sockaddr_storage &name)
{
    const socklen_t length = name.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    for (int tries = 0;; ++tries) {
        const int s = socket(name.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = connect(s, reinterpret_cast<const sockaddr *>(&name), length) == 0;
        const int error = errno;
        close(s);
        if (!connected)
            return error == ECONNREFUSED ? "closed for good" : std::string("connect: ") + strerror(error);
        if (tries == 2000)
            return "still listened on";
        usleep(10000);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "show";
    const std::string pid = variable("LISTEN_PID");
    std::printf("LISTEN_FDS=%s\n", variable("LISTEN_FDS").c_str());
    std::printf("LISTEN_FDNAMES=%s\n", variable("LISTEN_FDNAMES").c_str());
    if (pid == std::to_string(getpid()))
        std::printf("LISTEN_PID is mine\n");
    else
        std::printf("LISTEN_PID=%s, not mine (%d)\n", pid.c_str(), getpid());
    const int count = static_cast<int>(std::strtol(variable("LISTEN_FDS").c_str(), nullptr, 10));
    std::vector<sockaddr_storage> names(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i)
        std::printf("%s\n", describe(3 + i, &names[static_cast<size_t>(i)]).c_str());
    std::printf("seccomp %s\n", seccomp_field().c_str());
    std::printf("preload %s\n", variable("LD_PRELOAD").find("libvavudazuvar") != std::string::npos ? "yes" : "no");
    (void)std::fflush(stdout);
    if (what == "echo" && count > 0)
        echo(3);
    if (what == "close")
        for (int i = 0; i < count; ++i) {
            const bool stream = option(3 + i, SO_TYPE) == SOCK_STREAM;
            close(3 + i);
            if (stream)
                std::printf("%d %s\n", 3 + i, still_listened(names[static_cast<size_t>(i)]).c_str());
        }
    return 0;
}
