/*
 * Sends the line by the kind of file behind descriptor 2, and drops it silently when that fails.
 */
#include "standard_error.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void write_to_standard_error(const char *line, unsigned long length, int socket_fd)
{
    struct stat error_file {};
    struct stat socket_file {};
    if (fstat(2, &error_file) != 0)
        return;
    // Device and inode together identify the socket, so a duplicate under another number matches
    // too.
    if (socket_fd >= 0 && fstat(socket_fd, &socket_file) == 0 && error_file.st_dev == socket_file.st_dev &&
        error_file.st_ino == socket_file.st_ino)
        return;
    if (S_ISSOCK(error_file.st_mode)) {
        (void)!send(2, line, length, MSG_NOSIGNAL);
        return;
    }
    // A pipe: SIGPIPE held back in this thread, and taken away again if this write raised it.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) != 0)
        return;
    sigset_t pending;
    // A SIGPIPE already pending is the host's: a second one would merge with it, so taking it
    // below would lose the host's.
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (write(2, line, length) < 0 && errno == EPIPE && !was_pending) {
        // Zero timeout: polls, never waits.
        const timespec now{};
        (void)sigtimedwait(&pipe_signal, nullptr, &now);
    }
    // Unblocked only now, or the write's SIGPIPE would be delivered.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
