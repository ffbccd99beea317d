// The endgame searches for nine or more empty squares: exact fail-soft
// alpha-beta (`solve_exact`) and the two null-window tests (`test_ge`: is the
// score at least c?, `test_gt`: is it above c?).  Scores are final disc
// differences for the side to move, even, in -64..64.
//
// `solve_exact` proves with `test_ge` that a later move cannot raise alpha
// before it spends a window search on it, so most moves cost a null-window test
// only.  Several threads may search the same subtree at once (the root's K
// tasks): they share the transposition and busy tables, each searches the
// first move of a node directly and puts off a later move whose child another
// thread has marked busy, then comes back to it in a second pass, by which time
// the other thread's result is usually in the table.
//
// Below nine empty squares the searches hand over to the table-free solvers of
// last_empties.hpp; every node with nine or more empty squares reads and
// writes the transposition table.  An abort (abortFlag) throws RESULTAT_ANALYSE
// from the next node entered; nothing is stored for the nodes it unwinds.
#pragma once

#include <atomic>

#include "engine/board/square.hpp"

namespace brakka {

// While above 0, the tests are selective, a guess that costs a fraction of the proof: a node
// with SELECTIVE_MIN_EMPTIES (solve.cpp) or more empty squares whose static value lies this
// many discs or more beyond its bound takes that side without a search.  A selective test
// stores no outcome, only its move order, so nothing it guessed ever reaches an exact search;
// what it leaves is the order (and its answer, an estimate).  Changed only while no search runs.
inline std::atomic<int> selectiveMargin{0};
// ... and only below this many empty squares: the root sets it to its child's count, whose
// estimate from the presearch is better than its static value.
inline std::atomic<int> selectiveBelowEmpties{65};

// The integer form of NO_SCORE: a move shown not to beat alpha.
inline constexpr int NO_SCORE_INT = -4096;

// n is always the number of empty squares of the position.
int solve_exact(Bitboards position, int alpha, int beta, int n);
bool test_ge(Bitboards position, int c, int n);
bool test_gt(Bitboards position, int c, int n);

}  // namespace brakka
