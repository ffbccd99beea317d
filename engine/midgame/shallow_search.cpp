// Shallow search; see shallow_search.hpp.
//
// Every node is counted (enter_node), its leaves included: a leaf costs a network
// evaluation, the bulk of the search's time.  Moves are ordered by mobility from two plies
// up; one ply from the leaves every child is evaluated anyway, in square order.
#include "engine/midgame/shallow_search.hpp"

#include <bit>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/search/control.hpp"

namespace brakka {

namespace {

// Network value of a leaf for its side to move: of the position after the pass when it
// must pass, the final score when neither side can move.
float leaf_value(uint64_t P, uint64_t O) {
    if (legal_moves(P, O) != 0) return network_eval(P, O);
    if (legal_moves(O, P) != 0) return -network_eval(O, P);
    return static_cast<float>(final_score(P, O));
}

}  // namespace

float search_shallow(Bitboards position, float alpha, float beta, int depth) {
    enter_node();
    const uint64_t P = position.player, O = position.opponent;
    if (depth <= 0) return leaf_value(P, O);
    const uint64_t moves = legal_moves(P, O);
    if (moves == 0) {
        if (legal_moves(O, P) != 0) return -search_shallow(pass_move(position), -beta, -alpha, depth);
        return static_cast<float>(final_score(P, O));
    }
    uint8_t list[64];
    int n = 0;
    if (depth >= 2) {
        n = order_by_mobility(position, moves, list);
    } else {
        for (uint64_t m = moves; m != 0; m &= m - 1) list[n++] = static_cast<uint8_t>(std::countr_zero(m));
    }
    float best = -65.0f;
    for (int i = 0; i < n; ++i) {
        const float s = -search_shallow(play_move(position, list[i]), -beta, -(alpha > best ? alpha : best), depth - 1);
        if (s > best) {
            best = s;
            if (best >= beta) break;
        }
    }
    return best;
}

}  // namespace brakka
