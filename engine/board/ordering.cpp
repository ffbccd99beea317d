#include "engine/board/ordering.hpp"

#include <bit>

#include "engine/board/moves.hpp"

namespace brakka {

namespace {
constexpr uint64_t CORNERS = 0x8100000000000081;
}

int order_by_mobility(Bitboards position, uint64_t moves, uint8_t* out) {
    const int count = std::popcount(moves);
    if (count <= 1) {
        if (count == 1) out[0] = static_cast<uint8_t>(std::countr_zero(moves));
        return count;
    }
    const uint64_t empties = ~(position.player | position.opponent);
    int16_t score[64];
    int n = 0;
    for (; moves; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        const Bitboards child = play_move(position, s);  // (other, mover)
        const uint64_t replies = legal_moves(child.player, child.opponent);
        const int m = replies ? -std::popcount(replies) : mobility(child.opponent, child.player);
        const int e = std::popcount(empties & NEIGHBOURS[s]);
        const int value = 4 * m - 2 * e + ((NEIGHBOURS[s] & position.player & CORNERS) != 0);
        score[s] = static_cast<int16_t>(value);

        // Insertion from the end: a move passes only moves that score strictly lower,
        // so equal scores stay in scan (increasing square) order.
        int i = n++;
        for (; i > 0 && score[out[i - 1]] < value; --i) out[i] = out[i - 1];
        out[i] = static_cast<uint8_t>(s);
    }
    return n < MAX_SEARCHED_MOVES ? n : MAX_SEARCHED_MOVES;
}

}  // namespace brakka
