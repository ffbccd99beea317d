// Positions of seeded random games for the C++ tests, played with the test's own
// reference move generator and flips (so a fast path is never checked against itself).
#pragma once

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/board/square.hpp"

namespace brakka::test_games {

inline constexpr Bitboards START{square_bit(SQUARE_E4) | square_bit(SQUARE_D5),
                                 square_bit(SQUARE_D4) | square_bit(SQUARE_E5)};

// Every position of `games` random games from the start, passes included.
template <class Moves, class Flips>
std::vector<Bitboards> random_game_positions(int games, uint64_t seed, Moves moves_of, Flips flips_of) {
    std::mt19937_64 rng(seed);
    std::vector<Bitboards> positions;
    for (int g = 0; g < games; ++g) {
        Bitboards position = START;
        for (;;) {
            positions.push_back(position);
            uint64_t moves = moves_of(position.player, position.opponent);
            if (!moves) {
                if (!moves_of(position.opponent, position.player)) break;
                position = Bitboards{position.opponent, position.player};
                continue;
            }
            for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip) moves &= moves - 1;
            const int s = std::countr_zero(moves);
            const uint64_t f = flips_of(s, position.player, position.opponent);
            position = Bitboards{position.opponent & ~f, position.player | f | square_bit(s)};
        }
    }
    return positions;
}

}  // namespace brakka::test_games
