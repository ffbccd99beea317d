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
// Every node may run on several threads at once: they share the transposition
// and busy tables (a thread defers a child that another is searching to a second
// pass) and, one thread at a time, the evaluation pool.  An abort surfaces as a
// thrown RESULTAT_ANALYSE from the next node entered; nothing is stored for the
// nodes it unwinds.
#pragma once

#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

// Width of the null window of a scout search, in discs.
inline constexpr float NULL_WINDOW = 0.007f;

float search_pvs(Bitboards position, float alpha, float beta, int depth);
float search_alphabeta(Bitboards position, float alpha, float beta, int depth);
float search_minimax(Bitboards position, int depth);
float search_frontier(Bitboards position, float alpha, float beta);

}  // namespace brakka
