// Endgame searches for nine or more empty squares; see solve.hpp.
//
// Move lists live in a 64-byte buffer on the stack: either the moves the table
// remembered for the position (searched in their stored order) or the output of
// the ordering chosen by the number of empty squares, the costlier orderings
// where subtrees are largest.  A new best move goes to the front of the buffer,
// and the buffer is stored with the result, so the next visit starts with it.
//
// Deferred moves are kept as a mask of squares rather than buffer positions
// because moving a better move to the front shifts the positions.
#include "engine/endgame/solve.hpp"

#include <algorithm>
#include <bit>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/board/stability.hpp"
#include "engine/endgame/last_empties.hpp"
#include "engine/endgame/selective_cuts.hpp"
#include "engine/endgame/selective_table.hpp"
#include "engine/endgame/split_points.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/library/library.hpp"
#include "engine/search/control.hpp"
#include "engine/search/network_ordering.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

namespace {

// Positions with at least this many empty squares use the transposition table: below, a
// probe costs more than the search it saves.
constexpr int TABLE_MIN_EMPTIES = 9;
// Children with at most this many empty squares go to the last-empties solvers.
constexpr int SMALL_MAX_EMPTIES = TABLE_MIN_EMPTIES - 1;
// Test nodes with at least this many empty squares look for an enhanced transposition
// cutoff among their children before searching any (their children have table entries).
// One empty square fewer, the probes of the children, each a wait for memory, cost more than
// their rare cuts save: such a node only asks for its children's buckets, which arrive while
// the earlier children are searched.  Window searches do not: they are too few for the
// probes of their children to pay.
constexpr int ETC_MIN_EMPTIES = TABLE_MIN_EMPTIES + 2;
// Children with at least this many empty squares are marked busy while searched and put off
// while another thread has them marked: smaller subtrees are over before a mark would help.
constexpr int BUSY_MIN_EMPTIES = 11;
// The library is consulted from this many empty squares on.
constexpr int LIBRARY_MIN_EMPTIES = 24;
// Test nodes with at least this many empty squares share their later moves with idle
// threads (split_points.hpp); from more, helpers would wait for work.
constexpr int SPLIT_MIN_EMPTIES = 14;

// Width of the shallow searches' null window, in discs.
constexpr float SELECTIVE_NULL_WINDOW = 0.01f;

inline void move_to_front(uint8_t* list, int index) {
    const uint8_t move = list[index];
    for (int j = index; j > 0; --j) list[j] = list[j - 1];
    list[0] = move;
}

// Discs off a move's value per reply it leaves the opponent (a corner counts twice), from
// NETWORK_MIN_EMPTIES on: the endgame's trees are smallest where the opponent has few
// replies.  Three discs leave the fewest nodes.
constexpr float REPLY_WEIGHT = 3.0f;

// From this many empty squares on, the network orders the moves: below, its evaluations
// cost more than the nodes they save over fastest first; from here the subtree of a test
// that a better first move saves outweighs them.
constexpr int NETWORK_MIN_EMPTIES = 13;
// ... and from this many on, the one-ply values, by the same balance one ply further:
// below, they save no nodes over the network's values.
constexpr int ONE_PLY_MIN_EMPTIES = 16;

// The ordering by empty squares: one-ply values from ONE_PLY_MIN_EMPTIES on, network
// values from NETWORK_MIN_EMPTIES on, each less REPLY_WEIGHT per reply; fastest first below.
int order_endgame(Bitboards position, uint64_t moves, uint8_t* list, int n) {
    if (std::popcount(moves) == 1) {
        list[0] = static_cast<uint8_t>(std::countr_zero(moves));
        return 1;
    }
    if (n >= ONE_PLY_MIN_EMPTIES) return order_by_one_ply(position, moves, list, REPLY_WEIGHT);
    if (n >= NETWORK_MIN_EMPTIES) return order_by_network(position, moves, list, REPLY_WEIGHT);
    return order_fastest_first(position, moves, list);
}

// The library's exact entry for a position with enough empty squares, when the
// ply's stored score range can matter: `low` < libraryMax and `high` > libraryMin.
inline const LibraryEntry* library_entry(Bitboards position, int n, float low, float high) {
    if (n < LIBRARY_MIN_EMPTIES) return nullptr;
    const int ply = (64 - n) - 4;
    if (ply < 0 || ply >= LIBRARY_PLIES || librarySearchable[ply] <= 0) return nullptr;
    if (!(low < libraryMax[ply] && high > libraryMin[ply])) return nullptr;
    const LibraryEntry* entry = library_lookup(position.player, position.opponent);
    return entry != nullptr && entry->kind == LIBRARY_EXACT ? entry : nullptr;
}

// Marks a position busy for the guard's lifetime: a search that ends by an exception (an
// abort, or a root task stopped once another has answered) must not leave its mark behind.
class BusyMark {
public:
    explicit BusyMark(Bitboards p) : p_(p) { busy_mark(p.player, p.opponent); }
    ~BusyMark() { busy_unmark(p_.player, p_.opponent); }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    Bitboards p_;
};

// Every final score lies in [-64, 64], so a test against a bound outside (-64, 64) is
// decided before any search: 1 passes, 0 fails, -1 needs the search.  Searched, such a
// test proves the obvious with a full proof tree (every reply of the side that must keep
// the bound), a long search on positions won by 64.
inline int outside_scores(int c, bool strict) {
    if (strict) return c >= 64 ? 0 : c < -64 ? 1 : -1;
    return c > 64 ? 0 : c <= -64 ? 1 : -1;
}

// Exact score of a child searched with the full window.
inline int child_exact(Bitboards child, int alpha, int beta, int n) {
    if (n > SMALL_MAX_EMPTIES) return -solve_exact(child, -beta, -alpha, n);
    if (n >= 2) {
        EmptiesList list;
        build_empties_list(child, list);
        return -solve_small(child, -beta, -alpha, list);
    }
    return -solve_last(child);
}

// A child's test: test_gt(child, c) when `strict`, else test_ge(child, c), on
// the solver that fits its number of empty squares.
inline bool child_test(Bitboards child, int c, int n, bool strict) {
    if (n <= SMALL_MAX_EMPTIES) {
        if (const int decided = outside_scores(c, strict); decided >= 0) return decided != 0;
        EmptiesList list;
        build_empties_list(child, list);
        return strict ? test_small_gt(child, c, list) : test_small_ge(child, c, list);
    }
    return strict ? test_gt(child, c, n) : test_ge(child, c, n);
}

inline void store_test(uint64_t P, uint64_t O, int c, bool strict, bool result, int k, const uint8_t* list) {
    if (strict)
        store_test_gt(P, O, c, result, k, list);
    else
        store_test_ge(P, O, c, result, k, list);
}

// The guesses this thread's selective tests took (selective_guess): a test node whose
// subtree took none searched it exactly.
constinit thread_local uint64_t guessesTaken __attribute__((tls_model("initial-exec"))) = 0;

// Move `index` of a split test node: true when its child fails the opposite test.  Marks
// the split point guessed when a guess on this thread decided something below the move.
bool split_move(SplitPoint& split, int index) {
    const Bitboards next = play_move(split.position, split.list[index]);
    const BusyMark busy(next);
    const uint64_t guessesBefore = guessesTaken;
    const bool proves = !child_test(next, -split.bound, split.empties - 1, !split.strict);
    if (guessesTaken != guessesBefore) split.guessed.store(true, std::memory_order_relaxed);
    return proves;
}

// A selective test's outcome, for the rest of its pass (selective_table.hpp): the score's
// bounds that it implies.
inline void store_selective(uint64_t P, uint64_t O, int c, bool strict, bool outcome) {
    const int threshold = strict ? c + 1 : c;  // the lowest score that holds
    if (outcome)
        selective_table_store(P, O, threshold, 64);
    else
        selective_table_store(P, O, -64, threshold - 1);
}

// The selective tests' guess (probcut) for a node: 1 when its shallow search says the test
// holds with the confidence asked, 0 when it says it fails, -1 when it is not sure.  The
// bound lies midway between the highest score that fails and the lowest that holds (scores
// are even); the shallow value v estimates the score as v + bias with the error's standard
// deviation sigma (selective_cuts.hpp), so the test holds with the confidence `t` asks when
// v + bias >= mid + t sigma.  The network's static value screens each side first: a shallow
// search runs only where it is already past the bound, as it mostly is when the search is.
int selective_guess(Bitboards position, int c, int n, bool strict, float t) {
    const ShallowSearch shallow = selectiveSearch.load(std::memory_order_relaxed);
    if (shallow == nullptr) return -1;
    const int d = selective_depth(n);
    const int row = std::min(n, 60) - SELECTIVE_CUT_MIN_EMPTIES;
    const float sigma = SELECTIVE_SIGMA[row][d], bias = SELECTIVE_BIAS[row][d];
    const float mid = static_cast<float>(strict ? c + 1 : c - 1);
    const float high = mid + t * sigma - bias, low = mid - t * sigma - bias;
    if (selectiveRandomForTests.load(std::memory_order_relaxed))
        return static_cast<int>((position_hash(position.player, position.opponent) + static_cast<uint64_t>(c)) % 3) - 1;
    const float own = network_eval(position.player, position.opponent);
    if (own >= high && shallow(position, high - SELECTIVE_NULL_WINDOW, high, d) >= high) return 1;
    if (own <= low && shallow(position, low, low + SELECTIVE_NULL_WINDOW, d) <= low) return 0;
    return -1;
}

// test_ge (strict = false) and test_gt (strict = true): the two differ in the
// comparison, the table's test kind, the children's test and the ordering.
bool test_node(Bitboards position, int c, int n, bool strict) {
    if (const int decided = outside_scores(c, strict); decided >= 0) return decided != 0;
    enter_node();
    check_split_cut();
    const uint64_t P = position.player, O = position.opponent;
    const auto holds = [strict, c](int score) { return strict ? score > c : score >= c; };
    if (c >= stability_threshold(n) && !holds(stability_bound(P, O))) return false;
    uint8_t list[64];
    int k = 0;
    if (n >= TABLE_MIN_EMPTIES) {
        int value = NO_SCORE_INT;
        k = strict ? probe_test_gt(P, O, c, value, list) : probe_test_ge(P, O, c, value, list);
        if (value != NO_SCORE_INT) return holds(value);
    }
    const float confidence = selectiveConfidence.load(std::memory_order_relaxed);
    if (confidence > 0.0f && n >= SELECTIVE_CUT_MIN_EMPTIES &&
        n < selectiveBelowEmpties.load(std::memory_order_relaxed)) {
        // What the pass stored is a guess as well.
        int low, high;
        selective_table_probe(P, O, low, high);
        int guess = holds(low) ? 1 : !holds(high) ? 0 : -1;
        if (guess < 0) {
            guess = selective_guess(position, c, n, strict, confidence);
            if (guess >= 0) store_selective(P, O, c, strict, guess != 0);
        }
        if (guess >= 0) {
            ++guessesTaken;
            return guess != 0;
        }
    }
    const uint64_t guessesBefore = guessesTaken;
    uint64_t moves = 0;
    if (k == 0) {
        moves = legal_moves(P, O);
        if (moves == 0) {
            if (legal_moves(O, P) != 0) return !test_node(pass_move(position), -c, n, !strict);
            return holds(final_score(P, O));
        }
    }
    if (const LibraryEntry* entry = library_entry(position, n, static_cast<float>(c), 64.0f + 1.0f))
        return holds(entry->score);
    const int child = n - 1;
    // Enhanced transposition cutoff: a child whose stored result already fails the
    // opposite test proves this node without a search, as does a child whose opponent's
    // stable discs (ours after the move) bound its score below that test.  It runs before
    // the ordering, so that a node it proves never evaluates its children; such a node
    // stores no move list unless it had one.
    if (n >= ETC_MIN_EMPTIES) {
        uint8_t unused[64];
        uint8_t squares[64];
        Bitboards children[64];
        int count = k;
        if (k > 0) {
            for (int i = 0; i < k; ++i) squares[i] = list[i];
        } else {
            for (uint64_t m = moves; m != 0; m &= m - 1) squares[count++] = static_cast<uint8_t>(std::countr_zero(m));
        }
        for (int i = 0; i < count; ++i) {
            children[i] = play_move(position, squares[i]);
            table_prefetch(children[i].player, children[i].opponent);
        }
        const bool childStability = -c >= stability_threshold(child);
        for (int i = 0; i < count; ++i) {
            const Bitboards next = children[i];
            int value = NO_SCORE_INT;
            if (strict)
                probe_test_ge(next.player, next.opponent, -c, value, unused);
            else
                probe_test_gt(next.player, next.opponent, -c, value, unused);
            if (value == NO_SCORE_INT && childStability) value = stability_bound(next.player, next.opponent);
            if (value != NO_SCORE_INT && !(strict ? value >= -c : value > -c)) {
                if (k > 0) move_to_front(list, i);
                store_test(P, O, c, strict, true, k, list);
                return true;
            }
        }
    }
    if (k == 0) k = order_endgame(position, moves, list, n);
    if (n < ETC_MIN_EMPTIES && child >= TABLE_MIN_EMPTIES) {
        // The children's own probes then find their buckets at hand (see ETC_MIN_EMPTIES).
        for (int i = 0; i < k; ++i) {
            const Bitboards next = play_move(position, list[i]);
            table_prefetch(next.player, next.opponent);
        }
    }

    // A child failing the opposite test proves this one.
    bool result = !child_test(play_move(position, list[0]), -c, child, !strict);
    // Young brothers wait: once the first move has not proved the node, the others probably
    // all need a search, and idle threads may take them.  A thread may also fall idle while
    // the later moves are searched one by one: the two or more moves still left are then
    // split here, where the work is largest, rather than at a smaller node further down.
    // Only while no move has been put off: a split point hands out the moves from one index on.
    const bool mayShare = n >= SPLIT_MIN_EMPTIES && k >= 2;
    const auto share_from = [&](int first) {
        SplitPoint split;
        split.position = position;
        split.bound = c;
        split.empties = n;
        split.strict = strict;
        split.list = list;
        split.count = k;
        split.search = &split_move;
        if (const int proving = split_search(split, first); proving > 0) {
            move_to_front(list, proving);
            result = true;
        }
        // The moves helpers took were searched on their threads, whose guesses this thread's
        // count never sees: the split point tells whether any was taken below it, and then
        // this node and every node above it on this thread count as guessed, so that none of
        // them stores its outcome as exact.  Read once every helper has left (split_search).
        if (split.guessed.load(std::memory_order_relaxed)) ++guessesTaken;
    };
    if (!result) {
        bool anyDeferred = false;
        for (int i = 1; i < k && !result; ++i) {
            if (mayShare && !anyDeferred && (i == 1 || k - i >= 2) && split_wanted()) {
                share_from(i);
                break;
            }
            const Bitboards next = play_move(position, list[i]);
            bool r;
            if (child >= BUSY_MIN_EMPTIES) {
                if (busy_test(next.player, next.opponent)) {
                    anyDeferred = true;
                    continue;
                }
                const BusyMark busy(next);
                r = child_test(next, -c, child, !strict);
            } else {
                r = child_test(next, -c, child, !strict);
            }
            if (!r) {
                move_to_front(list, i);
                result = true;
            }
        }
        // Every later move again, deferred or not: the ones searched in the
        // first pass answer from the table.
        if (!result && anyDeferred && k >= 2) {
            for (int i = 1; i < k; ++i) {
                if (!child_test(play_move(position, list[i]), -c, child, !strict)) {
                    move_to_front(list, i);
                    result = true;
                    break;
                }
            }
        }
    }
    if (n >= TABLE_MIN_EMPTIES) {
        // An outcome stands only when no guess, on this thread or at a split on another,
        // reached it: the whole subtree was then searched exactly.
        if (confidence > 0.0f && guessesTaken != guessesBefore) {
            store_moves(P, O, k, list);
            store_selective(P, O, c, strict, result);
        } else {
            store_test(P, O, c, strict, result, k, list);
        }
    }
    return result;
}

}  // namespace

int solve_exact(Bitboards position, int alpha, int beta, int n) {
    // A window wholly above or below the scores fails at once (see outside_scores).
    if (alpha >= 64) return 64;
    if (beta <= -64) return -64;
    enter_node();
    check_split_cut();
    const uint64_t P = position.player, O = position.opponent;
    if (alpha >= stability_threshold(n)) {
        if (const int bound = stability_bound(P, O); bound <= alpha) return bound;
    }
    const int alpha0 = alpha;
    uint8_t list[64];
    int k = 0;
    if (n >= TABLE_MIN_EMPTIES) {
        k = probe_int(P, O, alpha, beta, list);
        if (alpha >= beta) return alpha;
    }
    uint64_t moves = 0;
    if (k == 0) {
        moves = legal_moves(P, O);
        if (moves == 0) {
            if (legal_moves(O, P) != 0) return -solve_exact(pass_move(position), -beta, -alpha, n);
            return final_score(P, O);
        }
    }
    if (const LibraryEntry* entry =
            library_entry(position, n, static_cast<float>(alpha), static_cast<float>(beta)))
        return entry->score;
    if (k == 0) k = order_endgame(position, moves, list, n);

    const int child = n - 1;
    int best = child_exact(play_move(position, list[0]), alpha, beta, child);
    alpha = std::max(alpha, best);
    // A move the null-window test set aside scores at most the alpha it was
    // tested against, not at most best: when every searched move fails low,
    // that alpha is the only true upper bound the node can return and store.
    int setAsideBound = NO_SCORE_INT;
    if (best < beta) {
        uint64_t deferred = 0;
        // Scores the later move at buffer index i: a null-window test first, a
        // window search only when the move may raise alpha.
        const auto later = [&](int i, bool mark) {
            const Bitboards next = play_move(position, list[i]);
            if (child <= SMALL_MAX_EMPTIES) return child_exact(next, alpha, beta, child);
            bool cannotImprove;
            if (mark) {
                const BusyMark busy(next);
                cannotImprove = test_ge(next, -alpha, child);
            } else {
                cannotImprove = test_ge(next, -alpha, child);
            }
            if (!cannotImprove) return -solve_exact(next, -beta, -alpha, child);
            setAsideBound = alpha;
            return NO_SCORE_INT;
        };
        const auto take = [&](int i, int s) {
            alpha = std::max(alpha, s);
            if (s > best) {
                best = s;
                move_to_front(list, i);
            }
            return s >= beta;
        };
        for (int i = 1; i < k; ++i) {
            const int move = list[i];
            if (child >= BUSY_MIN_EMPTIES) {
                const Bitboards next = play_move(position, move);
                if (busy_test(next.player, next.opponent)) {
                    deferred |= square_bit(move);
                    continue;
                }
            }
            if (take(i, later(i, child >= BUSY_MIN_EMPTIES))) {
                deferred = 0;
                break;
            }
        }
        if (deferred != 0 && alpha < beta && k >= 2) {
            for (int i = 1; i < k; ++i) {
                if ((deferred & square_bit(list[i])) == 0) continue;
                deferred &= ~square_bit(list[i]);
                if (take(i, later(i, false))) break;
            }
        }
    }
    best = std::max(best, setAsideBound);
    if (n >= TABLE_MIN_EMPTIES) store_int(P, O, best, alpha0, beta, k, list);
    return best;
}

// A third of the empty squares, less two: deeper searches judge better but cost more than
// their better guesses save, shallower ones guess too wide.
int selective_depth(int n) { return std::clamp(n / 3 - 2, 0, SELECTIVE_CUT_MAX_DEPTH); }

bool test_ge(Bitboards position, int c, int n) { return test_node(position, c, n, false); }

bool test_gt(Bitboards position, int c, int n) { return test_node(position, c, n, true); }

}  // namespace brakka
