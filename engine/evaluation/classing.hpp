// Move classing: a cheap linear order of the legal moves.
//
// Each move is played and the child is described by 23 features from the view of the
// side that moves next (the opponent of the mover); the stage network of the child's
// ply turns them into x = sum over i of (classWeights[i] x g[i] + classOffsets[i]).
// The move leaving the opponent the lowest x comes first; equal x keep increasing
// square order.  The searches use the first 24 moves, BRAKKA_CLASSER all of them.
//
// The 23 classing features are the 21 evaluation features of network.hpp with two
// inserted after feature 12: 13 the edge score of the side to move, 14 that of the
// other side; features 13..20 of the evaluation follow as 15..22.
//
// Edge score of a colour:
//  1. Edge-stable discs on the four edges.  On one edge of 8 cells a disc of the colour
//     counts when the edge has no empty cell, or when it lies in the unbroken run of
//     discs of its colour that starts at an occupied corner of that edge.  A corner
//     counts 0.5 on each of its two edges, any other edge disc 1; so an edge whose two
//     corners are empty gives nothing.  This part is two tables of 6,561 values (own,
//     opponent) indexed by the edge's base-3 code, digit 2 for an own disc, 1 for an
//     opponent disc, cells in increasing square order (the rule reads the same from
//     either end).
//  2. Corner bonus: 1 for each corner where the colour holds the 2x2 block at the corner
//     and at least one of the two edge cells two steps from the corner.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/board/square.hpp"
#include "engine/evaluation/network.hpp"

namespace brakka {

namespace classing_detail {

inline constexpr int EDGE_CODE_COUNT = 6561;  // 3^8

constexpr uint64_t mask_of_names(std::string_view names) {
    uint64_t mask = 0;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i] >= 'A' && names[i] <= 'H' && names[i + 1] >= '1' && names[i + 1] <= '8') {
            mask |= square_bit(network_detail::square_of_name(names[i], names[i + 1]));
        }
    }
    return mask;
}

// The stable-disc part of the edge score of the colour with digit `colour` (2 own, 1 opponent).
constexpr float edge_stable_score(int code, int colour) {
    int cell[8] = {};
    for (int i = 0; i < 8; ++i, code /= 3) cell[i] = code % 3;
    bool full = true;
    for (int v : cell) full = full && v != 0;
    float score = 0.0f;
    for (int i = 0; i < 8; ++i) {
        if (cell[i] != colour) continue;
        bool fromLow = true, fromHigh = true;  // every cell between the corner and i is the colour's
        for (int j = 0; j <= i; ++j) fromLow = fromLow && cell[j] == colour;
        for (int j = i; j < 8; ++j) fromHigh = fromHigh && cell[j] == colour;
        if (full || fromLow || fromHigh) score += (i == 0 || i == 7) ? 0.5f : 1.0f;
    }
    return score;
}

struct CornerBonus {
    uint64_t block;   // the 2x2 block at the corner
    uint64_t either;  // the two edge cells two steps from the corner
};

}  // namespace classing_detail

// Base-3 weight of 8 edge bits (bit i -> 3^i): the edge code is 2 x own + opponent.
inline constexpr std::array<uint16_t, 256> EDGE_DIGIT_WEIGHTS = [] {
    std::array<uint16_t, 256> table{};
    for (int bits = 0; bits < 256; ++bits) {
        int weight = 0;
        for (int i = 0, power = 1; i < 8; ++i, power *= 3) weight += ((bits >> i) & 1) * power;
        table[bits] = static_cast<uint16_t>(weight);
    }
    return table;
}();

// The stable-disc part of the edge score per edge code, for the own colour and the opponent's.
inline constexpr std::array<float, classing_detail::EDGE_CODE_COUNT> EDGE_SCORE_OWN = [] {
    std::array<float, classing_detail::EDGE_CODE_COUNT> table{};
    for (int code = 0; code < classing_detail::EDGE_CODE_COUNT; ++code) table[code] = classing_detail::edge_stable_score(code, 2);
    return table;
}();
inline constexpr std::array<float, classing_detail::EDGE_CODE_COUNT> EDGE_SCORE_OPPONENT = [] {
    std::array<float, classing_detail::EDGE_CODE_COUNT> table{};
    for (int code = 0; code < classing_detail::EDGE_CODE_COUNT; ++code) table[code] = classing_detail::edge_stable_score(code, 1);
    return table;
}();

// The corner bonus squares of A1, H1, H8 and A8.
inline constexpr std::array<classing_detail::CornerBonus, 4> CORNER_BONUSES = {{
    {classing_detail::mask_of_names("A1 B1 A2 B2"), classing_detail::mask_of_names("C1 A3")},
    {classing_detail::mask_of_names("G1 H1 G2 H2"), classing_detail::mask_of_names("F1 H3")},
    {classing_detail::mask_of_names("G7 H7 G8 H8"), classing_detail::mask_of_names("H6 F8")},
    {classing_detail::mask_of_names("A7 B7 A8 B8"), classing_detail::mask_of_names("A6 C8")},
}};

// Edge scores of the side `own` and of the other side: stable edge discs plus corner bonus.
struct EdgeScores {
    float own;
    float opponent;
};
EdgeScores edge_scores(uint64_t own, uint64_t opponent);

// The 23 classing features of a position for the side `own`; returns the ply, discs - 4.
int classing_features(uint64_t own, uint64_t opponent, float features[CLASSING_FEATURE_COUNT]);

// Writes every move of `moves` (the side to move's legal moves) into `out`, best first
// by the classing model, and returns min(number of moves, 24).  With one move it is
// written without consulting the weights; otherwise the weights must be loaded.
int class_moves(Bitboards position, uint64_t moves, uint8_t* out);

}  // namespace brakka
