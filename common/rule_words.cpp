#include "rule_words.h"

#include "protocol.h"
#include "rule_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::string ports_text(unsigned first, unsigned last)
{
    return first == last ? "port " + std::to_string(first)
                         : "ports " + std::to_string(first) + "-" + std::to_string(last);
}

std::string rule_words(const std::string &piece)
{
    AddressRule four{};
    AddressRule6 six{};
    char text[INET6_ADDRSTRLEN] = "";
    if (parse_rule_line(piece.c_str(), &four) && rule_in_range(four)) {
        in_addr net{};
        net.s_addr = htonl(rule_address(four));
        inet_ntop(AF_INET, &net, text, sizeof text);
        return std::string(text) + "/" + std::to_string(four.prefix_len) + " " +
               ports_text(four.first_port, four.last_port);
    }
    if (parse_rule6_line(piece.c_str(), &six) && rule6_in_range(six)) {
        inet_ntop(AF_INET6, six.address, text, sizeof text);
        return "[" + std::string(text) + "]/" + std::to_string(six.prefix_len) + " " +
               ports_text(six.first_port, six.last_port);
    }
    return "";
}

bool rule_grants(const std::string &piece)
{
    const auto privileged = [](uint32_t first, uint32_t last) {
        return first <= last && first <= LAST_PRIVILEGED_PORT && last >= 1;
    };
    AddressRule four{};
    AddressRule6 six{};
    if (parse_rule_line(piece.c_str(), &four) && rule_in_range(four))
        return privileged(four.first_port, four.last_port) && (rule_address(four) & ~prefix_mask(four.prefix_len)) == 0;
    if (parse_rule6_line(piece.c_str(), &six) && rule6_in_range(six))
        return privileged(six.first_port, six.last_port) && prefix6_covers(six.address, six.prefix_len, six.address);
    return false;
}
