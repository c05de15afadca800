/*
 * Pairs policies on disk with requests and with the status and message that judging them must
 * give, and puts one such policy in place at a time. cases() holds the table; lay_out() resets the
 * policy, lets the case write its own files and returns the parsed request, ready to be judged.
 * The policy lives in shared directories, so a case has to be laid out and judged before the next
 * one is laid out.
 */
#include "judgements.h"

#include "protocol.h"
#include "sandbox.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>

namespace judgements {

namespace {

using sandbox::write_file;
// Start of the message; the cases append the system's words for EISDIR or EINVAL and a newline.
const std::string READ_FAILURE = "vavudazuvar's helper: read per-uid file: ";
const std::string NO_DIRECTORY = "vavudazuvar's helper: chdir " + sandbox::permission_dir() + ": " + strerror(ENOENT) +
                                 "\n";

// The file is empty and owned by root: in the cases below the mode alone decides, 0755 granting
// and 0644 or 0600 refusing.
void entry(const std::string &name, mode_t mode) { write_file(sandbox::policy_path(name), "", 0, 0, mode); }
void rules(const std::string &lines) { write_file(sandbox::user_rules(), lines); }

}  // namespace

// Built at the first call and kept until the program ends, so references to it stay valid. An
// entry gives its description, the function that writes the policy, the request, the expected
// status and the expected message.
const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"IPv4: a port that needs no privilege", [] { sandbox::remove_path(sandbox::permission_dir()); },
         "127.0.0.1:1024", STATUS_NO_PRIVILEGE_NEEDED, ""},
        {"IPv6: a port that needs no privilege", [] { sandbox::remove_path(sandbox::permission_dir()); }, "[::1]:1024",
         STATUS_NO_PRIVILEGE_NEEDED, ""},
        {"IPv4: no permission directory", [] { sandbox::remove_path(sandbox::permission_dir()); }, "127.0.0.1:443",
         STATUS_NO_DIRECTORY, NO_DIRECTORY},
        {"IPv6: no permission directory", [] { sandbox::remove_path(sandbox::permission_dir()); }, "[::1]:443",
         STATUS_NO_DIRECTORY, NO_DIRECTORY},
        {"IPv4: a port entry grants", [] { entry("byport/443", 0755); }, "127.0.0.1:443", STATUS_GRANTED, ""},
        {"IPv6: a port entry grants", [] { entry("byport/443", 0755); }, "[::1]:443", STATUS_GRANTED, ""},
        {"IPv6: a port entry grants both halves of ::", [] { entry("byport/80", 0755); }, "[::]:80", STATUS_GRANTED,
         ""},
        {"IPv4: a port entry not executable refuses before all else",
         [] {
             // The address entry and the rule line would both grant 443. The refusal therefore
             // shows that the port entry is asked first and that its answer is final.
             entry("byport/443", 0644);
             entry("byaddr/127.0.0.1:443", 0755);
             rules("0.0.0.0/0:1,1023\n");
         },
         "127.0.0.1:443", STATUS_NOT_EXECUTABLE, ""},
        {"IPv6: a port entry not executable refuses before all else",
         [] {
             entry("byport/443", 0644);
             rules("[::]/0:1,1023\n");
         },
         "[::1]:443", STATUS_NOT_EXECUTABLE, ""},
        {"IPv4: a byport that is a plain file",
         [] {
             // The directory has to go before a plain file can take its name. Looking up
             // byport/443 then fails with ENOTDIR, and that errno is itself the expected status,
             // though the rule line would grant.
             sandbox::remove_path(sandbox::policy_path("byport"));
             entry("byport", 0755);
             rules("0.0.0.0/0:1,1023\n");
         },
         "127.0.0.1:443", ENOTDIR, ""},
        {"IPv4: an address entry grants", [] { entry("byaddr/127.0.0.1:443", 0755); }, "127.0.0.1:443", STATUS_GRANTED,
         ""},
        {"IPv4: an address entry not executable",
         [] {
             // The rule line covers port 443, so the refusal shows that an address entry is
             // decided before the rule file is looked at.
             entry("byaddr/127.0.0.1:443", 0600);
             rules("0.0.0.0/0:1,1023\n");
         },
         "127.0.0.1:443", STATUS_NOT_EXECUTABLE, ""},
        {"IPv6: an address entry grants", [] { entry("byaddr/[::1]:443", 0755); }, "[::1]:443", STATUS_GRANTED, ""},
        {"IPv6: an address entry not executable",
         [] {
             entry("byaddr/[::1]:443", 0600);
             rules("[::]/0:1,1023\n");
         },
         "[::1]:443", STATUS_NOT_EXECUTABLE, ""},
        {"IPv4: no rule file", [] {}, "127.0.0.1:443", STATUS_NO_RULE_FILE, ""},
        {"IPv6: no rule file", [] {}, "[::1]:443", STATUS_NO_RULE_FILE, ""},
        {"IPv4: a rule file that is a directory", [] { sandbox::make_dir(sandbox::user_rules(), 0, 0, 0755); },
         "127.0.0.1:443", STATUS_RULE_FILE_IS_DIRECTORY, READ_FAILURE + strerror(EISDIR) + "\n"},
        {"IPv6: a rule file that is a FIFO", [] { mkfifo(sandbox::user_rules().c_str(), 0644); }, "[::1]:443",
         STATUS_RULE_FILE_NOT_REGULAR, READ_FAILURE + strerror(EINVAL) + "\n"},
        {"IPv4: a rule line grants", [] { rules("# web\n127.0.0.0/8:400,450\n"); }, "127.0.0.1:443", STATUS_GRANTED,
         ""},
        {"IPv6: a rule line grants", [] { rules("0.0.0.0/0:1,1023\n[::1]/128:443,443\n"); }, "[::1]:443",
         STATUS_GRANTED, ""},
        {"IPv4: no line covers it", [] { rules("[::]/0:1,1023\n127.0.0.1/32:80,80\n"); }, "127.0.0.1:443",
         STATUS_NOT_COVERED, ""},
        {"IPv6: no line covers it", [] { rules("0.0.0.0/0:1,1023\n"); }, "[::1]:443", STATUS_NOT_COVERED, ""},
        {"a mapped address granted by the IPv4 address entry", [] { entry("byaddr/127.0.0.1:443", 0755); },
         "[::ffff:127.0.0.1]:443", STATUS_GRANTED, ""},
        {"a mapped address granted by an IPv4 line", [] { rules("127.0.0.0/8:1,1023\n"); }, "[::ffff:127.0.0.1]:443",
         STATUS_GRANTED, ""},
        {"a mapped address is never judged by IPv6 lines", [] { rules("[::ffff:127.0.0.1]/128:443,443\n"); },
         "[::ffff:127.0.0.1]:443", STATUS_NOT_COVERED, ""},
        {"both halves of :: granted by entries",
         [] {
             // A socket bound to :: can take IPv4 clients too, so the request needs a grant for
             // [::] and one for 0.0.0.0. With the first entry alone, a later case ends in
             // STATUS_NO_RULE_FILE.
             entry("byaddr/[::]:80", 0755);
             entry("byaddr/0.0.0.0:80", 0755);
         },
         "[::]:80", STATUS_GRANTED, ""},
        {"both halves of :: granted by rules", [] { rules("[::]/0:80,80\n0.0.0.0/0:80,80\n"); }, "[::]:80",
         STATUS_GRANTED, ""},
        {"only the IPv6 half of :: by its entry", [] { entry("byaddr/[::]:80", 0755); }, "[::]:80", STATUS_NO_RULE_FILE,
         ""},
        {"only the IPv6 half of :: in the rule file", [] { rules("[::]/0:80,80\n"); }, "[::]:80", STATUS_NOT_COVERED,
         ""},
        {"only the IPv4 half of ::", [] { rules("0.0.0.0/0:80,80\n"); }, "[::]:80", STATUS_NOT_COVERED, ""},
        {"the IPv4 half of :: refused by its entry",
         [] {
             rules("[::]/0:80,80\n0.0.0.0/0:80,80\n");
             entry("byaddr/0.0.0.0:80", 0600);
         },
         "[::]:80", STATUS_NOT_EXECUTABLE, ""},
    };
    return all;
}

// Puts the case's policy on disk and returns its request. Files of the case before are cleared
// first, so a policy function has to write just what differs from the reset state.
Request lay_out(const Case &c)
{
    sandbox::reset_policy();
    c.policy();
    // Zeroed, so that the value returned after a failed parse does not hold indeterminate fields.
    Request request{};
    std::string why;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. AF_INET is passed for the bracketed IPv6 requests as well.
    EXPECT_TRUE(parse_request(c.request, AF_INET, &request, &why)) << c.request << ": " << why;
    return request;
}

}  // namespace judgements
