#include "rule_pieces.h"

#include "pieces.h"

std::vector<RulePiece> rule_pieces(std::string_view content)
{
    BufferSource buffer{content.data(), content.size(), 0};
    PieceReader reader;
    start_pieces(&reader, buffer_source(&buffer));
    std::vector<RulePiece> out;
    char piece[WORKING_BUFFER_SIZE];
    // A buffer is never refused: the end is the only way out.
    bool got = false;
    while (next_piece(&reader, piece, &got) == 0 && got)
        out.push_back({piece, reader.line});
    return out;
}
