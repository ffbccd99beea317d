// The flip tables, generated at compile time from the line rule in moves.hpp.
#include "engine/board/moves.hpp"

namespace brakka {

alignas(64) constexpr LineFlipTable LINE_FLIPS = [] {
    LineFlipTable table{};
    for (int p = 0; p < 8; ++p) {
        for (unsigned player = 0; player < 128; ++player) {
            for (unsigned opponent = 0; opponent < 128; ++opponent) {
                table[p][player * 128 + opponent] = moves_detail::line_flip(p, player, opponent);
            }
        }
    }
    return table;
}();

}  // namespace brakka
