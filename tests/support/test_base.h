// What the end-to-end tests share beyond the sandbox: the fixture that gives every test a fresh
// permission directory inside it, and the helpers' command lines as the library forms them.
#pragma once

#include "requests.h"
#include "sandbox.h"

#include <cstdint>
#include <string>
#include <vector>

// Every test runs inside the sandbox on a fresh permission directory; without root it skips
// (fails under CI=true). `Base` is ::testing::Test, or TestWithParam for a parameterised one.
// Whatever a test leaves behind that would change the next one (a socket holding a port, an
// installed program it broke) is undone here, so that the tests of one process pass in any
// order, as they do one process each.
template <class Base = ::testing::Test> class SandboxTest : public Base {
protected:
    void SetUp() final
    {
        REQUIRE_SANDBOX();
        entered_ = true;
        sockets_before_ = sandbox::open_sockets();
        sandbox::reset_policy();
        prepare();
    }

    void TearDown() final
    {
        if (!entered_)
            return;
        clean_up();
        sandbox::close_sockets_except(sockets_before_);
        sandbox::restore_installed_programs();
    }

    // What a fixture lays out on top; runs only once the sandbox is entered, so that nothing
    // of it can reach the machine.
    virtual void prepare() {}
    // What a fixture ends after each test (the programs it started), before the sandbox's own
    // undoing.
    virtual void clean_up() {}

private:
    bool entered_ = false;
    std::vector<int> sockets_before_;
};

namespace sandbox {

// `program` followed by `args`: a command line for run_as.
std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args);

// The installed helper for the request's family, followed by its arguments.
std::vector<std::string> helper_command(const Request &request);
// The same for a request as people write it: "127.0.0.1:443", "[::1]:443".
std::vector<std::string> helper_command(const std::string &request);
// The same for an address (IPv4 or IPv6, without brackets) and a port.
std::vector<std::string> helper_command(const std::string &address, unsigned port);

// What a helper writes for a wrong command line; `source` is its main source file's name.
std::string bad_usage(const std::string &source);

// One entry of an access control list: its tag, its permission bits (4 read, 2 write, 1
// execute) and, for the tags that name one, the user or group ID.
struct AccessListEntry {
    enum Tag : uint16_t { OWNER = 0x01, USER = 0x02, OWNING_GROUP = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20 };
    Tag tag;
    uint16_t permissions;
    uint32_t id = ~0u;
};

// Gives `path` the access control list made of `entries`, stored as the kernel stores it.
// Returns 0, or the errno: ENOTSUP where the file system has no such lists.
int set_access_list(const std::string &path, const std::vector<AccessListEntry> &entries);

// Sets net.ipv4.ip_unprivileged_port_start in the sandbox's own network namespace for as long as
// it lives (the machine's stays as it is), and puts back what it was.
class PortStart {
public:
    explicit PortStart(unsigned first);
    ~PortStart();
    PortStart(const PortStart &) = delete;
    PortStart &operator=(const PortStart &) = delete;

private:
    std::string old_;
};

// A helper's arguments as they arrive on its command line, and the status they end with.
struct ArgumentsCase {
    std::vector<std::string> args;
    int status;
};

}  // namespace sandbox
