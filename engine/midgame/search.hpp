// The recursive midgame searches: negamax over float scores in discs, from the
// view of the side to move, with network evaluations at the leaves.
//
//   search_pvs        principal-variation search: the first move with the full
//                     window, the others with a null-window scout and a
//                     re-search when the scout fails high;
//   search_alphabeta  fail-soft alpha-beta with the full window everywhere; the
//                     root tasks and BRAKKA_ALPHABETA run it;
//   search_minimax    full width without pruning, for the first root iteration;
//   search_frontier   depth 1: each move scores the mean of the node's own
//                     network value and the value after the move (the one-ply
//                     value of engine/search/network_ordering.hpp, with window
//                     and tables).
//
// Selective search (the front end's only): while midgameCutWidth is above 0, a node of depth
// D >= MIN_CUT_DEPTH first runs a null-window search of the shallow depth d(D) of
// engine/midgame/cut_table.hpp against beta + t sigma and alpha - t sigma (less the bias of the
// pair, sigma for its empties): the deep value being the shallow one plus the bias and a normal
// error of deviation sigma, a shallow value beyond such a bound puts the node's value on that
// side of its window with the confidence of t, and the node returns the bound it passed.  Before
// that, from depth 6 on, a child whose stored value already refutes the window ends the node
// (an enhanced transposition cut: cheaper than the shallow search it saves).  The public
// functions never set it.  A cut node stores nothing; the nodes above it store values
// that are selective like the whole analysis, in tables that no other analysis reads (each starts
// a new generation, tables.hpp), so a selective value never reaches a full-width analysis and the
// tables need no mark of selectivity.
//
// Every node may run on several threads at once: they share the transposition
// and busy tables (a thread defers a child that another is searching to a second
// pass) and, one thread at a time, the evaluation pool.  An abort surfaces as a
// thrown RESULTAT_ANALYSE from the next node entered; nothing is stored for the
// nodes it unwinds.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

// Width of the null window of a scout search, in discs.
inline constexpr float NULL_WINDOW = 0.007f;

// The width t of the cuts in deviations, 0: full width.  Changed only while no search runs.
inline std::atomic<float> midgameCutWidth{0.0f};

// The t whose cuts hold with `percent` confidence: the two-sided normal coverage, 68.3 at t = 1,
// 95.4 at t = 2.  `percent` is in (0, 100).
float cut_width_of_confidence(double percent);

// Sets midgameCutWidth for one analysis and clears it at the end, by return or exception.
class SelectiveScope {
public:
    explicit SelectiveScope(double percent) {
        midgameCutWidth.store(percent > 0.0 ? cut_width_of_confidence(percent) : 0.0f, std::memory_order_relaxed);
    }
    ~SelectiveScope() { midgameCutWidth.store(0.0f, std::memory_order_relaxed); }
    SelectiveScope(const SelectiveScope&) = delete;
    SelectiveScope& operator=(const SelectiveScope&) = delete;
};

float search_pvs(Bitboards position, float alpha, float beta, int depth);
float search_alphabeta(Bitboards position, float alpha, float beta, int depth);
float search_minimax(Bitboards position, int depth);
float search_frontier(Bitboards position, float alpha, float beta);

}  // namespace brakka
