// Move orderings by network values, for nodes deep enough to afford them: one network
// evaluation per child (order_by_network), or the one-ply value of each child
// (order_by_one_ply).  Both searches order their deepest nodes so.
#pragma once

#include <cstdint>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/search/control.hpp"

namespace brakka {

// Writes every move of `moves` (the player's legal moves, `out` has room for
// all of them) best first and returns min(number of moves, 24).
//
// A move's value is in discs for the side that moved: minus the network value
// of the child when the opponent can move, the network value of the child with
// the mover to move again when the opponent must pass, the exact final score
// when neither side can move.  Sorting is stable: equal values keep increasing
// square order.  The children are evaluated as one batch on the evaluation pool
// when it is free and the batch fits its capacity, otherwise on the calling
// thread; the values, and so the order, are the same either way.  Each of the
// opponent's replies (weighted_replies) lowers a move's value by `replyWeight`
// discs: 0 in the midgame, where only the values count.
int order_by_network(Bitboards position, uint64_t moves, uint8_t* out, float replyWeight = 0.0f);

// The one-ply value of a position, in discs for its side to move: the best over its moves
// of the mean of its own network value and the value after the move (exact when the game
// ends), without window or tables.  The children go to the evaluation pool when it is free.
float evaluate_one_ply(Bitboards position);

// Writes every legal move of `moves` into `out` (room for 64), best first by
// minus the one-ply value of the child, equal values in square order; returns
// min(count, 24).  Each of the opponent's replies (weighted_replies) lowers a
// move's value by `replyWeight` discs, as in order_by_network.
int order_by_one_ply(Bitboards position, uint64_t moves, uint8_t* out, float replyWeight = 0.0f);

// How a child one ply on is valued, by the one-ply value and the midgame's frontier
// nodes: by the network from the opponent's side (negated), by the network from our
// side when the opponent must pass, or exactly when the game is over.  The move
// generations that tell the kinds apart are kept: `moves` are the legal moves of the side
// to move in `evaluate`, which the network's features need again.
struct ChildValue {
    enum Kind { Negated, Direct, Final } kind;
    Bitboards evaluate;  // position handed to the network (side to move first)
    float exact;         // final score from the node's side, for Final
    uint64_t moves;      // legal_moves of `evaluate`'s side to move; 0 for Final
};

// The kind of a child from `replies` = legal_moves(child.player, child.opponent) and, when
// they are empty, `again` = legal_moves(child.opponent, child.player), for a caller that
// generated them for its move ordering; it counts the child's node itself.
inline ChildValue child_value_of(Bitboards child, uint64_t replies, uint64_t again) {
    if (replies != 0) return {ChildValue::Negated, child, 0.0f, replies};
    if (again != 0) return {ChildValue::Direct, pass_move(child), 0.0f, again};
    return {ChildValue::Final, child, static_cast<float>(final_score(child.opponent, child.player)), 0};
}

// Enters the child: counts its node and tells its kind.
inline ChildValue classify_child(Bitboards child) {
    count_node();
    const uint64_t replies = legal_moves(child.player, child.opponent);
    return child_value_of(child, replies, replies != 0 ? 0 : legal_moves(child.opponent, child.player));
}

// A move's value one ply on: the mean of the node's own value and the value after it.
inline float blend(float own, float after) { return 0.5f * own + 0.5f * after; }

// The network lookup of a child that sequential_value will evaluate (nothing for a final
// one), made ahead so that its blocks arrive while the caller evaluates something else.
inline NetworkLookup lookup_value(const ChildValue& c) {
    return c.kind == ChildValue::Final ? NetworkLookup{} : network_lookup(c.evaluate.player, c.evaluate.opponent);
}

// A child's value computed on the calling thread, with its lookup_value.
inline float sequential_value(const ChildValue& c, float own, const NetworkLookup& lookup) {
    switch (c.kind) {
        case ChildValue::Negated:
            return blend(own, -network_eval_looked_up(lookup, c.evaluate.player, c.evaluate.opponent, c.moves));
        case ChildValue::Direct:
            return blend(own, network_eval_looked_up(lookup, c.evaluate.player, c.evaluate.opponent, c.moves));
        case ChildValue::Final:
            break;
    }
    return c.exact;
}

}  // namespace brakka
