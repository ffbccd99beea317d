/*
 * Turns a board in place by one of the eight symmetries, or swaps its two colours.
 */
#include "utility/symmetry.hpp"

#include <algorithm>

namespace quorva {

void symetrie_jeu(uint8_t* jeu, int sym) {
    Board original;
    // Copy first, since writing images into jeu directly would overwrite cells not yet read.
    std::copy(jeu, jeu + BOARD_SIZE, original.begin());
    const auto& image = TABLE_SYMETRIES[sym];
    for (int i = 11; i <= 88; ++i)
        if (original[i] != BORDER) jeu[image[i]] = original[i];
}

void inverser_pions(uint8_t* jeu) {
    // XOR with 3 maps 1 to 2 and 2 to 1.
    for (int i = 11; i <= 88; ++i)
        if (jeu[i] == WHITE || jeu[i] == BLACK) jeu[i] ^= 3;
}

}  // namespace quorva
