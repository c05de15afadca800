#include "write_now.h"

#include "descriptor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void write_now(int fd, const char *text, size_t length)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    // SIGPIPE is blocked in the supervisor, so a reader that left only fails the write.
    if (S_ISSOCK(st.st_mode)) {
        (void)!send(fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    // A file's write waits for nobody, and goes where the program's next one follows it.
    if (S_ISREG(st.st_mode)) {
        (void)!write(fd, text, length);
        return;
    }
    // A pipe, a terminal or a device: through a description of its own, so that O_NONBLOCK does
    // not reach the program's, which would see its own writes fail with EAGAIN.
    char path[40];
    (void)snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const Descriptor own(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own) {
        (void)!write(own.get(), text, length);
        return;
    }
    // ENXIO: a pipe whose reader left. A pipe made by another user (the program's caller) cannot
    // be opened again: then the line goes only where it fits now, which a line shorter than
    // PIPE_BUF does at once and whole. Anything else that cannot be opened gets no line.
    if (!S_ISFIFO(st.st_mode) || errno == ENXIO)
        return;
    int unread = 0;
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size > 0 && ioctl(fd, FIONREAD, &unread) == 0 && length < PIPE_BUF &&
        static_cast<size_t>(size - unread) >= length)
        (void)!write(fd, text, length);
}
