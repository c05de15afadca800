// A rule file's content cut by the helper's own piece reader, for the tools that show or edit
// it: pieces of at most PIECE_LENGTH characters, each a line with its line end or the part of a
// longer line that fits, each judged as if it were a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// `text` is what is judged (up to a zero byte); `line` counts from 1.
struct RulePiece {
    std::string text;
    unsigned line;
};
std::vector<RulePiece> rule_pieces(std::string_view content);
