// Network move ordering.  The pool is tried first and never waited for; a
// batch that cannot be placed on it (pool busy, no pool, or more children than
// its 16 x W places, which takes W = 2 and over 32 legal moves) is evaluated on
// the calling thread in scan order with the same evaluation function (the
// pool's, `network_eval` outside tests), so the caller sees the same values
// whichever way they were computed.
#include "engine/search/network_ordering.hpp"

#include <algorithm>
#include <bit>
#include <thread>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/library/library.hpp"
#include "engine/search/control.hpp"
#include "engine/search/pool.hpp"

namespace brakka {

int order_by_network(Bitboards position, uint64_t moves, uint8_t* out, float replyWeight) {
    const int n = std::popcount(moves);
    if (n <= 1) {
        if (n == 1) out[0] = static_cast<uint8_t>(std::countr_zero(moves));
        return n;
    }

    count_nodes(static_cast<uint64_t>(n));  // every child is entered, and evaluated or scored final
    // Bounded by the number of legal moves, so the capacity test needs no scan.
    const bool pooled = n <= pool_capacity() && pool_try_acquire();
    const EvalFunction evaluate = pool_eval_function();

    float value[64];            // by square
    int replies[64];            // by square: weighted_replies, read when replyWeight is set
    uint8_t queuedMove[64];     // pool item -> square
    bool queuedNegated[64];     // pool item -> result is the opponent's value
    int queued = 0;
    int listed = 0;
    for (uint64_t m = moves; m != 0; m &= m - 1) {
        const int square = std::countr_zero(m);
        out[listed++] = static_cast<uint8_t>(square);
        const Bitboards child = play_move(position, square);  // opponent to move
        const uint64_t opponentMoves = legal_moves(child.player, child.opponent);
        replies[square] = weighted_replies(opponentMoves);
        Bitboards evaluated;
        bool negated;
        if (opponentMoves != 0) {
            evaluated = child;
            negated = true;
        } else if (legal_moves(child.opponent, child.player) != 0) {
            evaluated = pass_move(child);
            negated = false;
        } else {
            value[square] = static_cast<float>(final_score(child.opponent, child.player));
            continue;
        }
        if (pooled) {
            pool_enqueue(evaluated);
            queuedMove[queued] = static_cast<uint8_t>(square);
            queuedNegated[queued] = negated;
            ++queued;
        } else {
            const float v = evaluate(evaluated.player, evaluated.opponent);
            value[square] = negated ? -v : v;
        }
    }

    if (pooled) {
        if (queued > 0) {
            pool_dispatch();
            if (queued > pool_workers()) std::this_thread::yield();
            pool_collect();
            for (int k = 0; k < queued; ++k) {
                const float v = pool_result(k);
                value[queuedMove[k]] = queuedNegated[k] ? -v : v;
            }
        }
        pool_release();
    }
    count_evaluations(static_cast<uint64_t>(n));

    if (replyWeight != 0.0f) {
        for (int i = 0; i < n; ++i)
            value[out[i]] -= replyWeight * static_cast<float>(replies[out[i]]);
    }
    // Insertion sort, best first: a move passes only moves of strictly lower value.
    for (int i = 1; i < n; ++i) {
        const uint8_t move = out[i];
        const float v = value[move];
        int j = i;
        for (; j > 0 && value[out[j - 1]] < v; --j) out[j] = out[j - 1];
        out[j] = move;
    }
    return n < MAX_SEARCHED_MOVES ? n : MAX_SEARCHED_MOVES;
}

float evaluate_one_ply(Bitboards position) {
    count_node();
    const uint64_t P = position.player, O = position.opponent;
    if (64 - std::popcount(P | O) >= 24) {
        float libraryScore;
        if (library_exact(position, false, 0.0f, 0.0f, libraryScore)) return libraryScore;
    }
    const uint64_t moves = legal_moves(P, O);
    if (moves == 0) {
        if (legal_moves(O, P) != 0) return -evaluate_one_ply(pass_move(position));
        return static_cast<float>(final_score(P, O));
    }
    ChildValue children[64];
    int n = 0;
    for (uint64_t m = moves; m != 0; m &= m - 1) children[n++] = classify_child(play_move(position, std::countr_zero(m)));

    float best = NO_SCORE;
    int items = 0;
    for (int i = 0; i < n; ++i) items += children[i].kind != ChildValue::Final;
    if (items <= pool_capacity() && pool_try_acquire()) {
        int itemOf[64];
        items = 0;
        for (int i = 0; i < n; ++i) {
            itemOf[i] = -1;
            if (children[i].kind == ChildValue::Final) continue;
            itemOf[i] = items++;
            pool_enqueue(children[i].evaluate);
        }
        float own = 0.0f;
        if (items > 0) {
            pool_dispatch();
            own = network_eval_with_moves(P, O, moves);
            if (items > pool_workers()) std::this_thread::yield();
            pool_collect();
        }
        for (int i = 0; i < n; ++i) {
            float v = children[i].exact;
            if (itemOf[i] >= 0) {
                const float r = pool_result(itemOf[i]);
                v = blend(own, children[i].kind == ChildValue::Negated ? -r : r);
            }
            best = std::max(best, v);
        }
        pool_release();
    } else {
        // Each child is looked up one evaluation ahead, as at the frontier.
        NetworkLookup lookup[2] = {lookup_value(children[0]), {}};
        const float own = network_eval_with_moves(P, O, moves);
        for (int i = 0; i < n; ++i) {
            if (i + 1 < n) lookup[(i + 1) & 1] = lookup_value(children[i + 1]);
            best = std::max(best, sequential_value(children[i], own, lookup[i & 1]));
        }
    }
    count_evaluations(static_cast<uint64_t>(n) + 1);
    return best;
}

int order_by_one_ply(Bitboards position, uint64_t moves, uint8_t* out, float replyWeight) {
    const int count = std::popcount(moves);
    if (count == 0) return 0;
    if (count == 1) {
        out[0] = static_cast<uint8_t>(std::countr_zero(moves));
        return 1;
    }
    float values[64];
    int n = 0;
    for (uint64_t m = moves; m != 0; m &= m - 1) {
        const int move = std::countr_zero(m);
        const Bitboards child = play_move(position, move);
        float v = -evaluate_one_ply(child);
        if (replyWeight != 0.0f)
            v -= replyWeight * static_cast<float>(weighted_replies(legal_moves(child.player, child.opponent)));
        // Stable insertion, highest first: pass only strictly lower values.
        int j = n;
        while (j > 0 && values[j - 1] < v) {
            values[j] = values[j - 1];
            out[j] = out[j - 1];
            --j;
        }
        values[j] = v;
        out[j] = static_cast<uint8_t>(move);
        ++n;
    }
    return std::min(n, MAX_SEARCHED_MOVES);
}

}  // namespace brakka
