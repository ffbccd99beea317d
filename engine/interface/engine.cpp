// The two direct entry points: Board -> bitboards at entry, squares -> Board cells on
// the way out (engine/board/square.hpp).  The Board comes straight from Python, so it
// may hold anything: board_to_bitboards reads a cell with both colour bits as empty.
#include "engine/interface/engine.hpp"

#include <bit>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/evaluation/classing.hpp"
#include "engine/evaluation/network.hpp"

namespace brakka {

float engine_network_value(const uint8_t* board, int colour) {
    const Bitboards position = board_to_bitboards(board, colour == BLACK ? BLACK : WHITE);
    const int discs = std::popcount(position.player | position.opponent);
    if (discs < 4 || discs == 64) return static_cast<float>(final_score(position.player, position.opponent));
    return network_eval(position.player, position.opponent);
}

int engine_rank_moves(const uint8_t* board, int colour, int moves[RANK_CAPACITY]) {
    const Bitboards position = board_to_bitboards(board, colour == WHITE ? WHITE : BLACK);
    const uint64_t legal = legal_moves(position.player, position.opponent);
    uint8_t ranked[RANK_CAPACITY];
    class_moves(position, legal, ranked);
    // class_moves caps its result at the searches' 24; every legal move is in `ranked`.
    const int count = std::popcount(legal);
    for (int i = 0; i < count; ++i) moves[i] = square_to_cell(ranked[i]);
    return count;
}

}  // namespace brakka
