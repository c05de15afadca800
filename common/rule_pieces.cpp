#include "rule_pieces.h"

#include "pieces.h"

std::vector<RulePiece> rule_pieces(std::string_view content)
{
    BufferSource buffer{content.data(), content.size(), 0};
    PieceReader reader;
    start_pieces(&reader, buffer_source(&buffer));
    std::vector<RulePiece> out;
    char piece[WORKING_BUFFER_SIZE];
    while (next_piece(&reader, piece) == 1)
        out.push_back({piece, reader.line});
    return out;
}
