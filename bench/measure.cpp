/*
 * Times loops of binds on the steady clock and reduces repeated timings to a median and a relative
 * spread, which row prints together. Failures end the process here, so callers have no error
 * result to check.
 */
#include "measure.h"

#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace measure {

double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double time_binds(unsigned port, int count)
{
    // The clock spans the whole loop, so each figure includes creating and closing the socket.
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            // Saved first, since the calls below may overwrite errno.
            const int error = errno;
            (void)fprintf(stderr, "bench: bind %d of %d to port %u (%s) failed: %s\n", i + 1, count, port,
                          getenv("LD_PRELOAD") != nullptr ? "library preloaded" : "no library", strerror(error));
            exit(1);
        }
        // Frees the port, which the next pass binds again.
        close(s);
    }
    return micros_since(start) / count;
}

// Needs at least one value; sorts its own copy, so callers can still pair runs by index.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // With 15 values these are indices 3 and 11.
    const double q1 = v[v.size() / 4], q3 = v[(3 * v.size()) / 4];
    return (q3 - q1) / 2 / median(v) * 100;
}

void row(const char *what, const std::vector<double> &v, const char *unit)
{
    printf("  %-58s %10.2f %s  ±%4.1f%%\n", what, median(v), unit, spread(v));
}

void enter_sandbox(const char *program)
{
    std::string why;
    if (!sandbox::enter(&why)) {
        (void)fprintf(stderr, "%s: %s\n", program, why.c_str());
        exit(2);
    }
}

}  // namespace measure
