/*
 * Forms the command lines and expected messages that tests use with the helpers, and changes two
 * pieces of kernel-held state for them: a file's access list and the first unprivileged port. The
 * helper_command overloads form a chain: an address and port become text, the text is parsed into
 * a Request, and the Request yields the arguments, with the program's path put in front.
 */
#include "test_base.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/xattr.h>

namespace sandbox {

std::vector<std::string> command_line(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> helper_command(const Request &request)
{
    std::vector<std::string> argv = helper_arguments(request);
    argv.insert(argv.begin(), request.family == AF_INET6 ? helper6_path() : helper_path());
    return argv;
}

std::vector<std::string> helper_command(const std::string &request)
{
    Request parsed{};
    std::string why;
    // A text that does not parse fails the test without ending it, so the command line is still
    // built, from whatever parsed then holds.
    EXPECT_TRUE(parse_request(request, AF_INET, &parsed, &why)) << request << ": " << why;
    return helper_command(parsed);
}

std::vector<std::string> helper_command(const std::string &address, unsigned port)
{
    // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string(...) for an overlapping copy.
    const bool six = address.find(':') != std::string::npos;
    // Brackets keep the address's own colons apart from the port's: "::1" and 443 give
    // "[::1]:443".
    std::string text = six ? "[" : "";
    text += address;
    text += six ? "]:" : ":";
    text += std::to_string(port);
    return helper_command(text);
}

std::string bad_usage(const std::string &source)
{
    return "vavudazuvar's helper: bad usage\n (" + source + " " VAVUDAZUVAR_VERSION " " VAVUDAZUVAR_RELEASE_DATE ")\n";
}

int set_access_list(const std::string &path, const std::vector<AccessListEntry> &entries)
{
    const auto bytes = [](const auto &value) {
        return std::string(reinterpret_cast<const char *>(&value), sizeof value);
    };
    // Four bytes of version, then eight for each entry (2 + 2 + 4), so three entries make 28
    // bytes.
    std::string value = bytes(uint32_t{2});  // the version of the format
    for (const AccessListEntry &e : entries)
        value += bytes(static_cast<uint16_t>(e.tag)) + bytes(e.permissions) + bytes(e.id);
    return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
}

namespace {
constexpr const char *PORT_START = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
}  // namespace

PortStart::PortStart(unsigned first)
{
    std::stringstream text;
    text << std::ifstream(PORT_START).rdbuf();
    // The old text must be kept before the write below replaces it.
    old_ = text.str();
    std::ofstream(PORT_START) << first << "\n";
}

PortStart::~PortStart() { std::ofstream(PORT_START) << old_; }

}  // namespace sandbox
