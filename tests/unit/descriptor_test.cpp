// The owner of a descriptor closes it exactly once: never twice (which would close a descriptor
// that some other part opened since), never not at all.
#include "descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_one()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(Descriptor, ClosesWhenItsOwnerGoes)
{
    const int fd = open_one();
    {
        Descriptor owner(fd);
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, MovingHandsItOnAndClosesOnlyOnce)
{
    const int fd = open_one();
    Descriptor second;
    {
        Descriptor first(fd);
        second = std::move(first);
        // What a moved-from owner holds is the point here: nothing, so its end closes nothing.
        EXPECT_FALSE(first);         // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
        EXPECT_EQ(first.get(), -1);  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    }
    // The moved-from owner went and must not have closed it; a descriptor opened now would take
    // the lowest free number, so a stray close would show up as a closed fd here.
    EXPECT_TRUE(is_open(fd));
    Descriptor third(std::move(second));
    EXPECT_EQ(third.get(), fd);
    third.reset();
    EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, TakingAnotherClosesTheOldOne)
{
    const int a = open_one();
    const int b = open_one();
    Descriptor owner(a);
    Descriptor other(b);
    owner = std::move(other);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    owner.reset(b);  // the same descriptor again: still held, not closed
    EXPECT_TRUE(is_open(b));
}

TEST(Descriptor, MovedIntoItselfKeepsIt)
{
    const int fd = open_one();
    Descriptor owner(fd);
    Descriptor &alias = owner;
    owner = std::move(alias);
    EXPECT_TRUE(owner);
    EXPECT_TRUE(is_open(fd));
}

TEST(Descriptor, ReleasedIsNotClosed)
{
    const int fd = open_one();
    {
        Descriptor owner(fd);
        EXPECT_EQ(owner.release(), fd);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(is_open(fd));
    close(fd);
}

}  // namespace
