// The network evaluation kernels; the model is described in network.hpp.
//
// Fast kernel (network_eval).  The hidden layer is linear in the embedding rows, so
// hidden value i of symmetry g is the sum over slots j of P[code of instance
// SYMMETRY_SLOTS[g][j]][j][i], the slot products built with the weights (weights.hpp).
// For each g the Mp/8 vectors of hidden values are the sum of eight product vectors
// read from eight blocks, then ReLU and the FMA with the padded output weights.  Each
// instance's block is read once per slot over the eight symmetries: 64 slices in all.
//
// The blocks are what an evaluation waits for: 8M floats each, at random places in tables
// far larger than the caches.  So the kernel finds them first, from the pattern codes
// (network_lookup), asks the memory for them, and computes the features while the lines
// arrive; only then does it add the slices.
//
// A slice holds M floats and the next slice follows at once.  The kernel adds Mp lanes:
// the last vector of slices 0..6 runs on into the next slice, whose values are finite
// and meet output weights of zero, so they add nothing.  Slice 7 ends the block: its
// last vector is read so that it ends with the block and its lanes are rotated into
// place, which keeps every read inside the blocks.  The hidden values, and so the
// value, are the same as with slices padded to Mp with zeros.  The kernel is compiled
// for each hidden count M of the stage networks, so every slice offset is a constant.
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

#include <utility>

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

// The distinct hidden counts of the stage networks, for which the kernel is compiled.
constexpr int DISTINCT_HIDDEN_COUNTS = [] {
    int count = 0;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        bool seen = false;
        for (int i = 0; i < k; ++i) seen = seen || STAGE_HIDDEN_COUNT[i] == STAGE_HIDDEN_COUNT[k];
        count += seen ? 0 : 1;
    }
    return count;
}();
constexpr std::array<int, DISTINCT_HIDDEN_COUNTS> HIDDEN_COUNTS = [] {
    std::array<int, DISTINCT_HIDDEN_COUNTS> counts{};
    int count = 0;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        bool seen = false;
        for (int i = 0; i < count; ++i) seen = seen || counts[i] == STAGE_HIDDEN_COUNT[k];
        if (!seen) counts[count++] = STAGE_HIDDEN_COUNT[k];
    }
    return counts;
}();

// Calls body.template operator()<M>() for the hidden count m of a stage network.
template <class Body, std::size_t... I>
[[gnu::always_inline]] inline void for_hidden_count(int m, const Body& body, std::index_sequence<I...>) {
    (void)((m == HIDDEN_COUNTS[I] && (body.template operator()<HIDDEN_COUNTS[I]>(), true)) || ...);
}
template <class Body>
[[gnu::always_inline]] inline void for_hidden_count(int m, const Body& body) {
    for_hidden_count(m, body, std::make_index_sequence<DISTINCT_HIDDEN_COUNTS>());
}

// The pattern term from the slot products of a network of M hidden values per symmetry
// (see the top of this file); blocks[s] is the product block of instance s's code.
template <int M>
[[gnu::always_inline]] inline __m256 tabled_pattern_term(const float* const blocks[PATTERN_INSTANCES],
                                                         const float* outputs) {
    constexpr int V = (M + 7) / 8;
    constexpr int MP = 8 * V;
    constexpr int TAIL = M - 8 * (V - 1);  // lanes of a slice's last vector that are its own, 1..8
    // Lane l of slice 7's last vector, read ending with the block, is lane l + 8 - TAIL.
    const __m256i rotation = _mm256_setr_epi32((8 - TAIL) & 7, (9 - TAIL) & 7, (10 - TAIL) & 7, (11 - TAIL) & 7,
                                               (12 - TAIL) & 7, (13 - TAIL) & 7, (14 - TAIL) & 7, (15 - TAIL) & 7);
    const __m256 zero = _mm256_setzero_ps();
    __m256 sum0 = zero, sum1 = zero;
#pragma GCC unroll 8
    for (int g = 0; g < PATTERN_SLOTS; ++g) {
        __m256 hidden[V];
#pragma GCC unroll 8
        for (int j = 0; j < PATTERN_SLOTS; ++j) {
            const float* slice = blocks[SYMMETRY_SLOTS[g][j]] + j * M;
#pragma GCC unroll 5
            for (int v = 0; v < V; ++v) {
                __m256 x;
                if (j == PATTERN_SLOTS - 1 && v == V - 1 && TAIL != 8)
                    x = _mm256_permutevar8x32_ps(_mm256_loadu_ps(slice + M - 8), rotation);
                else
                    x = _mm256_loadu_ps(slice + 8 * v);
                hidden[v] = j == 0 ? x : _mm256_add_ps(hidden[v], x);
            }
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

NetworkLookup network_lookup(uint64_t own, uint64_t opponent) {
    NetworkLookup lookup;
    // The ply that feature_pass returns, known before it runs.
    lookup.net = &network_detail::network_of_ply(std::popcount(own | opponent) - 4);
    for (int s = 0; s < PATTERN_INSTANCES; ++s) {
        lookup.blocks[s] = lookup.net->slotProducts + lookup.net->productOffsets[pattern_code(own, opponent, s)];
        // The first line of a block: the processor's own prefetchers follow with the rest,
        // where asking for every line would cost more instructions than the misses it saves.
        _mm_prefetch(reinterpret_cast<const char*>(lookup.blocks[s]), _MM_HINT_T0);
    }
    return lookup;
}

float network_eval_looked_up(const NetworkLookup& lookup, uint64_t own, uint64_t opponent, uint64_t ownMoves) {
    const StageNetwork& net = *lookup.net;
    // The features are computed while the blocks arrive.
    alignas(32) float f[24] = {};
    network_detail::feature_pass(own, opponent, ownMoves, f, 13);
    __m256 total = _mm256_setzero_ps();
    for_hidden_count(net.hiddenCount,
                     [&]<int M>() { total = tabled_pattern_term<M>(lookup.blocks, net.paddedOutputs); });
    return finish(net, f, total);
}

float network_eval_with_moves(uint64_t own, uint64_t opponent, uint64_t ownMoves) {
    return network_eval_looked_up(network_lookup(own, opponent), own, opponent, ownMoves);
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
