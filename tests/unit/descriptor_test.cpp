// The owner of a descriptor closes it exactly once: never twice (which would close a descriptor
// that some other part opened since), never not at all.
#include "descriptor.h"

#include <dirent.h>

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

// A directory stream owns the descriptor under it: the owner's end must close both, once.
DIR *open_directory(int *fd)
{
    DIR *const stream = opendir("/");
    EXPECT_NE(stream, nullptr);
    *fd = stream == nullptr ? -1 : dirfd(stream);
    return stream;
}

TEST(Directory, ClosesTheStreamAndItsDescriptorWhenItsOwnerGoes)
{
    int fd = -1;
    {
        Directory owner(open_directory(&fd));
        EXPECT_TRUE(owner);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(Directory, MovingHandsItOnAndClosesOnlyOnce)
{
    int fd = -1;
    DIR *const stream = open_directory(&fd);
    Directory second;
    {
        Directory first(stream);
        second = std::move(first);
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    }
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(dirfd(second.get()), fd);  // still the same stream
    Directory third(std::move(second));
    EXPECT_EQ(third.get(), stream);
    third.reset();
    EXPECT_FALSE(third);
    EXPECT_FALSE(is_open(fd));
}

TEST(Directory, TakingAnotherClosesTheOldOneAndKeepsItself)
{
    int a = -1;
    int b = -1;
    Directory owner(open_directory(&a));
    Directory other(open_directory(&b));
    owner = std::move(other);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    Directory &alias = owner;
    owner = std::move(alias);
    EXPECT_TRUE(owner);
    owner.reset(owner.get());  // the same stream again: still held, not closed
    EXPECT_TRUE(is_open(b));
}

TEST(Directory, ReleasedIsNotClosed)
{
    int fd = -1;
    DIR *stream = nullptr;
    {
        Directory owner(open_directory(&fd));
        stream = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(is_open(fd));
    closedir(stream);
}

}  // namespace
