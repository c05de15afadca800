// Host names in requests, as /etc/hosts gives them. Nothing else is asked: a policy question
// must not depend on, or leak to, a name server.
#pragma once

#include "requests.h"

#include <string>
#include <string_view>
#include <vector>

// Every address that a hosts file's `content` gives `name` (compared without regard to case), in
// the file's order, once each, as "A.B.C.D" or "[IPV6]"; an IPv4-mapped one as its IPv4 address.
std::vector<std::string> host_addresses_in(std::string_view content, std::string_view name);

// The same from /etc/hosts.
std::vector<std::string> host_addresses(std::string_view name);

// True when `text` is written as a host name: letters, digits, '-' and '.', with a letter
// somewhere, so that no address or port is ever taken for one.
bool is_host_name(std::string_view text);

// As parse_request, and "NAME:PORT" too: one request for each address of NAME. False, with what
// is wrong in words in `*why`, when the text is none of those or NAME has no address.
bool parse_requests(const std::string &text, int default_family, std::vector<Request> *requests, std::string *why);
