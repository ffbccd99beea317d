// Midgame node functions.  See search.hpp for the roles of each search.
//
// Conventions that every function here keeps:
// - a position is (player to move, opponent); a child is always seen from the
//   side to move in it, and a pass is the lane swap at the same depth;
// - scores are floats in discs for the side to move, fail-soft: a node may
//   return a value outside its window, which the caller treats as a bound;
// - the move list of a node is either the table's remembered list (searched in
//   its stored order) or the output of the ordering chosen by depth; at most 24
//   moves are searched;
// - a node stores its result with the alpha it was called with and the beta as
//   narrowed by the probe, so the table records on which side of the caller's
//   window the result fell;
// - no table lock and no pool is held across a recursive call, so an abort
//   (thrown from check_abort) can unwind any frame safely.
#include "engine/midgame/search.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/evaluation/classing.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/library/library.hpp"
#include "engine/midgame/cut_table.hpp"
#include "engine/search/control.hpp"
#include "engine/search/network_ordering.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

namespace {

constexpr float LOWEST = -64.0f;
constexpr float HIGHEST = 64.0f;

// Moves the entry at `index` to the front of the list, shifting the entries
// ahead of it back by one place.
inline void move_to_front(uint8_t* list, int index) {
    const uint8_t move = list[index];
    for (int j = index; j > 0; --j) list[j] = list[j - 1];
    list[0] = move;
}

enum class NodeKind { Pvs, AlphaBeta };

// Orders the moves of a pvs or alpha-beta node by its remaining depth: the
// deeper the subtree, the more the ordering may cost.
inline int order_for_depth(NodeKind kind, Bitboards position, uint64_t moves, uint8_t* list, int depth) {
    if (depth >= 12) {
        return kind == NodeKind::Pvs ? order_by_one_ply(position, moves, list)
                                     : order_by_network(position, moves, list);
    }
    if (depth >= 10) return order_by_network(position, moves, list);
    if (depth >= 4) return class_moves(position, moves, list);
    return order_by_mobility(position, moves, list);
}

// The value of a shallow search of depth d with the window (alpha, beta): the static value at
// depth 0, the frontier at 1.
float shallow_value(Bitboards position, float alpha, float beta, int depth) {
    if (depth >= 2) return search_alphabeta(position, alpha, beta, depth);
    if (depth == 1) return search_frontier(position, alpha, beta);
    count_evaluations(1);
    return network_eval(position.player, position.opponent);
}

// The cut step of a selective node (search.hpp): true with the bound to return when the shallow
// search puts the node's value beyond beta or below alpha with the chosen confidence.  Bounds
// past the score range are not tried: no shallow value can pass them.
bool selective_cut(Bitboards position, float alpha, float beta, int depth, float width, float& score) {
    const int deep = std::min(depth, cut_table::MAX_CUT_DEPTH);
    const int empties = std::popcount(~(position.player | position.opponent));
    const int shallow = cut_table::SHALLOW_DEPTH[deep];
    const float margin = width * cut_table::SIGMA[empties][deep];
    const float bias = cut_table::BIAS[empties][deep];
    const float high = beta - bias + margin;
    if (high < HIGHEST && shallow_value(position, high - NULL_WINDOW, high, shallow) >= high) {
        score = beta;
        return true;
    }
    const float low = alpha - bias - margin;
    if (low > LOWEST && shallow_value(position, low, low + NULL_WINDOW, shallow) <= low) {
        score = alpha;
        return true;
    }
    return false;
}

// Enhanced transposition cutoff of a selective node: a child whose stored value or upper bound
// already puts the move at beta or above ends the node with that move's value before any
// shallow or deep search.  Only from ETC_MIN_DEPTH on, where a search costs far more than the
// probes of the children.
constexpr int ETC_MIN_DEPTH = 6;

bool transposition_cut(Bitboards position, const uint8_t* list, int n, uint64_t moves, float beta, int depth,
                       float& score) {
    uint8_t ignored[TABLE_MOVES];
    const auto refutes = [&](int move) {
        const Bitboards child = play_move(position, move);
        float a = -beta, b = HIGHEST;
        probe_float(child.player, child.opponent, a, b, depth - 1, ignored);
        if (!(b > a) && a <= -beta) {
            score = -a;
            return true;
        }
        return false;
    };
    if (n > 0) {
        for (int i = 0; i < n; ++i)
            if (refutes(list[i])) return true;
    } else {
        for (uint64_t m = moves; m != 0; m &= m - 1)
            if (refutes(std::countr_zero(m))) return true;
    }
    return false;
}

// Shared body of search_pvs and search_alphabeta; the differences are the
// scout with re-search (pvs) and when a new best move goes to the front.
float search_node(NodeKind kind, Bitboards position, float alpha, float beta, int depth) {
    enter_node();
    const uint64_t P = position.player, O = position.opponent;
    const float alpha0 = alpha;
    uint8_t list[64];
    int n = probe_float(P, O, alpha, beta, depth, list);
    if (alpha >= beta) return alpha;

    uint64_t moves = 0;
    if (n == 0) {
        moves = legal_moves(P, O);
        if (moves == 0) {
            if (legal_moves(O, P) != 0) return -search_node(kind, pass_move(position), -beta, -alpha, depth);
            return static_cast<float>(final_score(P, O));
        }
    }
    float libraryScore;
    if (library_exact(position, true, alpha, beta, libraryScore)) return libraryScore;
    const float cutWidth = midgameCutWidth.load(std::memory_order_relaxed);
    if (cutWidth > 0.0f && depth >= cut_table::MIN_CUT_DEPTH) {
        float cutScore;
        if (depth >= ETC_MIN_DEPTH && transposition_cut(position, list, n, moves, beta, depth, cutScore))
            return cutScore;
        if (selective_cut(position, alpha, beta, depth, cutWidth, cutScore)) return cutScore;
    }
    if (n == 0) {
        if (std::popcount(moves) > 1) {
            n = order_for_depth(kind, position, moves, list, depth);
        } else {
            list[0] = static_cast<uint8_t>(std::countr_zero(moves));
            n = 1;
        }
    }

    const bool childIsFrontier = depth - 1 <= 1;
    auto full_window = [&](Bitboards child, float a, float b) {
        if (childIsFrontier) return -search_frontier(child, -b, -a);
        return kind == NodeKind::Pvs ? -search_pvs(child, -b, -a, depth - 1)
                                     : -search_alphabeta(child, -b, -a, depth - 1);
    };
    // A later move: scout (pvs) or full window (alpha-beta) against the bound.
    auto later_move = [&](Bitboards child, float bound) {
        if (childIsFrontier) return -search_frontier(child, -beta, -bound);
        if (kind == NodeKind::AlphaBeta) return -search_alphabeta(child, -beta, -bound, depth - 1);
        float s = -search_alphabeta(child, -bound - NULL_WINDOW, -bound, depth - 1);
        if (s > bound && s < beta) s = -search_pvs(child, -beta, -bound, depth - 1);
        return s;
    };

    float best = full_window(play_move(position, list[0]), alpha, beta);
    float bound = std::max(alpha, best);
    if (best < beta) {
        uint64_t deferred = 0;  // squares put off because another thread searches them
        for (int i = 1; i < n; ++i) {
            const int move = list[i];
            const Bitboards child = play_move(position, move);
            float s;
            if (!childIsFrontier) {
                if (busy_test(child.player, child.opponent)) {
                    deferred |= square_bit(move);
                    continue;
                }
                busy_mark(child.player, child.opponent);
                s = later_move(child, bound);
                busy_unmark(child.player, child.opponent);
            } else {
                s = later_move(child, bound);
            }
            bound = std::max(bound, s);
            if (s > best) {
                best = s;
                if (kind == NodeKind::Pvs || s > alpha0) move_to_front(list, i);
                if (s >= beta) break;
            }
        }
        if (deferred != 0 && bound < beta && best < beta) {
            for (int i = 1; i < n; ++i) {
                const int move = list[i];
                if ((deferred & square_bit(move)) == 0) continue;
                const float s = later_move(play_move(position, move), bound);
                bound = std::max(bound, s);
                if (s > best) {
                    best = s;
                    move_to_front(list, i);
                    if (s >= beta) break;
                }
            }
        }
    }
    store_float(P, O, best, alpha0, beta, depth, n, list);
    return best;
}

// The frontier's values computed on the evaluation pool.  Items whose child is
// not finished are evaluated by the workers while this thread evaluates the
// node itself; with more items than workers, each item gets the bound at which
// its move alone reaches beta, so the batch stops at the first cutoff.  An item
// the batch never reached is scored beta: it cannot matter, a cutoff was found.
// `moves` are the node's legal moves, for its own network value.
void frontier_values_pooled(Bitboards position, uint64_t moves, int n, float beta, float* values,
                            const ChildValue* children) {
    int items = 0;
    int itemOf[64];
    for (int i = 0; i < n; ++i) {
        itemOf[i] = -1;
        if (children[i].kind == ChildValue::Final) continue;
        itemOf[i] = items++;
        pool_enqueue(children[i].evaluate);
    }
    if (items > 0) {
        pool_dispatch();
        const float own = network_eval_with_moves(position.player, position.opponent, moves);
        if (items > pool_workers()) {
            const float threshold = 2.0f * beta - own;
            for (int i = 0; i < n; ++i) {
                if (itemOf[i] < 0) continue;
                if (children[i].kind == ChildValue::Negated)
                    pool_set_bound(itemOf[i], -threshold, false);
                else
                    pool_set_bound(itemOf[i], threshold, true);
            }
        }
        pool_collect();
        for (int i = 0; i < n; ++i) {
            if (itemOf[i] < 0) continue;
            const float r = pool_result(itemOf[i]);
            if (r == NO_SCORE)
                values[i] = beta;
            else
                values[i] = blend(own, children[i].kind == ChildValue::Negated ? -r : r);
        }
    }
    for (int i = 0; i < n; ++i)
        if (children[i].kind == ChildValue::Final) values[i] = children[i].exact;
}

// The moves of a frontier node and the two move generations after each (see
// child_value_of), by square, filled for the squares of `known`: the ordering fills them
// for every move, a node whose move list came from the table fills them as it reaches
// each move.  A frontier stops at its first move reaching beta, so most of its children
// are never valued.
struct FrontierMoves {
    Bitboards child[64];
    uint64_t replies[64];
    uint64_t again[64];
    uint64_t known = 0;
};

ChildValue frontier_child(Bitboards position, FrontierMoves& m, int square) {
    if ((m.known & square_bit(square)) == 0) {
        m.child[square] = play_move(position, square);
        m.replies[square] = legal_moves(m.child[square].player, m.child[square].opponent);
        m.again[square] = m.replies[square] != 0 ? 0 : legal_moves(m.child[square].opponent, m.child[square].player);
        m.known |= square_bit(square);
    }
    return child_value_of(m.child[square], m.replies[square], m.again[square]);
}

// The frontier's order of its moves, order_by_mobility's: the move generations after
// each move serve the ordering's scores, the children's kinds and their network features
// alike, so each is made once.  Returns min(count, MAX_SEARCHED_MOVES).
int order_frontier_moves(Bitboards position, uint64_t moves, uint8_t* list, FrontierMoves& m) {
    m.known = moves;
    // Sort keys: the score above the square complemented, all distinct, so that the
    // largest key first is order_by_mobility's order (highest score first, equal scores
    // in increasing square order).  Scores lie within -144..129, keys are positive and
    // the padding up to whole vectors is below them all.  A move's place is the number of
    // larger keys, counted eight at a time: no branch depends on the scores.
    alignas(32) int32_t key[64 + 8];
    int n = 0;
    for (; moves != 0; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        m.child[s] = play_move(position, s);
        m.replies[s] = legal_moves(m.child[s].player, m.child[s].opponent);
        m.again[s] = m.replies[s] != 0 ? 0 : legal_moves(m.child[s].opponent, m.child[s].player);
        key[n++] = ((mobility_move_score(position, s, m.replies[s], m.again[s]) + 256) << 6) | (63 - s);
    }
    if (n == 1) {
        list[0] = static_cast<uint8_t>(63 - (key[0] & 63));
        return 1;
    }
    const int vectors = (n + 7) / 8;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + n), _mm256_set1_epi32(-1));
    for (int i = 0; i < n; ++i) {
        const __m256i k = _mm256_set1_epi32(key[i]);
        int place = 0;
        for (int v = 0; v < vectors; ++v) {
            const __m256i larger = _mm256_cmpgt_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(key + 8 * v)), k);
            place += std::popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(larger))));
        }
        list[place] = static_cast<uint8_t>(63 - (key[i] & 63));
    }
    return std::min(n, MAX_SEARCHED_MOVES);
}

}  // namespace

float cut_width_of_confidence(double percent) {
    // Bisection on erf(t / sqrt 2) = percent / 100, which grows with t.
    double lo = 0.0, hi = 10.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (lo + hi);
        (std::erf(mid / std::sqrt(2.0)) * 100.0 < percent ? lo : hi) = mid;
    }
    return static_cast<float>(0.5 * (lo + hi));
}

float search_pvs(Bitboards position, float alpha, float beta, int depth) {
    return search_node(NodeKind::Pvs, position, alpha, beta, depth);
}

float search_alphabeta(Bitboards position, float alpha, float beta, int depth) {
    return search_node(NodeKind::AlphaBeta, position, alpha, beta, depth);
}

float search_minimax(Bitboards position, int depth) {
    enter_node();
    const uint64_t P = position.player, O = position.opponent;
    float alpha = LOWEST, beta = HIGHEST;
    uint8_t list[64];
    int n = probe_float(P, O, alpha, beta, depth, list);
    if (alpha >= beta) return alpha;
    uint64_t moves = 0;
    if (n == 0) {
        moves = legal_moves(P, O);
        if (moves == 0) {
            if (legal_moves(O, P) != 0) return -search_minimax(pass_move(position), depth);
            return static_cast<float>(final_score(P, O));
        }
    }
    float libraryScore;
    if (library_exact(position, false, alpha, beta, libraryScore)) return libraryScore;
    if (n == 0) {
        for (uint64_t m = moves; m != 0; m &= m - 1) list[n++] = static_cast<uint8_t>(std::countr_zero(m));
    }
    float best = NO_SCORE;
    for (int i = 0; i < n; ++i) {
        const Bitboards child = play_move(position, list[i]);
        const float s = depth - 1 > 1 ? -search_minimax(child, depth - 1) : -evaluate_one_ply(child);
        if (s > best) {
            best = s;
            if (i > 0) move_to_front(list, i);
        }
    }
    store_float(P, O, best, LOWEST, HIGHEST, depth, std::min(n, MAX_SEARCHED_MOVES), list);
    return best;
}

float search_frontier(Bitboards position, float alpha, float beta) {
    count_node();
    const uint64_t P = position.player, O = position.opponent;
    const float alpha0 = alpha;
    uint8_t list[64];
    int n = probe_float(P, O, alpha, beta, 1, list);
    if (alpha >= beta) return alpha;
    FrontierMoves frontier;
    const uint64_t moves = legal_moves(P, O);
    if (n == 0) {
        if (moves == 0) {
            if (legal_moves(O, P) != 0) return -search_frontier(pass_move(position), -beta, -alpha);
            return static_cast<float>(final_score(P, O));
        }
        n = order_frontier_moves(position, moves, list, frontier);
    }
    // Every searched move's child counts as entered, valued or not: the count does not
    // depend on where the node stops, nor on whether the pool values the children.
    count_nodes(static_cast<uint64_t>(n));

    float best = NO_SCORE;
    auto select = [&](int i, float score) {
        if (score >= best) {
            best = score;
            if (i > 0) move_to_front(list, i);
        }
        return score >= beta;
    };

    if (pool_try_acquire()) {
        ChildValue children[MAX_SEARCHED_MOVES];
        for (int i = 0; i < n; ++i) children[i] = frontier_child(position, frontier, list[i]);
        float values[MAX_SEARCHED_MOVES];
        frontier_values_pooled(position, moves, n, beta, values, children);
        pool_release();
        // Selection reorders the list, so walk a copy of the values in the
        // original order; move_to_front keeps each later entry in place.
        for (int i = 0; i < n; ++i)
            if (select(i, values[i])) break;
    } else {
        // select moves only entries before i, so list[i + 1] is still the next move to search.
        // Each child is looked up one evaluation ahead, the first before the node's own
        // value: a frontier node values several children, and the blocks of the next one
        // arrive while the current one is evaluated.
        ChildValue child[2];
        NetworkLookup lookup[2];
        child[0] = frontier_child(position, frontier, list[0]);
        lookup[0] = lookup_value(child[0]);
        const float own = network_eval_with_moves(P, O, moves);
        for (int i = 0; i < n; ++i) {
            if (i + 1 < n) {
                child[(i + 1) & 1] = frontier_child(position, frontier, list[i + 1]);
                lookup[(i + 1) & 1] = lookup_value(child[(i + 1) & 1]);
            }
            if (select(i, sequential_value(child[i & 1], own, lookup[i & 1]))) break;
        }
    }
    store_float(P, O, best, alpha0, beta, 1, n, list);
    // The node's own value and one per child: the cost of a frontier node, which enters no
    // counted node.
    count_evaluations(static_cast<uint64_t>(n) + 1);
    return best;
}

}  // namespace brakka
