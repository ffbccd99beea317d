// The network evaluation kernels; the model is described in network.hpp.
//
// Fast kernel (network_eval).  The hidden layer is linear in the embedding rows, so
// hidden value i of symmetry g is the sum over slots j of P[code of instance
// SYMMETRY_SLOTS[g][j]][j][i], the slot products built with the weights (weights.hpp).
// For each g the Mp/8 vectors of hidden values are the sum of eight product vectors
// read from eight blocks, then ReLU and the FMA with the padded output weights; the
// padding lanes are zero in both, so they add nothing.  Each instance's block is read
// once per slot over the eight symmetries: 64 slices of Mp floats in all.
//
// Reference kernel (network_eval_reference), the straightforward vector form kept to
// check the fast one.  Hidden layer: for one symmetry g the input is the 128 floats of
// the eight rows in slot order, x_g = (row[SYMMETRY_SLOTS[g][0]], ...,
// row[SYMMETRY_SLOTS[g][7]]).  Hidden values are computed four at a time (four rows of
// the M x 128 matrix): for each slot j the two halves of x_g's row j are loaded once and
// each of the four hidden values adds them, times its own weights, to its two
// accumulators (lanes 0..7 and 8..15).  That keeps eight accumulators and two inputs in
// registers, and the weights are the memory operands of the FMAs.  The eight
// accumulators are then reduced to four sums with one horizontal-add tree.  Every M of
// the built-in networks is even, so at most one block of two closes each symmetry, but
// any M works.  Output layer: hidden[g x M + i] is the value of hidden unit i under
// symmetry g, the layout of the output weights, so the dot product runs straight over
// 8M floats, 16 per step.  Rows, weights and the hidden buffer are 32-byte aligned:
// tensors are 64-byte aligned blocks and every row and matrix row is a multiple of 64
// bytes long.
//
// Both kernels add the same feature term and clamp; their values differ by float
// rounding only.
#include "engine/evaluation/network.hpp"

namespace brakka {

namespace {

// Sum of the eight lanes.
inline float horizontal_sum(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

// R (1..4) hidden values from consecutive matrix rows w, w + 128, ... on input x;
// writes out[0..R-1].
template <int R>
[[gnu::always_inline]] inline void hidden_block(const float* const x[PATTERN_SLOTS], const float* w, float* out) {
    constexpr int ROW = PATTERN_SLOTS * EMBEDDING_WIDTH;
    // Fully unrolled, so that the accumulators live in registers.
    __m256 low[R], high[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) low[r] = high[r] = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < PATTERN_SLOTS; ++j) {
        const __m256 xLow = _mm256_load_ps(x[j]);
        const __m256 xHigh = _mm256_load_ps(x[j] + 8);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            low[r] = _mm256_fmadd_ps(_mm256_load_ps(w + r * ROW + 16 * j), xLow, low[r]);
            high[r] = _mm256_fmadd_ps(_mm256_load_ps(w + r * ROW + 16 * j + 8), xHigh, high[r]);
        }
    }
    __m256 sums[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) sums[r] = r < R ? _mm256_add_ps(low[r], high[r]) : _mm256_setzero_ps();
    // hadd(a, b) pairs neighbours within each 128-bit half; after two rounds lane r of
    // each half holds half of sum r, and the two halves are added.
    const __m256 pairs = _mm256_hadd_ps(_mm256_hadd_ps(sums[0], sums[1]), _mm256_hadd_ps(sums[2], sums[3]));
    const __m128 four = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
    if constexpr (R == 4) {
        _mm_storeu_ps(out, four);
    } else {
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, four);
        for (int r = 0; r < R; ++r) out[r] = lanes[r];
    }
}

// The pattern term of a network for the rows of the eight instances.
inline __m256 pattern_term(const StageNetwork& net, const float* const rows[PATTERN_INSTANCES]) {
    constexpr int ROW = PATTERN_SLOTS * EMBEDDING_WIDTH;
    const int m = net.hiddenCount;
    alignas(32) float hidden[PATTERN_SLOTS * MAX_HIDDEN_COUNT];
    for (int g = 0; g < PATTERN_SLOTS; ++g) {
        const float* x[PATTERN_SLOTS];
        for (int j = 0; j < PATTERN_SLOTS; ++j) x[j] = rows[SYMMETRY_SLOTS[g][j]];
        float* out = hidden + g * m;
        int i = 0;
        for (; i + 4 <= m; i += 4) hidden_block<4>(x, net.hiddenWeights + i * ROW, out + i);
        switch (m - i) {
            case 3: hidden_block<3>(x, net.hiddenWeights + i * ROW, out + i); break;
            case 2: hidden_block<2>(x, net.hiddenWeights + i * ROW, out + i); break;
            case 1: hidden_block<1>(x, net.hiddenWeights + i * ROW, out + i); break;
            default: break;
        }
    }
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum0 = zero, sum1 = zero;
    for (int t = 0; t < net.outputCount; t += 16) {
        sum0 = _mm256_fmadd_ps(_mm256_max_ps(_mm256_load_ps(hidden + t), zero), _mm256_load_ps(net.outputWeights + t), sum0);
        sum1 = _mm256_fmadd_ps(_mm256_max_ps(_mm256_load_ps(hidden + t + 8), zero), _mm256_load_ps(net.outputWeights + t + 8),
                               sum1);
    }
    return _mm256_add_ps(sum0, sum1);
}

}  // namespace

int evaluation_features(uint64_t own, uint64_t opponent, float features[EVALUATION_FEATURE_COUNT]) {
    return network_detail::feature_pass(own, opponent, legal_moves(own, opponent), features, 13);
}

void pattern_rows(uint64_t own, uint64_t opponent, const float* const* patternTable, const float* rows[PATTERN_INSTANCES]) {
    for (int s = 0; s < PATTERN_INSTANCES; ++s) rows[s] = patternTable[pattern_code(own, opponent, s)];
}

namespace {

// The feature term added to the pattern term `total`, summed and clamped.  The third
// feature vector holds features 16..20: the weight and offset tensors end there, so
// their last vector is loaded under a five-lane mask.
[[gnu::always_inline]] inline float finish(const StageNetwork& net, const float* f, __m256 total) {
    const __m256i fiveLanes = _mm256_setr_epi32(-1, -1, -1, -1, -1, 0, 0, 0);
    const float* w = net.featureWeights;
    const float* o = net.featureOffsets;
    total = _mm256_add_ps(total, _mm256_fmadd_ps(_mm256_load_ps(w), _mm256_load_ps(f), _mm256_load_ps(o)));
    total = _mm256_add_ps(total, _mm256_fmadd_ps(_mm256_loadu_ps(w + 8), _mm256_load_ps(f + 8), _mm256_loadu_ps(o + 8)));
    total = _mm256_add_ps(total, _mm256_fmadd_ps(_mm256_maskload_ps(w + 16, fiveLanes), _mm256_load_ps(f + 16),
                                                 _mm256_maskload_ps(o + 16, fiveLanes)));
    const float u = horizontal_sum(total);

    if (u > 1.0f) return 64.0f;
    if (u >= -1.0f) return 64.0f * u;
    return -64.0f;  // below -1, or NaN
}

// The pattern term from the slot products, for V = Mp / 8 vectors per slot; blocks[s]
// is the product block of instance s's code.
template <int V>
[[gnu::always_inline]] inline __m256 tabled_pattern_term(const float* const blocks[PATTERN_INSTANCES],
                                                         const float* outputs) {
    constexpr int MP = 8 * V;
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum0 = zero, sum1 = zero;
#pragma GCC unroll 8
    for (int g = 0; g < PATTERN_SLOTS; ++g) {
        __m256 hidden[V];
        const float* first = blocks[SYMMETRY_SLOTS[g][0]];
#pragma GCC unroll 5
        for (int v = 0; v < V; ++v) hidden[v] = _mm256_load_ps(first + 8 * v);
#pragma GCC unroll 8
        for (int j = 1; j < PATTERN_SLOTS; ++j) {
            const float* slice = blocks[SYMMETRY_SLOTS[g][j]] + j * MP;
#pragma GCC unroll 5
            for (int v = 0; v < V; ++v) hidden[v] = _mm256_add_ps(hidden[v], _mm256_load_ps(slice + 8 * v));
        }
#pragma GCC unroll 5
        for (int v = 0; v < V; ++v) {
            const __m256 relu = _mm256_max_ps(hidden[v], zero);
            const __m256 weights = _mm256_load_ps(outputs + g * MP + 8 * v);
            if (v % 2 == 0) sum0 = _mm256_fmadd_ps(relu, weights, sum0);
            else sum1 = _mm256_fmadd_ps(relu, weights, sum1);
        }
    }
    return _mm256_add_ps(sum0, sum1);
}

}  // namespace

static_assert(MAX_PADDED_HIDDEN_COUNT <= 40, "network_eval dispatches on 1..5 vectors per slot");

float network_eval_with_moves(uint64_t own, uint64_t opponent, uint64_t ownMoves) {
    alignas(32) float f[24] = {};
    const StageNetwork& net = network_detail::network_of_ply(network_detail::feature_pass(own, opponent, ownMoves, f, 13));
    const float* blocks[PATTERN_INSTANCES];
    for (int s = 0; s < PATTERN_INSTANCES; ++s) blocks[s] = net.slotProducts + net.productOffsets[pattern_code(own, opponent, s)];
    __m256 total;
    switch (net.paddedHiddenCount / 8) {
        case 1: total = tabled_pattern_term<1>(blocks, net.paddedOutputs); break;
        case 2: total = tabled_pattern_term<2>(blocks, net.paddedOutputs); break;
        case 3: total = tabled_pattern_term<3>(blocks, net.paddedOutputs); break;
        case 4: total = tabled_pattern_term<4>(blocks, net.paddedOutputs); break;
        default: total = tabled_pattern_term<5>(blocks, net.paddedOutputs); break;
    }
    return finish(net, f, total);
}

float network_eval(uint64_t own, uint64_t opponent) { return network_eval_with_moves(own, opponent, legal_moves(own, opponent)); }

float network_eval_reference(uint64_t own, uint64_t opponent) {
    alignas(32) float f[24] = {};
    const StageNetwork& net =
        network_detail::network_of_ply(network_detail::feature_pass(own, opponent, legal_moves(own, opponent), f, 13));
    const float* rows[PATTERN_INSTANCES];
    pattern_rows(own, opponent, net.patternTable, rows);
    return finish(net, f, pattern_term(net, rows));
}

}  // namespace brakka
