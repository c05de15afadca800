// Rule lines in words, as the tools show them to people: "127.0.0.0/8 port 80".
#pragma once

#include "rule_line.h"

#include <string>

// "port 80", "ports 80-90".
std::string ports_text(unsigned first, unsigned last);

// What a rule line (or a piece of one, as the helper reads it) grants, in words:
// "127.0.0.0/8 port 80", "[::]/0 ports 80-90"; "" for a piece that is no rule, or one with a
// number out of range, which the helper passes over.
std::string rule_words(const std::string &piece);

// Why a rule that parses never grants anything, in words, as lint says it; "" when it can: a
// number out of range, bits set beyond the prefix, no port, only port 0 or only ports from 1024 up, an
// IPv4-mapped prefix (mapped requests are judged by the IPv4 lines).
std::string never_grants(const AddressRule &rule);
std::string never_grants(const AddressRule6 &rule);

// True when the rule line can grant a privileged bind: a rule of which never_grants finds
// nothing to say.
bool rule_grants(const std::string &piece);
