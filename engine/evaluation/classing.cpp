// Move classing; the model and the edge score are described in classing.hpp.
#include "engine/evaluation/classing.hpp"

#include <immintrin.h>

#include <bit>

#include "engine/board/ordering.hpp"

namespace brakka {

namespace {


// Each cell is at most one colour's, so the code has base-3 digits 0..2; an own disc at bit 0 and
// an opponent disc at bit 1 give 2 x 1 + 3 = 5.
[[gnu::always_inline]] inline int edge_code(unsigned ownBits, unsigned opponentBits) {
    return 2 * EDGE_DIGIT_WEIGHTS[ownBits] + EDGE_DIGIT_WEIGHTS[opponentBits];
}

// The four edges are rank 1 (low byte), rank 8 (high byte) and files A and H, gathered into 8 bits
// by _pext_u64; each corner lies on two of them, hence its 0.5 per edge in the tables.
[[gnu::always_inline]] inline EdgeScores edge_scores_inline(uint64_t own, uint64_t opponent) {
    const int codes[4] = {
        edge_code(static_cast<unsigned>(own & 0xFF), static_cast<unsigned>(opponent & 0xFF)),
        edge_code(static_cast<unsigned>(own >> 56), static_cast<unsigned>(opponent >> 56)),
        edge_code(static_cast<unsigned>(_pext_u64(own, FILE_A)), static_cast<unsigned>(_pext_u64(opponent, FILE_A))),
        edge_code(static_cast<unsigned>(_pext_u64(own, FILE_H)), static_cast<unsigned>(_pext_u64(opponent, FILE_H))),
    };
    EdgeScores scores{0.0f, 0.0f};
    for (int code : codes) {
        scores.own += EDGE_SCORE_OWN[code];
        scores.opponent += EDGE_SCORE_OPPONENT[code];
    }
    for (const auto& corner : CORNER_BONUSES) {
        if ((own & corner.block) == corner.block && (own & corner.either) != 0) scores.own += 1.0f;
        if ((opponent & corner.block) == corner.block && (opponent & corner.either) != 0) scores.opponent += 1.0f;
    }
    return scores;
}

// The ply returned by the feature pass selects the stage network; the edge scores then fill
// classing slots 13 and 14.
[[gnu::always_inline]] inline int classing_features_inline(uint64_t own, uint64_t opponent, float* g) {
    const int ply = network_detail::feature_pass(own, opponent, legal_moves(own, opponent), g, 15);
    const EdgeScores edges = edge_scores_inline(own, opponent);
    g[13] = edges.own;
    g[14] = edges.opponent;
    return ply;
}

}  // namespace

EdgeScores edge_scores(uint64_t own, uint64_t opponent) { return edge_scores_inline(own, opponent); }

int classing_features(uint64_t own, uint64_t opponent, float features[CLASSING_FEATURE_COUNT]) {
    return classing_features_inline(own, opponent, features);
}

// With zero moves nothing is written and 0 is returned; with one, its square is written and the
// network is not touched.
int class_moves(Bitboards position, uint64_t moves, uint8_t* out) {
    const int count = std::popcount(moves);
    if (count <= 1) {
        if (count == 1) out[0] = static_cast<uint8_t>(std::countr_zero(moves));
        return count;
    }
    // The classing tensors hold 23 floats: their third vector is loaded under a
    // seven-lane mask, and g[23] stays zero.
    const __m256i sevenLanes = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0);
    alignas(32) float g[24] = {};
    float value[64];
    int placed = 0;
    for (; moves != 0; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        // The child is scored from the view of the side to move next: `mover` is the opponent's
        // discs less the flipped ones, `other` the player's plus the flips and the new disc.
        const uint64_t flips = flips_at(s, position.player, position.opponent);
        const uint64_t mover = position.opponent & ~flips;
        const uint64_t other = position.player | flips | square_bit(s);
        const StageNetwork& net = network_detail::network_of_ply(classing_features_inline(mover, other, g));
        const float* w = net.classWeights;
        const float* o = net.classOffsets;
        // The 23-term dot product runs as three 8-lane fused multiply-adds (lanes 0..7, 8..15,
        // masked 16..22) and is then summed horizontally to one float.
        __m256 sum = _mm256_fmadd_ps(_mm256_load_ps(w), _mm256_load_ps(g), _mm256_load_ps(o));
        sum = _mm256_add_ps(sum, _mm256_fmadd_ps(_mm256_loadu_ps(w + 8), _mm256_load_ps(g + 8), _mm256_loadu_ps(o + 8)));
        sum = _mm256_add_ps(sum, _mm256_fmadd_ps(_mm256_maskload_ps(w + 16, sevenLanes), _mm256_load_ps(g + 16),
                                                 _mm256_maskload_ps(o + 16, sevenLanes)));
        __m128 x4 = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
        x4 = _mm_add_ps(x4, _mm_movehl_ps(x4, x4));
        const float x = _mm_cvtss_f32(_mm_add_ss(x4, _mm_movehdup_ps(x4)));

        // Insertion from the end: s passes only moves with a strictly greater x, so
        // equal values keep increasing square order.
        int i = placed++;
        // Insertion keeps `value` ascending, so the move leaving the opponent the lowest x sits
        // first.
        for (; i > 0 && value[i - 1] > x; --i) {
            value[i] = value[i - 1];
            out[i] = out[i - 1];
        }
        value[i] = x;
        out[i] = static_cast<uint8_t>(s);
    }
    // `out` must have room for every move, though the count returned is capped at
    // MAX_SEARCHED_MOVES.
    return count < MAX_SEARCHED_MOVES ? count : MAX_SEARCHED_MOVES;
}

}  // namespace brakka
