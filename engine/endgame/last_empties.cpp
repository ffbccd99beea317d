// The last-empties solvers.
//
// Below ten empty squares a node costs little more than its flips, so everything that
// is not a flip is taken out of the loop:
//
//  * The recursion knows its depth.  The exact solver and the many-empty tests are
//    templates over the number of empty squares N, so that no node counts its empties
//    and the step to the unrolled three- and two-empty forms is resolved at compile
//    time; counts outside the templated range go through a plain runtime recursion.
//  * The shared list is never written.  A node receives the `live` mask by value and
//    hands each child the mask with the played entry cleared, which is the
//    clear-search-restore discipline of a shared list without the stores and reloads
//    through memory that an opaque flip call would force.  The squares themselves are
//    read through a pointer to the caller's list.
//  * Moves are found by scanning the live bits in list order; a square without an
//    adjacent opponent disc is skipped before its flips are computed.
//  * The tests compute no more than their answer needs: every node skips the flips of
//    a square without an adjacent disc of the side to play, a node stops at the first
//    move that proves it, a three-empty node hands each child its two squares, and a
//    one-empty test that fails even when nobody plays the square is answered without
//    the opponent's flip count (the opponent's flips could only lower the score).
//  * The exact solver at three and two empty squares is straight-line code over the
//    squares in list order; a one-empty position is scored from `last_flip_count`,
//    one table lookup per line, without forming the child.
//
// The exact solver plays in list order and keeps the same fail-soft bookkeeping at
// every depth (best starts below every score, a child reaching beta ends the node),
// so its result, bounds included, is that of the plain list-order alpha-beta.  The
// tests return booleans, so their order only changes how fast they answer, and they
// choose it by size: from seven empty squares fewest replies first (below that the count
// of every child's replies costs more than it saves; the odd quadrants first cost more
// time than they saved nodes), below that list order, and the unrolled forms by square
// number: three squares as lowest, highest, middle; two as lowest, highest.
//
// A node whose player cannot move passes with the same list and the negated window
// (or, for a test, the complementary test at -c); when neither side can move the game
// is over and `final_score` gives the empty squares to the winner.
#include "engine/endgame/last_empties.hpp"

#include <bit>
#include <utility>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/board/stability.hpp"
#include "engine/search/control.hpp"

namespace brakka {

namespace {

// Below every score: the best value of a node that has not searched a move yet.
constexpr int NO_BEST = -4096;

// The solvers are unrolled by template up to these counts; beyond them (never
// reached from the searches) a runtime recursion takes over.
constexpr int MAX_UNROLLED_SOLVE = 14;
constexpr int MAX_UNROLLED_TEST = 9;
// The unrolled tests from this many empty squares on order their moves fastest first.
constexpr int FASTEST_FIRST_MIN = 7;

inline int lowest_bit(uint64_t mask) { return std::countr_zero(mask); }
inline int highest_bit(uint64_t mask) { return 63 - std::countl_zero(mask); }
inline uint64_t without_lowest(uint64_t mask) { return mask & (mask - 1); }

// Exact score when s is the only empty square, p the player's discs (p + o = 63):
// the player plays s if it can, else the opponent does, else s goes to the side with
// more discs.  last_flip_count is twice the flips, so the full board differs by
// 2p + 2 + n - 64 when the player plays and by 2p - n - 64 when the opponent does.
inline int last_score(uint64_t player, uint64_t opponent, int s) {
    count_node();
    const int p2 = 2 * std::popcount(player);
    if (NEIGHBOURS[s] & opponent) {
        const int n = last_flip_count(s, player);
        if (n != 0) return p2 + n - 62;
    }
    if (NEIGHBOURS[s] & player) {
        const int n = last_flip_count(s, opponent);
        if (n != 0) return p2 - n - 64;
    }
    return p2 >= 64 ? p2 - 62 : p2 - 64;
}

template <bool Strict>
inline bool passes_test(int score, int c) {
    return Strict ? score > c : score >= c;
}

// Calls visit(entry, square, flips) for the player's legal moves among the live entries, in
// list order, until a call returns true; returns whether one did.  A square without an
// adjacent opponent disc is skipped before its flips are computed.
template <class Visit>
[[gnu::always_inline]] inline bool each_list_move(uint64_t player, uint64_t opponent, const uint8_t* squares,
                                                  uint64_t live, Visit&& visit) {
    for (uint64_t rest = live; rest; rest = without_lowest(rest)) {
        const int i = lowest_bit(rest);
        const int s = squares[i];
        if (!(NEIGHBOURS[s] & opponent)) continue;
        const uint64_t f = flips_at(s, player, opponent);
        if (f && visit(i, s, f)) return true;
    }
    return false;
}

// The same over `moves`, the player's legal moves, for a caller that has them: only those
// squares are tried, which spares the flips of the squares that are no move.
template <class Visit>
[[gnu::always_inline]] inline bool each_known_move(uint64_t player, uint64_t opponent, const uint8_t* squares,
                                                   uint64_t live, uint64_t moves, Visit&& visit) {
    for (uint64_t rest = live; rest; rest = without_lowest(rest)) {
        const int i = lowest_bit(rest);
        const int s = squares[i];
        if (!(moves & square_bit(s))) continue;
        if (visit(i, s, flips_at(s, player, opponent))) return true;
    }
    return false;
}

// ----------------------------------------------------------------- exact solver

// Two empty squares x and y, in list order.
int solve2(uint64_t player, uint64_t opponent, int alpha, int beta, int x, int y) {
    count_node();
    int best = NO_BEST;
    if (NEIGHBOURS[x] & opponent) {
        const uint64_t f = flips_at(x, player, opponent);
        if (f) {
            best = -last_score(opponent ^ f, player | f | square_bit(x), y);
            if (best >= beta) return best;
        }
    }
    if (NEIGHBOURS[y] & opponent) {
        const uint64_t f = flips_at(y, player, opponent);
        if (f) {
            const int v = -last_score(opponent ^ f, player | f | square_bit(y), x);
            return v > best ? v : best;
        }
    }
    if (best != NO_BEST) return best;
    if (((NEIGHBOURS[x] & player) && flips_at(x, opponent, player)) ||
        ((NEIGHBOURS[y] & player) && flips_at(y, opponent, player))) {
        return -solve2(opponent, player, -beta, -alpha, x, y);
    }
    return final_score(player, opponent);
}

// Three empty squares: the live entries of the list, taken in list order.
int solve3(uint64_t player, uint64_t opponent, int alpha, int beta, const uint8_t* squares, uint64_t live) {
    count_node();
    const uint64_t rest = without_lowest(live);
    const int x = squares[lowest_bit(live)];
    const int y = squares[lowest_bit(rest)];
    const int z = squares[lowest_bit(without_lowest(rest))];

    int best = NO_BEST;
    // Plays s with a and b left, in list order; true when the node is cut.
    const auto play = [&](int s, int a, int b) {
        if (!(NEIGHBOURS[s] & opponent)) return false;
        const uint64_t f = flips_at(s, player, opponent);
        if (!f) return false;
        const int v = -solve2(opponent ^ f, player | f | square_bit(s), -beta, -alpha, a, b);
        if (v > best) {
            best = v;
            if (v >= beta) return true;
            if (v > alpha) alpha = v;
        }
        return false;
    };
    if (play(x, y, z) || play(y, x, z) || play(z, x, y)) return best;
    if (best != NO_BEST) return best;
    if (legal_moves(opponent, player)) return -solve3(opponent, player, -beta, -alpha, squares, live);
    return final_score(player, opponent);
}

int solve_any(uint64_t player, uint64_t opponent, int alpha, int beta, const uint8_t* squares, uint64_t live,
              int n);

// N >= 4 live entries.
template <int N>
int solve_n(uint64_t player, uint64_t opponent, int alpha, int beta, const uint8_t* squares, uint64_t live) {
    count_node();
    int best = NO_BEST;
    for (uint64_t rest = live; rest; rest = without_lowest(rest)) {
        const int i = lowest_bit(rest);
        const int s = squares[i];
        if (!(NEIGHBOURS[s] & opponent)) continue;
        const uint64_t f = flips_at(s, player, opponent);
        if (!f) continue;
        const uint64_t child_live = live ^ square_bit(i);
        const uint64_t child_player = opponent ^ f, child_opponent = player | f | square_bit(s);
        int v;
        if constexpr (N == 4) {
            v = -solve3(child_player, child_opponent, -beta, -alpha, squares, child_live);
        } else {
            v = -solve_n<N - 1>(child_player, child_opponent, -beta, -alpha, squares, child_live);
        }
        if (v > best) {
            best = v;
            if (v >= beta) return best;
            if (v > alpha) alpha = v;
        }
    }
    if (best != NO_BEST) return best;
    if (legal_moves(opponent, player)) return -solve_n<N>(opponent, player, -beta, -alpha, squares, live);
    return final_score(player, opponent);
}

template <int... N>
int solve_unrolled(uint64_t player, uint64_t opponent, int alpha, int beta, const uint8_t* squares,
                   uint64_t live, int n, std::integer_sequence<int, N...>) {
    using Solver = int (*)(uint64_t, uint64_t, int, int, const uint8_t*, uint64_t);
    static constexpr Solver SOLVERS[] = {&solve_n<N + 4>...};
    return SOLVERS[n - 4](player, opponent, alpha, beta, squares, live);
}

// Any number n of live entries.
int solve_count(uint64_t player, uint64_t opponent, int alpha, int beta, const uint8_t* squares, uint64_t live,
                int n) {
    switch (n) {
        case 0:
            return final_score(player, opponent);
        case 1:
            return last_score(player, opponent, squares[lowest_bit(live)]);
        case 2:
            return solve2(player, opponent, alpha, beta, squares[lowest_bit(live)],
                          squares[lowest_bit(without_lowest(live))]);
        case 3:
            return solve3(player, opponent, alpha, beta, squares, live);
        default:
            if (n <= MAX_UNROLLED_SOLVE) {
                return solve_unrolled(player, opponent, alpha, beta, squares, live, n,
                                      std::make_integer_sequence<int, MAX_UNROLLED_SOLVE - 3>{});
            }
            return solve_any(player, opponent, alpha, beta, squares, live, n);
    }
}

// More live entries than the templates cover: the same node, depth at run time.
int solve_any(uint64_t player, uint64_t opponent, int alpha, int beta, const uint8_t* squares, uint64_t live,
              int n) {
    count_node();
    int best = NO_BEST;
    for (uint64_t rest = live; rest; rest = without_lowest(rest)) {
        const int i = lowest_bit(rest);
        const int s = squares[i];
        if (!(NEIGHBOURS[s] & opponent)) continue;
        const uint64_t f = flips_at(s, player, opponent);
        if (!f) continue;
        const int v = -solve_count(opponent ^ f, player | f | square_bit(s), -beta, -alpha, squares,
                                   live ^ square_bit(i), n - 1);
        if (v > best) {
            best = v;
            if (v >= beta) return best;
            if (v > alpha) alpha = v;
        }
    }
    if (best != NO_BEST) return best;
    if (legal_moves(opponent, player)) return -solve_any(opponent, player, -beta, -alpha, squares, live, n);
    return final_score(player, opponent);
}

// ----------------------------------------------------------------- null-window tests
//
// Strict = true asks "score > c", false "score >= c".  A move whose child fails the
// complementary test at -c proves the node's test; a forced pass turns it into the
// complementary test of the opponent at -c.

// The last square's test needs the exact score only near c: when the player cannot
// play s, every outcome is at most the score of nobody playing (the opponent's flips
// only lower it), so a test that fails there fails without the opponent's count.
template <bool Strict>
[[gnu::always_inline]] inline bool test1(uint64_t player, uint64_t opponent, int c, int s) {
    const int p2 = 2 * std::popcount(player);
    if (NEIGHBOURS[s] & opponent) {
        const int n = last_flip_count(s, player);
        if (n != 0) return passes_test<Strict>(p2 + n - 62, c);
    }
    if (!passes_test<Strict>(p2 >= 64 ? p2 - 62 : p2 - 64, c)) return false;
    if (NEIGHBOURS[s] & player) {
        const int n = last_flip_count(s, opponent);
        if (n != 0) return passes_test<Strict>(p2 - n - 64, c);
    }
    return true;
}

// Exactly two empty squares a < b, tried a first.  A square without an adjacent disc
// of the side to play cannot flip, so its flips are not computed.
template <bool Strict>
bool test2(uint64_t player, uint64_t opponent, int c, int a, int b) {
    count_node();
    bool moved = false;
    if (NEIGHBOURS[a] & opponent) {
        const uint64_t f = flips_at(a, player, opponent);
        if (f) {
            if (!test1<!Strict>(opponent ^ f, player | f | square_bit(a), -c, b)) return true;
            moved = true;
        }
    }
    if (NEIGHBOURS[b] & opponent) {
        const uint64_t f = flips_at(b, player, opponent);
        if (f) return !test1<!Strict>(opponent ^ f, player | f | square_bit(b), -c, a);
    }
    if (moved) return false;

    // The player passes; every forced reply of the opponent must keep the test.
    bool replied = false;
    if (NEIGHBOURS[a] & player) {
        const uint64_t g = flips_at(a, opponent, player);
        if (g) {
            if (!test1<Strict>(player ^ g, opponent | g | square_bit(a), c, b)) return false;
            replied = true;
        }
    }
    if (NEIGHBOURS[b] & player) {
        const uint64_t g = flips_at(b, opponent, player);
        if (g) return test1<Strict>(player ^ g, opponent | g | square_bit(b), c, a);
    }
    return replied || passes_test<Strict>(final_score(player, opponent), c);
}

template <bool Strict>
bool test2(uint64_t player, uint64_t opponent, int c) {
    const uint64_t empties = ~(player | opponent);
    return test2<Strict>(player, opponent, c, lowest_bit(empties), highest_bit(empties));
}

// Exactly three empty squares, tried lowest, highest, middle; each child gets its two
// squares in increasing order.
template <bool Strict>
bool test3(uint64_t player, uint64_t opponent, int c) {
    count_node();
    const uint64_t empties = ~(player | opponent);
    const int low = lowest_bit(empties), high = highest_bit(empties), middle = lowest_bit(without_lowest(empties));
    const int squares[3][3] = {{low, middle, high}, {high, low, middle}, {middle, low, high}};
    bool moved = false;
    for (const auto& [s, a, b] : squares) {
        if (!(NEIGHBOURS[s] & opponent)) continue;
        const uint64_t f = flips_at(s, player, opponent);
        if (!f) continue;
        moved = true;
        if (!test2<!Strict>(opponent ^ f, player | f | square_bit(s), -c, a, b)) return true;
    }
    if (moved) return false;

    bool replied = false;
    for (const auto& [s, a, b] : squares) {
        if (!(NEIGHBOURS[s] & player)) continue;
        const uint64_t g = flips_at(s, opponent, player);
        if (!g) continue;
        replied = true;
        if (!test2<Strict>(player ^ g, opponent | g | square_bit(s), c, a, b)) return false;
    }
    return replied || passes_test<Strict>(final_score(player, opponent), c);
}

template <bool Strict>
bool test_count(uint64_t player, uint64_t opponent, int c, const uint8_t* squares, uint64_t live, int n);

// The `moves` of test_n when the caller does not know the player's legal moves.
constexpr uint64_t MOVES_UNKNOWN = ~uint64_t{0};

// N >= 4 live entries; `moves` are the player's legal moves, or MOVES_UNKNOWN.  A node that
// orders its moves by their replies has the legal moves of each child, and hands them on.
template <int N, bool Strict>
bool test_n(uint64_t player, uint64_t opponent, int c, const uint8_t* squares, uint64_t live,
            uint64_t moves = MOVES_UNKNOWN) {
    count_node();
    if (c >= stability_threshold(N) && !passes_test<Strict>(stability_bound(player, opponent), c)) return false;
    // A child's test, true when the child fails it and so proves this node.
    const auto proves = [&](int i, int s, uint64_t f, uint64_t replies) {
        const uint64_t child_player = opponent ^ f, child_opponent = player | f | square_bit(s);
        if constexpr (N == 4) {
            return !test3<!Strict>(child_player, child_opponent, -c);
        } else {
            return !test_n<N - 1, !Strict>(child_player, child_opponent, -c, squares, live ^ square_bit(i), replies);
        }
    };
    // Calls visit for the player's moves in list order, through the legal moves when known.
    const auto each_move = [&](auto&& visit) {
        if (moves != MOVES_UNKNOWN) return each_known_move(player, opponent, squares, live, moves, visit);
        return each_list_move(player, opponent, squares, live, visit);
    };
    bool moved = false;
    if constexpr (N >= FASTEST_FIRST_MIN) {
        // Fewest replies first: the subtrees are already large enough for the count of every
        // child's replies to pay.
        int order[MAX_UNROLLED_TEST];
        int key[MAX_UNROLLED_TEST];
        uint64_t flips[MAX_UNROLLED_TEST];
        uint64_t childMoves[MAX_UNROLLED_TEST];
        int k = 0;
        each_move([&](int i, int s, uint64_t f) {
            const uint64_t replies = legal_moves(opponent ^ f, player | f | square_bit(s));
            const int weight = weighted_replies(replies);
            int j = k++;
            for (; j > 0 && key[j - 1] > weight; --j) {
                order[j] = order[j - 1];
                key[j] = key[j - 1];
                flips[j] = flips[j - 1];
                childMoves[j] = childMoves[j - 1];
            }
            order[j] = i;
            key[j] = weight;
            flips[j] = f;
            childMoves[j] = replies;
            return false;
        });
        for (int j = 0; j < k; ++j)
            if (proves(order[j], squares[order[j]], flips[j], childMoves[j])) return true;
        moved = k != 0;
    } else {
        if (each_move([&](int i, int s, uint64_t f) {
                moved = true;
                return proves(i, s, f, MOVES_UNKNOWN);
            }))
            return true;
    }
    if (moved) return false;
    if (legal_moves(opponent, player)) return !test_n<N, !Strict>(opponent, player, -c, squares, live);
    return passes_test<Strict>(final_score(player, opponent), c);
}

// More live entries than the templates cover: the same node, depth at run time.
template <bool Strict>
bool test_any(uint64_t player, uint64_t opponent, int c, const uint8_t* squares, uint64_t live, int n) {
    count_node();
    bool moved = false;
    for (uint64_t rest = live; rest; rest = without_lowest(rest)) {
        const int i = lowest_bit(rest);
        const int s = squares[i];
        if (!(NEIGHBOURS[s] & opponent)) continue;
        const uint64_t f = flips_at(s, player, opponent);
        if (!f) continue;
        moved = true;
        if (!test_count<!Strict>(opponent ^ f, player | f | square_bit(s), -c, squares, live ^ square_bit(i),
                                 n - 1)) {
            return true;
        }
    }
    if (moved) return false;
    if (legal_moves(opponent, player)) return !test_any<!Strict>(opponent, player, -c, squares, live, n);
    return passes_test<Strict>(final_score(player, opponent), c);
}

template <bool Strict, int... N>
bool test_unrolled(uint64_t player, uint64_t opponent, int c, const uint8_t* squares, uint64_t live, int n,
                   std::integer_sequence<int, N...>) {
    using Test = bool (*)(uint64_t, uint64_t, int, const uint8_t*, uint64_t, uint64_t);
    static constexpr Test TESTS[] = {&test_n<N + 4, Strict>...};
    return TESTS[n - 4](player, opponent, c, squares, live, MOVES_UNKNOWN);
}

// Any number n of live entries; below four the unrolled tests need no list.
template <bool Strict>
bool test_count(uint64_t player, uint64_t opponent, int c, const uint8_t* squares, uint64_t live, int n) {
    switch (n) {
        case 0:
            return passes_test<Strict>(final_score(player, opponent), c);
        case 1:
            return test1<Strict>(player, opponent, c, squares[lowest_bit(live)]);
        case 2:
            return test2<Strict>(player, opponent, c);
        case 3:
            return test3<Strict>(player, opponent, c);
        default:
            if (n <= MAX_UNROLLED_TEST) {
                return test_unrolled<Strict>(player, opponent, c, squares, live, n,
                                             std::make_integer_sequence<int, MAX_UNROLLED_TEST - 3>{});
            }
            return test_any<Strict>(player, opponent, c, squares, live, n);
    }
}

// A test handed a bare position: it is answered by the test fitting its real number
// of empty squares, which lists them itself when there are more than three.
template <bool Strict>
bool test_unlisted(uint64_t player, uint64_t opponent, int c) {
    const uint64_t empties = ~(player | opponent);
    switch (const int n = std::popcount(empties)) {
        case 0:
            return passes_test<Strict>(final_score(player, opponent), c);
        case 1:
            return test1<Strict>(player, opponent, c, lowest_bit(empties));
        case 2:
            return test2<Strict>(player, opponent, c);
        case 3:
            return test3<Strict>(player, opponent, c);
        default: {
            EmptiesList list;
            build_empties_list(Bitboards{player, opponent}, list);
            return test_count<Strict>(player, opponent, c, list.squares.data(), list.live, n);
        }
    }
}

}  // namespace

// ----------------------------------------------------------------- public entry points

int build_empties_list(Bitboards position, EmptiesList& list) {
    const uint64_t empties = ~(position.player | position.opponent);
    int priority[64];
    int count = 0;
    for (uint64_t rest = empties; rest; rest = without_lowest(rest)) {
        const int s = lowest_bit(rest);
        const int value = SQUARE_VALUE[s] - 4 * std::popcount(NEIGHBOURS[s] & empties);
        // Squares arrive in increasing order, so passing the equal priorities puts the
        // higher square first among equals.
        int j = count;
        for (; j > 0 && priority[j - 1] <= value; --j) {
            list.squares[j] = list.squares[j - 1];
            priority[j] = priority[j - 1];
        }
        list.squares[j] = static_cast<uint8_t>(s);
        priority[j] = value;
        ++count;
    }
    list.live = count == 64 ? ~uint64_t{0} : square_bit(count) - 1;
    return count;
}

Bitboards next_list_move(Bitboards position, const EmptiesList& list, int& cursor) {
    const uint64_t from = cursor <= 0 ? ~uint64_t{0} : cursor < 64 ? ~uint64_t{0} << cursor : 0;
    for (uint64_t rest = list.live & from; rest; rest = without_lowest(rest)) {
        const int i = lowest_bit(rest);
        const int s = list.squares[i];
        if (!(NEIGHBOURS[s] & position.opponent)) continue;
        const uint64_t f = flips_at(s, position.player, position.opponent);
        if (!f) continue;
        cursor = i;
        return play_flips(position, s, f);
    }
    cursor = NO_MOVE;
    return position;
}

int solve_small(Bitboards position, int alpha, int beta, const EmptiesList& list) {
    return solve_count(position.player, position.opponent, alpha, beta, list.squares.data(), list.live,
                       std::popcount(list.live));
}

int solve_last(Bitboards position) {
    const uint64_t empties = ~(position.player | position.opponent);
    if (empties != 0 && without_lowest(empties) == 0) {
        return last_score(position.player, position.opponent, lowest_bit(empties));
    }
    if (empties == 0) return final_score(position.player, position.opponent);
    EmptiesList list;
    build_empties_list(position, list);
    // Every score lies strictly inside (-65, 65), so the window search is exact.
    return solve_small(position, -65, 65, list);
}

bool test_small_ge(Bitboards position, int c, const EmptiesList& list) {
    return test_count<false>(position.player, position.opponent, c, list.squares.data(), list.live,
                             std::popcount(list.live));
}

bool test_small_gt(Bitboards position, int c, const EmptiesList& list) {
    return test_count<true>(position.player, position.opponent, c, list.squares.data(), list.live,
                            std::popcount(list.live));
}

bool test3_ge(Bitboards position, int c) {
    return test_unlisted<false>(position.player, position.opponent, c);
}

bool test3_gt(Bitboards position, int c) {
    return test_unlisted<true>(position.player, position.opponent, c);
}

bool test2_ge(Bitboards position, int c) {
    return test_unlisted<false>(position.player, position.opponent, c);
}

bool test2_gt(Bitboards position, int c) {
    return test_unlisted<true>(position.player, position.opponent, c);
}

bool test1_ge(uint64_t player, uint64_t opponent, int c, int square) {
    if (~(player | opponent) == square_bit(square)) return test1<false>(player, opponent, c, square);
    return test_unlisted<false>(player, opponent, c);
}

bool test1_gt(uint64_t player, uint64_t opponent, int c, int square) {
    if (~(player | opponent) == square_bit(square)) return test1<true>(player, opponent, c, square);
    return test_unlisted<true>(player, opponent, c);
}

}  // namespace brakka
