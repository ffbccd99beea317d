// Root records; see root_records.hpp.
#include "engine/search/root_records.hpp"

#include <bit>

#include "engine/board/moves.hpp"

namespace brakka {

int build_root_moves(RootSearch& root) {
    const Bitboards position = root.position;
    int n = 0;
    // Each pass takes the lowest set bit and then clears it, so moves come in square order; once
    // moveLimit records exist, the remaining moves are dropped.
    for (uint64_t m = legal_moves(position.player, position.opponent); m != 0 && n < root.moveLimit; m &= m - 1) {
        RootMove& r = root.moves[n];
        r = RootMove{};
        r.move = static_cast<uint64_t>(std::countr_zero(m));
        r.score = 0.0f;
        // The order starts as the identity, record n in place n, until the root sorts it.
        root.order[n] = n;
        ++n;
    }
    return n;
}

}  // namespace brakka
