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
#include "engine/search/root_records.hpp"

namespace brakka {

// While above 0, the tests are selective (probcut), a guess that costs a fraction of the
// proof: a test node with SELECTIVE_CUT_MIN_EMPTIES (selective_cuts.hpp) or more empty squares
// whose shallow search (selectiveSearch, at selective_depth of its empty squares) lies beyond
// the tested bound by this many standard deviations of that search's error takes that side
// without a search of its own.  A selective test stores no outcome that a guess may have
// decided, only its move order, so nothing it guessed ever reaches an exact search; what it
// leaves is the order (and its answer, an estimate).  Its outcomes go to the selective table
// (selective_table.hpp), which only the same pass reads.  Changed only while no search runs.
inline std::atomic<float> selectiveConfidence{0.0f};
// ... and only below this many empty squares: the root sets it to its child's count, which
// its tests search rather than judge.
inline std::atomic<int> selectiveBelowEmpties{65};
// The shallow search the guesses come from (RootSearch::shallow); none: no guesses.
inline std::atomic<ShallowSearch> selectiveSearch{nullptr};
// Tests only: every guess the selective tests may make is made, and drawn at random instead
// of searched, to show that no guess changes an exact result.
inline std::atomic<bool> selectiveRandomForTests{false};

// Depth of the shallow search that judges a node of n empty squares (n from
// SELECTIVE_CUT_MIN_EMPTIES on); at most SELECTIVE_CUT_MAX_DEPTH.
int selective_depth(int n);

// The integer form of NO_SCORE: a move shown not to beat alpha.
inline constexpr int NO_SCORE_INT = -4096;

// n is always the number of empty squares of the position.
int solve_exact(Bitboards position, int alpha, int beta, int n);
bool test_ge(Bitboards position, int c, int n);
bool test_gt(Bitboards position, int c, int n);

}  // namespace brakka
