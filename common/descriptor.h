// A file descriptor, and a directory stream, with one owner, closed when its owner goes.
//
// Header-only and free of the C++ runtime, exceptions and the heap, so the preload library, the
// set-user-ID helpers and the launcher can all hold their descriptors in it. Moving hands the
// descriptor on; copying is refused, since two owners would close it twice.
#pragma once

#include <dirent.h>
#include <unistd.h>

class Descriptor {
public:
    Descriptor() noexcept = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it, as when it is handed to exec or to a caller.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes what is held (its close errors cannot be acted on: the descriptor is gone either way
    // on Linux) and takes fd instead.
    void reset(int fd = -1) noexcept
    {
        const int old = fd_;
        fd_ = fd;
        if (old >= 0 && old != fd)
            ::close(old);
    }

private:
    int fd_ = -1;
};

// A directory stream with one owner, closed (and the descriptor under it with it) when its owner
// goes: the same rules as Descriptor, for what opendir and fdopendir return.
class Directory {
public:
    Directory() noexcept = default;
    explicit Directory(DIR *stream) noexcept : stream_(stream) {}
    Directory(Directory &&other) noexcept : stream_(other.release()) {}
    Directory &operator=(Directory &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    ~Directory() { reset(); }

    DIR *get() const noexcept { return stream_; }
    explicit operator bool() const noexcept { return stream_ != nullptr; }

    // Gives the stream up without closing it.
    DIR *release() noexcept
    {
        DIR *const stream = stream_;
        stream_ = nullptr;
        return stream;
    }

    // Closes what is held and takes stream instead.
    void reset(DIR *stream = nullptr) noexcept
    {
        DIR *const old = stream_;
        stream_ = stream;
        if (old != nullptr && old != stream)
            ::closedir(old);
    }

private:
    DIR *stream_ = nullptr;
};
