// The judgement on a permission directory made up in memory: which questions are asked of the
// system, in which order, and what the verdict says.
#include "judge.h"
#include "printers.h"
#include "protocol.h"
#include "requests.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// A permission directory in memory; every question asked of it is written down.
struct World : PolicyAccessDefaults {
    // Zero lets the run go on to the port entry. Any other value is what enter_directory returns,
    // and the ENOENT case expects it to end the run before an entry is tested.
    int enter_error = 0;
    std::map<std::string, int> entries;  // name -> what access says; absent ones are ENOENT
    int open_error = 0;                  // of the rule file; ENOENT when there is none
    // When nonzero, open_rules returns this errno with *refused set. The flag is what tells a file
    // that was found but turned down (Stage::rule_read) from one that could not be opened
    // (Stage::rule_file).
    int unreadable = 0;
    std::string rules;
    // Zero means that the content ends in a plain end of file.
    int read_error = 0;  // once the content is read
    std::vector<std::string> asked;
    // The reading position within rules. It points into that string, so rules must not change
    // between open_rules and the last read.
    BufferSource buffer{};

    int enter_directory()
    {
        asked.push_back("enter");
        return enter_error;
    }
    // The question is written down before the lookup, so entries that are absent show up in asked
    // too. The lookup uses find, because operator[] would add the missing name with the value 0,
    // which means granted.
    int test_entry(const char *name)
    {
        asked.push_back(std::string("test ") + name);
        const auto found = entries.find(name);
        return found == entries.end() ? ENOENT : found->second;
    }
    // A fixed id, so that the name of the rule file is known beforehand: byuid/4242. This call is
    // not recorded in asked.
    static unsigned long user_id() { return 4242; }
    int open_rules(const char *name, int *fd, bool *refused)
    {
        asked.push_back(std::string("open ") + name);
        // Each open starts again at the first byte. A request for [::] opens the file twice, once
        // for each half, and without this the second half would find the content already used up.
        buffer = {rules.data(), rules.size(), 0};
        *refused = unreadable != 0;
        // A refusal returns before *fd is written, so the caller gets no descriptor along with it.
        if (unreadable != 0)
            return unreadable;
        *fd = 7;
        // The descriptor is set even when this is an error. Its number has no meaning here, since
        // rule_source ignores it and nothing is really opened.
        return open_error;
    }
    // Static because a ByteSource holds a plain function and a context pointer; the context is the
    // World itself, handed over by rule_source.
    static int read(void *context, char *out, size_t size, size_t *got)
    {
        World &w = *static_cast<World *>(context);
        // The failure comes only after every byte of rules has been given out. With empty rules
        // that is the very first read, which is how the EISDIR case imitates a directory.
        if (w.buffer.position == w.buffer.size && w.read_error != 0) {
            *got = 0;
            return w.read_error;
        }
        return buffer_source(&w.buffer).read(&w.buffer, out, size, got);
    }
    // The source keeps a pointer to this World, so the World must outlive it and stay where it is.
    ByteSource rule_source(int) { return {this, read}; }
};

// One row of the table: a request, the world it meets, the questions expected and the four parts
// of the verdict.
struct Case {
    const char *what;
    const char *request;
    // Changes a fresh World before the request is judged. Left alone, that World has a directory
    // without entries and a rule file that opens and is empty.
    std::function<void(World &)> world;
    // The complete list in order, so one question too many fails the case just as a missing one
    // does.
    std::vector<std::string> asked;
    // An int because it holds either a STATUS_ value or a bare errno such as ENOTDIR or EMFILE.
    int status;
    Stage stage;
    int family;
    // Counted from 1 over all lines, commentary and the other family's rules included; 0 when no
    // rule line decided.
    unsigned line;
};

TEST(Judge, AsksInTheHelpersOrderAndStopsAtTheFirstStepThatDecides)
{
    // The port entry has the same name for both families; only the address entry differs, with
    // brackets around an IPv6 address.
    const std::string port = "test byport/443", four = "test byaddr/127.0.0.1:443", six = "test byaddr/[::1]:443";
    const std::string rules = "open byuid/4242";
    const Case cases[] = {
        {"IPv4: a port above 1023 asks nothing",
         "127.0.0.1:1024",
         [](World &) {},
         {},
         STATUS_NO_PRIVILEGE_NEEDED,
         Stage::unprivileged_port,
         AF_INET,
         0},
        {"IPv6: a port above 1023 asks nothing",
         "[::1]:1024",
         [](World &) {},
         {},
         STATUS_NO_PRIVILEGE_NEEDED,
         Stage::unprivileged_port,
         AF_INET6,
         0},
        {"no permission directory",
         "127.0.0.1:443",
         [](World &w) { w.enter_error = ENOENT; },
         {"enter"},
         STATUS_NO_DIRECTORY,
         Stage::directory,
         AF_INET,
         0},
        {"a port entry grants",
         "127.0.0.1:443",
         [](World &w) { w.entries["byport/443"] = 0; },
         {"enter", port},
         STATUS_GRANTED,
         Stage::port_entry,
         AF_INET,
         0},
        {"a port entry's failure other than ENOENT ends the run with its errno",
         "127.0.0.1:443",
         [](World &w) { w.entries["byport/443"] = ENOTDIR; },
         {"enter", port},
         ENOTDIR,
         Stage::port_entry,
         AF_INET,
         0},
        {"an address entry that is not executable refuses",
         "127.0.0.1:443",
         [](World &w) { w.entries["byaddr/127.0.0.1:443"] = EACCES; },
         {"enter", port, four},
         STATUS_NOT_EXECUTABLE,
         Stage::address_entry,
         AF_INET,
         0},
        {"no rule file",
         "127.0.0.1:443",
         [](World &w) { w.open_error = ENOENT; },
         {"enter", port, four, rules},
         STATUS_NO_RULE_FILE,
         Stage::rule_file,
         AF_INET,
         0},
        {"a rule file that cannot be opened ends the run with the errno",
         "127.0.0.1:443",
         [](World &w) { w.open_error = EMFILE; },
         {"enter", port, four, rules},
         EMFILE,
         Stage::rule_file,
         AF_INET,
         0},
        {"a rule file that is not a regular file",
         "127.0.0.1:443",
         [](World &w) { w.unreadable = EINVAL; },
         {"enter", port, four, rules},
         STATUS_RULE_FILE_NOT_REGULAR,
         Stage::rule_read,
         AF_INET,
         0},
        {"a rule file that is a directory",
         "127.0.0.1:443",
         [](World &w) { w.read_error = EISDIR; },
         {"enter", port, four, rules},
         STATUS_RULE_FILE_IS_DIRECTORY,
         Stage::rule_read,
         AF_INET,
         0},
        // Lines that do not cover it come first: the failure after them still decides, and the
        // piece that it interrupts is lost with it, as with fgets, even one that would cover.
        {"a read failure after lines that do not cover, losing the piece it interrupts",
         "127.0.0.1:443",
         [](World &w) {
             w.rules = "10.0.0.0/8:1,1023\n# no\n127.0.0.1/32:443,443";
             w.read_error = EIO;
         },
         {"enter", port, four, rules},
         EIO,
         Stage::rule_read,
         AF_INET,
         0},
        // A covering line binds before reading goes on to the failure.
        {"a covering line binds before the read failure",
         "127.0.0.1:443",
         [](World &w) {
             w.rules = "10.0.0.0/8:1,1023\n127.0.0.1/32:443,443\n";
             w.read_error = EIO;
         },
         {"enter", port, four, rules},
         STATUS_GRANTED,
         Stage::rule_line,
         AF_INET,
         2},
        {"IPv4: the IPv6 lines are passed over",
         "127.0.0.1:443",
         [](World &w) { w.rules = "# one\n[::1]/128:443,443\n127.0.0.1/32:443,443\n"; },
         {"enter", port, four, rules},
         STATUS_GRANTED,
         Stage::rule_line,
         AF_INET,
         3},
        {"no line covers",
         "127.0.0.1:443",
         [](World &w) { w.rules = "127.0.0.1/32:80,80\n"; },
         {"enter", port, four, rules},
         STATUS_NOT_COVERED,
         Stage::rule_end,
         AF_INET,
         0},
        {"IPv6: the IPv4 lines are passed over",
         "[::1]:443",
         [](World &w) { w.rules = "127.0.0.1/32:443,443\n[::1]/128:443,443\n"; },
         {"enter", port, six, rules},
         STATUS_GRANTED,
         Stage::rule_line,
         AF_INET6,
         2},
        {"an IPv4-mapped address is judged by the IPv4 policy",
         "[::ffff:127.0.0.1]:443",
         [](World &w) { w.rules = "127.0.0.0/8:443,443\n"; },
         {"enter", port, four, rules},
         STATUS_GRANTED,
         Stage::rule_line,
         AF_INET,
         1},
        // A port entry grants both halves of :: at once.
        {"[::]: a port entry grants both halves at once",
         "[::]:80",
         [](World &w) { w.entries["byport/80"] = 0; },
         {"enter", "test byport/80"},
         STATUS_GRANTED,
         Stage::port_entry,
         AF_INET6,
         0},
        {"[::]: an IPv6 rule alone leaves the IPv4 half refused",
         "[::]:80",
         [](World &w) { w.rules = "[::]/0:80,80\n"; },
         {"enter", "test byport/80", "test byaddr/[::]:80", rules, "test byaddr/0.0.0.0:80", rules},
         STATUS_NOT_COVERED,
         Stage::rule_end,
         AF_INET,
         0},
        {"[::]: rules grant both halves, the IPv4 one last",
         "[::]:80",
         [](World &w) { w.rules = "[::]/0:80,80\n0.0.0.0/0:80,80\n"; },
         {"enter", "test byport/80", "test byaddr/[::]:80", rules, "test byaddr/0.0.0.0:80", rules},
         STATUS_GRANTED,
         Stage::rule_line,
         AF_INET,
         2},
        {"[::]: address entries grant both halves",
         "[::]:80",
         [](World &w) {
             // Each half is asked for under its own name, so both entries are needed for the run
             // to end without opening the rule file.
             w.entries["byaddr/[::]:80"] = 0;
             w.entries["byaddr/0.0.0.0:80"] = 0;
         },
         {"enter", "test byport/80", "test byaddr/[::]:80", "test byaddr/0.0.0.0:80"},
         STATUS_GRANTED,
         Stage::address_entry,
         AF_INET,
         0},
        // A refused IPv6 half ends the run: the IPv4 half is never asked about.
        {"[::]: a refused IPv6 half ends the run",
         "[::]:80",
         [](World &w) { w.rules = "0.0.0.0/0:80,80\n"; },
         {"enter", "test byport/80", "test byaddr/[::]:80", rules},
         STATUS_NOT_COVERED,
         Stage::rule_end,
         AF_INET6,
         0},
    };
    for (const Case &c : cases) {
        // A new World for each case keeps the questions and entries of one case out of the next.
        World world;
        c.world(world);
        Request request{};
        std::string why;
        // A request that does not parse ends the whole test, since there would be nothing sensible
        // to judge. AF_INET is only the family for a bare port, and every request here names its
        // address.
        ASSERT_TRUE(parse_request(c.request, AF_INET, &request, &why)) << why;
        const Verdict v = judge_request_of(request, world);
        // Added to the message of every expectation below that fails, because the table row cannot
        // be told from the line number.
        SCOPED_TRACE(std::string(c.what) + ": " + c.request + " with rules '" + world.rules + "'");
        EXPECT_EQ(world.asked, c.asked);
        EXPECT_EQ(static_cast<HelperStatus>(v.status), static_cast<HelperStatus>(c.status));
        EXPECT_EQ(v.stage, c.stage);
        EXPECT_EQ(v.family, c.family);
        EXPECT_EQ(v.line, c.line);
    }
}

}  // namespace
