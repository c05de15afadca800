// Rule lines in words, as the tools show them to people: "127.0.0.0/8 port 80".
#pragma once

#include <string>

// "port 80", "ports 80-90".
std::string ports_text(unsigned first, unsigned last);

// What a rule line (or a piece of one, as the helper reads it) grants, in words:
// "127.0.0.0/8 port 80", "[::]/0 ports 80-90"; "" for a piece that is no rule, or one with a
// number out of range, which the helper passes over.
std::string rule_words(const std::string &piece);

// True when the rule line covers some address and some privileged port: a line that grants.
// False too for a rule whose address has bits set beyond its prefix, which covers nothing.
bool rule_grants(const std::string &piece);
