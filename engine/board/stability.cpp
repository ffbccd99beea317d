// The engine's bound from stable discs (stability.hpp).
#include "engine/board/stability.hpp"

#include <bit>

namespace brakka {

int stability_bound(uint64_t player, uint64_t opponent) {
    return 64 - 2 * std::popcount(stable_discs(opponent, player));
}

}  // namespace brakka
