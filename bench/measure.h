// What the benchmark programs share: the clock, the timing of binds, the statistics of repeated
// runs and the way a row's lines are printed, and the entering of the sandbox that each does as
// root before its workers measure as the user.
#pragma once

#include <chrono>
#include <vector>

namespace measure {

using Clock = std::chrono::steady_clock;

// How often every case is measured: a row gives the median and the spread of these.
constexpr int REPS = 15;

double micros_since(Clock::time_point start);

// Microseconds per bind of a fresh TCP socket to 127.0.0.1:port; a bind that fails ends the
// program.
double time_binds(unsigned port, int count);

double median(std::vector<double> v);
// Half the distance between the first and third quartiles, as a share of the median, in per cent.
double spread(std::vector<double> v);

// One line of a row: what was measured, the median in `unit`, and the spread.
void row(const char *what, const std::vector<double> &v, const char *unit = "us");

// Enters the sandbox, or ends the program with status 2, saying why after `program`'s name.
void enter_sandbox(const char *program);

}  // namespace measure
