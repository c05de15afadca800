#include "lint_checks.h"

#include "entry_names.h"
#include "pieces.h"
#include "protocol.h"
#include "rule_pieces.h"
#include "rule_words.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

std::string column(size_t offset) { return "column " + std::to_string(offset + 1); }

std::string show(char c)
{
    if (c == '\0')
        return "the end of the line";
    if (c == ' ')
        return "a blank";
    if (c == '\t')
        return "a tab";
    if (c == '\r' || c == '\n')
        return "the line end";
    return std::string("'") + c + "'";
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::string describe_syntax(std::string_view piece, const RuleSyntax &syntax)
{
    const char at = syntax.offset < piece.size() ? piece[syntax.offset] : '\0';
    switch (syntax.problem) {
    case RuleProblem::none:
        return "";
    case RuleProblem::missing_number:
        return "not a rule: a number is wanted at " + column(syntax.offset) + ", found " + show(at);
    case RuleProblem::minus_sign:
        return "not a rule: a minus sign at " + column(syntax.offset) + " (numbers are never negative)";
    case RuleProblem::number_too_large:
        return "not a rule: the number at " + column(syntax.offset) + " is above 4294967295";
    case RuleProblem::missing_separator:
        if (blank(at))
            return "not a rule: a blank before '" + std::string(1, syntax.expected) + "' at " + column(syntax.offset) +
                   " (blanks may stand only before numbers)";
        return "not a rule: '" + std::string(1, syntax.expected) + "' is wanted at " + column(syntax.offset) +
               ", found " + show(at);
    case RuleProblem::trailing_text:
        return "not a rule: something follows the rule at " + column(syntax.offset) +
               " (commentary belongs on a line of its own)";
    case RuleProblem::bad_address:
        return "not a rule: the text in brackets is not an IPv6 address (no blanks, no scope)";
    }
    return "not a rule";
}

namespace {

// Why an address that the IPv4 entry names and rules want is not one, as both say it.
std::string not_dotted_quad(const std::string &address)
{
    return "'" + address + "' is not a dotted-quad IPv4 address" +
           (address.find(':') != std::string::npos ? " (IPv6 addresses go in brackets)" : "");
}

// True when `text` up to its prefix is an IPv6 address written without its brackets.
bool unbracketed_ipv6(std::string_view text, std::string *address)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return false;
    const size_t end = text.find_first_of("/ \t\r\n", start);
    *address = std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    uint8_t bytes[16];
    return address->find(':') != std::string::npos && inet_pton(AF_INET6, address->c_str(), bytes) == 1;
}

// A line is taken for an attempted rule when it holds what only a rule would: a digit, or one of
// the characters that join a rule's parts. Blank lines, and commentary that is marked by '#' or
// holds none of these, are passed over without a word, as the helper passes them over.
bool meant_as_rule(std::string_view line)
{
    const size_t first = line.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos || line[first] == '#')
        return false;
    return line.find_first_of("0123456789:/[*") != std::string_view::npos;
}

// What lint_rule_line says, and what kind of problem that is. The piece is judged exactly as the
// helper judges it; its line end is only left out of the words, so that a missing part at the
// end of a line is "the end of the line" whether the line has an end or not.
std::string line_problem(std::string_view text, const char **kind)
{
    const std::string line(text);
    if (!meant_as_rule(line))
        return "";
    const size_t first = line.find_first_not_of(" \t\r\n\v\f");
    const bool six = line[first] == '[';
    AddressRule rule{};
    AddressRule6 rule6{};
    RuleSyntax syntax{};
    if (six ? parse_rule6_line(line.c_str(), &rule6, &syntax) : parse_rule_line(line.c_str(), &rule, &syntax)) {
        *kind = "never_grants";
        return six ? never_grants(rule6) : never_grants(rule);
    }
    *kind = "not_a_rule";
    if (std::string address; !six && unbracketed_ipv6(line, &address))
        return "not a rule: " + not_dotted_quad(address);
    const char c = line[first];
    if (!six && !((c >= '0' && c <= '9') || c == '+' || c == '-'))
        return "not a rule: a rule starts with an address, A.B.C.D/LEN or [IPV6]/LEN (commentary starts with '#')";
    std::string_view shown(line);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.remove_suffix(1);
    // Blanks may stand before a number, and the line end is skipped as one: where the number was
    // wanted, the line had already ended.
    syntax.offset = syntax.offset > shown.size() ? shown.size() : syntax.offset;
    return describe_syntax(shown, syntax);
}

}  // namespace

std::string lint_rule_line(std::string_view text)
{
    const char *kind = nullptr;
    return line_problem(text, &kind);
}

std::vector<LineFinding> lint_rule_lines(std::string_view content)
{
    std::vector<LineFinding> out;
    const std::vector<RulePiece> pieces = rule_pieces(content);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const unsigned number = pieces[i].line;
        // A line that arrives in more than one piece is judged piece by piece, each as a line.
        if (i + 1 < pieces.size() && pieces[i + 1].line == number) {
            out.push_back({number,
                           "longer than " + std::to_string(PIECE_LENGTH - 1) +
                               " characters: the helper judges it in pieces of " + std::to_string(PIECE_LENGTH) +
                               ", each as a line",
                           "long_line"});
            while (i + 1 < pieces.size() && pieces[i + 1].line == number)
                ++i;
            continue;
        }
        const char *kind = nullptr;
        if (std::string why = line_problem(pieces[i].text, &kind); !why.empty())
            out.push_back({number, std::move(why), kind});
    }
    return out;
}

namespace {

// Why a port part never matches, in words, from the port read.
std::string port_words(std::string_view text, NameProblem problem, unsigned port)
{
    switch (problem) {
    case NameProblem::none:
        return "";
    case NameProblem::leading_zeros:
        return "the port '" + std::string(text) + "' has leading zeros; the helper asks for " + std::to_string(port);
    case NameProblem::unprivileged_port:
        return "port " + std::string(text) + " is 1024 or above: it needs no privilege, the helper never asks";
    default:
        return "'" + std::string(text) + "' is not a port";
    }
}

}  // namespace

std::string port_entry_finding(std::string_view name)
{
    unsigned port = 0;
    // Read first: as an argument beside `port`, the port could be taken before it was read.
    const NameProblem problem = parse_port_entry(name, &port);
    return port_words(name, problem, port);
}

std::string address_entry_finding(std::string_view name)
{
    AddressEntry entry{};
    const NameProblem problem = parse_address_entry(name, &entry);
    const size_t colon = name.rfind(':');
    const std::string address(name.substr(0, colon));
    switch (problem) {
    case NameProblem::none:
        return "";
    case NameProblem::no_port:
        return "no port part (address entries are named ADDRESS:PORT)";
    case NameProblem::not_an_address:
        if (address[0] == '[')
            return "'" + address.substr(1, address.size() - 2) + "' is not an IPv6 address";
        return not_dotted_quad(address);
    case NameProblem::not_as_written:
    case NameProblem::ipv4_mapped: {
        // The name the helper does write for what was read.
        char written[WORKING_BUFFER_SIZE];
        uint32_t net_addr = 0;
        memcpy(&net_addr, entry.address + (problem == NameProblem::ipv4_mapped ? 12 : 0), sizeof net_addr);
        if (entry.family == AF_INET6 && problem == NameProblem::not_as_written)
            format_address6_entry(written, sizeof written, entry.address, entry.host_port);
        else
            format_address_entry(written, sizeof written, net_addr, entry.host_port);
        if (problem == NameProblem::ipv4_mapped)
            return "IPv4-mapped addresses are judged by " + std::string(written);
        const std::string_view text(written + strlen("byaddr/"));
        return "the helper writes this address as " + std::string(text.substr(0, text.rfind(':')));
    }
    default: {
        unsigned port = 0;
        const std::string_view text = name.substr(colon + 1);
        const NameProblem port_problem = parse_port_entry(text, &port);
        return port_words(text, port_problem, port);
    }
    }
}

std::string rule_file_finding(std::string_view name)
{
    unsigned long uid = 0;
    return parse_rule_file(name, &uid) == NameProblem::none ? ""
                                                            : "named for no valid user ID: the helper never opens it";
}

std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            char escaped[8];
            (void)snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}
