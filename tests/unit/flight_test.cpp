// The supervisor's binds in flight, with the system played by a table: how many helpers run at
// once, in which order waiting binds start, which are answered and with what.
#include "flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Stands in for processes and notifications. A started helper is only a pid in `alive`; it ends
// when a test calls end, or when wait_for_child takes the oldest. The other members record what
// the flight asked for, for the tests to compare.
class FakeSystem final : public FlightSystem {
public:
    bool still_waiting(uint64_t id) override { return gone.count(id) == 0; }

    int start_helper(HelperRun *run) override
    {
        // Refuses before a pid is taken, so a failed start leaves no trace in `started` or
        // `alive`.
        if (refuse_starts)
            return EAGAIN;
        // Pids count up from 100 in order of starting, which lets tests name a helper: the first
        // is 100, the second 101.
        run->helper = next_pid++;
        started.push_back(run->bind.id);
        alive.push_back(run->helper);
        // `alive` grows only here, so measuring right after the push cannot miss the peak.
        most_alive = std::max(most_alive, static_cast<int>(alive.size()));
        return 0;
    }

    int conclude(Bind *bind, int status) override
    {
        concluded[bind->id] = status;
        bind->socket.reset();
        bind->error.reset();
        // Any status but 0, the -1 for a helper without one included, gives -EACCES. The tests
        // that check statuses therefore look at `concluded`, not just at the answer.
        return status == 0 ? 0 : -EACCES;
    }

    // A list rather than a map, so that a second answer to the same bind would show.
    void answer(uint64_t id, int result) override { answers.emplace_back(id, result); }

    // The oldest helper ends, granted.
    pid_t wait_for_child(int *status) override
    {
        // As waitpid does when no child is left, though without setting errno.
        if (alive.empty())
            return -1;
        const pid_t pid = alive.front();
        alive.pop_front();
        *status = W_EXITCODE(0, 0);
        return pid;
    }

    // Ends helper `pid` as waitpid would tell `status`, and hands it to the flight.
    bool end(Flight *flight, pid_t pid, int status)
    {
        // Taken out before the flight hears of it, so the ended helper is never counted beside one
        // that takes its place. A pid that is not there changes nothing.
        alive.erase(std::remove(alive.begin(), alive.end(), pid), alive.end());
        return flight->finish(pid, status);
    }

    std::set<uint64_t> gone;  // notifications whose target no longer waits
    bool refuse_starts = false;
    pid_t next_pid = 100;
    std::vector<uint64_t> started;  // binds whose helper started, in order
    std::deque<pid_t> alive;        // helpers that have not ended, oldest first
    int most_alive = 0;
    std::map<uint64_t, int> concluded;  // the helper status each bind was concluded with
    std::vector<std::pair<uint64_t, int>> answers;
};

Bind bind_with_id(uint64_t id)
{
    Bind bind;
    bind.id = id;
    return bind;
}

// Both ends are included: ids(1, 3) is 1, 2, 3.
std::vector<uint64_t> ids(uint64_t first, uint64_t last)
{
    std::vector<uint64_t> v;
    for (uint64_t id = first; id <= last; ++id)
        v.push_back(id);
    return v;
}

struct BurstCase {
    int limit;
    int binds;
};
void PrintTo(const BurstCase &c, std::ostream *os) { *os << c.limit << " helpers, " << c.binds << " binds"; }

class Bursts : public ::testing::TestWithParam<BurstCase> {};

// However many binds come at once, no more helpers run than the limit, every bind is answered
// once, granted, and in order of arrival; a burst beyond MAX_HELPERS, as 32 processors allow,
// gets no refusal for want of a place.
TEST_P(Bursts, NeverRunMoreHelpersThanTheLimitAndAnswerEveryBind)
{
    const BurstCase c = GetParam();
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, c.limit);
    for (int i = 1; i <= c.binds; ++i)
        flight->take_on(bind_with_id(static_cast<uint64_t>(i)));
    // Binds start as they are taken on while there is room: with a limit of 2 and 7 binds, two run
    // and five wait.
    EXPECT_EQ(flight->running(), std::min(c.limit, c.binds));
    // Since wait_for_child ends the oldest helper first, the answers must come in the order of
    // arrival too.
    flight->drain();
    EXPECT_TRUE(flight->idle());
    EXPECT_EQ(system.most_alive, std::min(c.limit, c.binds));
    EXPECT_EQ(system.started, ids(1, static_cast<uint64_t>(c.binds)));
    ASSERT_EQ(system.answers.size(), static_cast<size_t>(c.binds));
    for (size_t i = 0; i < system.answers.size(); ++i)
        EXPECT_EQ(system.answers[i], std::make_pair(static_cast<uint64_t>(i + 1), 0));
}

INSTANTIATE_TEST_SUITE_P(Flight, Bursts,
                         ::testing::Values(BurstCase{1, 5}, BurstCase{2, 7}, BurstCase{3, 3},
                                           BurstCase{Flight::MAX_HELPERS, Flight::MAX_HELPERS + 36},
                                           BurstCase{Flight::MAX_HELPERS, Flight::MAX_BINDS}),
                         [](const ::testing::TestParamInfo<BurstCase> &param_info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, hence "Limit2Binds7" and not the text of PrintTo.
                             return "Limit" + std::to_string(param_info.param.limit) + "Binds" +
                                    std::to_string(param_info.param.binds);
                         });

TEST(Flight, ALimitBeyondItsPlacesRunsNoMoreThanItsPlaces)
{
    FakeSystem system;
    // The limit asked for is above even the number of binds below, so only the flight's own cap
    // can hold half of them back.
    const auto flight = std::make_unique<Flight>(&system, 4 * Flight::MAX_HELPERS);
    for (int i = 1; i <= 2 * Flight::MAX_HELPERS; ++i)
        flight->take_on(bind_with_id(static_cast<uint64_t>(i)));
    EXPECT_EQ(flight->running(), Flight::MAX_HELPERS);
    flight->drain();
    EXPECT_EQ(system.most_alive, Flight::MAX_HELPERS);
    EXPECT_EQ(system.answers.size(), static_cast<size_t>(2 * Flight::MAX_HELPERS));
}

TEST(Flight, EndedHelperMakesRoomForTheOldestWaitingBindOnly)
{
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, 2);
    for (uint64_t id = 1; id <= 5; ++id)
        flight->take_on(bind_with_id(id));
    EXPECT_EQ(system.started, ids(1, 2));
    EXPECT_EQ(flight->queued(), 3);
    // The younger helper ends first, so the freed place does not depend on the order in which
    // helpers started.
    ASSERT_TRUE(system.end(flight.get(), 101, W_EXITCODE(0, 0)));  // the second bind's helper
    EXPECT_EQ(system.started, ids(1, 2)) << "started before start_queued";
    flight->start_queued();
    // One place came free, so only bind 3 starts; 4 and 5 go on waiting.
    EXPECT_EQ(system.started, ids(1, 3));
    EXPECT_EQ(system.most_alive, 2);
    EXPECT_EQ(system.answers, (std::vector<std::pair<uint64_t, int>>{{2, 0}}));
}

// A queued bind whose target died (or was killed) while it waited gets no helper and no answer,
// and lets go of the target's descriptors.
TEST(Flight, QueuedBindWhoseTargetLeftIsNotStarted)
{
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, 1);
    int ends[2];
    // The pipe's write end plays the target's socket. Reading gives 0 only once every copy of that
    // end is closed; without O_NONBLOCK, a copy still open would hang the test instead of failing
    // it.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    const Descriptor reader(ends[0]);
    flight->take_on(bind_with_id(1));
    Bind left = bind_with_id(2);
    // The bind now owns the write end, and moving it into the flight leaves no other copy in the
    // test.
    left.socket.reset(ends[1]);
    flight->take_on(std::move(left));
    flight->take_on(bind_with_id(3));
    // Marked as gone only after it was queued, so the flight has to ask again when its turn comes.
    system.gone.insert(2);
    ASSERT_TRUE(system.end(flight.get(), 100, W_EXITCODE(0, 0)));
    flight->start_queued();
    EXPECT_EQ(system.started, (std::vector<uint64_t>{1, 3}));
    char byte = 0;
    EXPECT_EQ(read(reader.get(), &byte, 1), 0) << "the left bind's copy of the socket is still open";
    flight->drain();
    EXPECT_EQ(system.answers, (std::vector<std::pair<uint64_t, int>>{{1, 0}, {3, 0}}));
    // Bind 2 never passed through conclude, which also resets descriptors, so the flight itself
    // let go of its socket.
    EXPECT_EQ(system.concluded.count(2), 0U);
}

struct EndCase {
    const char *name;
    int wait_status;    // as waitpid tells it
    int helper_status;  // what the bind is concluded with: -1 for none, so the socket tells
    int answer;
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class Ends : public ::testing::TestWithParam<EndCase> {};

TEST_P(Ends, GiveTheHelpersStatusOrNone)
{
    const EndCase &c = GetParam();
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, 1);
    flight->take_on(bind_with_id(7));
    ASSERT_TRUE(system.end(flight.get(), 100, c.wait_status));
    // The status is the exit code, not the raw wait status: W_EXITCODE(3, 0) must arrive as 3.
    EXPECT_EQ(system.concluded.at(7), c.helper_status);
    EXPECT_EQ(system.answers, (std::vector<std::pair<uint64_t, int>>{{7, c.answer}}));
    EXPECT_TRUE(flight->idle());
}

// A bare signal number is the wait status of a process killed by it, and 0x80 is the flag for a
// core dump. Neither holds an exit code, so both conclude with -1.
INSTANTIATE_TEST_SUITE_P(Flight, Ends,
                         ::testing::Values(EndCase{"Granted", W_EXITCODE(0, 0), 0, 0},
                                           EndCase{"Refused", W_EXITCODE(3, 0), 3, -EACCES},
                                           EndCase{"KilledBySignal", SIGKILL, -1, -EACCES},
                                           EndCase{"KilledByGroupSignal", SIGUSR1, -1, -EACCES},
                                           EndCase{"DumpedCore", SIGSEGV | 0x80, -1, -EACCES}),
                         [](const ::testing::TestParamInfo<EndCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(Flight, HelperThatCannotStartIsAnsweredAtOnceAndFreesItsPlace)
{
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, 1);
    system.refuse_starts = true;
    flight->take_on(bind_with_id(1));
    // Concluded inside take_on, with -1 as for a killed helper, since no child exists whose end
    // could be waited for.
    EXPECT_EQ(system.concluded.at(1), -1);
    EXPECT_EQ(system.answers, (std::vector<std::pair<uint64_t, int>>{{1, -EACCES}}));
    EXPECT_TRUE(flight->idle());
    system.refuse_starts = false;
    flight->take_on(bind_with_id(2));
    // With a limit of 1, bind 2 starts only if the failed start gave its place back; otherwise it
    // would stay queued.
    EXPECT_EQ(system.started, (std::vector<uint64_t>{2}));
}

TEST(Flight, ChildThatIsNoHelperIsNotABindsEnd)
{
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, 1);
    flight->take_on(bind_with_id(1));
    EXPECT_FALSE(flight->finish(4242, W_EXITCODE(0, 0)));
    // -1 is what wait_for_child returns when there is no child, so it must not match a bind
    // either.
    EXPECT_FALSE(flight->finish(-1, W_EXITCODE(0, 0)));
    EXPECT_EQ(flight->running(), 1);
    EXPECT_TRUE(system.answers.empty());
}

TEST(Flight, FullOnlyWhenEveryPlaceIsHeld)
{
    FakeSystem system;
    const auto flight = std::make_unique<Flight>(&system, 1);
    // Stops one short of MAX_BINDS. One bind runs and the rest are queued, and both kinds hold a
    // place, which leaves room for exactly one.
    for (int i = 1; i < Flight::MAX_BINDS; ++i)
        flight->take_on(bind_with_id(static_cast<uint64_t>(i)));
    EXPECT_FALSE(flight->full());
    EXPECT_EQ(flight->room(), 1);
    flight->take_on(bind_with_id(Flight::MAX_BINDS));
    EXPECT_TRUE(flight->full());
    ASSERT_TRUE(system.end(flight.get(), 100, W_EXITCODE(0, 0)));
    // The ended helper's place is free at once, without start_queued having been called.
    EXPECT_FALSE(flight->full());
}

}  // namespace
