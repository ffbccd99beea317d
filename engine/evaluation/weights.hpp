// The ten stage networks and their weights file "brakkamod.dat".
//
// The file is a 4-byte header (read, not interpreted) followed by 80 little-endian
// tensors back to back: for network k = 0..9 its T0..T7, whose sizes are built in here
// (STAGE_CODE_COUNT N and STAGE_HIDDEN_COUNT M):
//
//   T0 int32  N        pattern codes (0..59,048) that have a learned row
//   T1 float  N x 16   one embedding row per code of T0, same order
//   T2 float  M x 128  hidden weights: 8 pattern slots x 16 per hidden value
//   T3 float  8M       output weights of the 8M hidden values
//   T4 float  21       evaluation feature weights      T5 float 21  their offsets
//   T6 float  23       classing feature weights        T7 float 23  their offsets
//
// Each tensor is read into its own 64-byte aligned block; `build_pattern_tables` then
// gives every network a table of 59,049 row pointers so that a pattern lookup is one
// indexed load, every code that T0 does not list pointing at the shared ZERO_ROW.  A
// code listed twice keeps its last row.  A code outside 0..59,048 makes the file
// corrupt (code 5): the table is never written out of range; so does a float tensor
// holding a NaN or an infinity, which would turn every value into -64 or 64.
//
// Slot products.  The hidden layer is linear in the embedding rows before its ReLU, so
// `build_pattern_tables` also multiplies every learned row by the eight 16-column slices
// of the hidden matrix once: P[r][j] = T2[:, 16j..16j+15] . T1[r], M floats.  A row's
// eight products are one contiguous block of 8M floats (slot j at j x M), so an
// evaluation reads eight such blocks and adds them instead of multiplying 8 x 128 x M
// weights.  Every M is even, so a block is a whole number of 64-byte cache lines and
// starts on one: the evaluations are bound by reading blocks from memory, and none is
// padded (Mp, M rounded up to whole 256-bit vectors of 8, is the width the kernel adds
// in; see network.cpp for how it reads the last vector of a slice).  Block N is all
// zeros: every unlisted code points there through `productOffsets`, a table of 59,049
// int32 offsets in floats (a code listed twice keeps its last row, as for the row
// pointers).  The output weights are copied to the kernel's padded layout (g x Mp + i,
// zero in padding).  The ten blocks of products take about 214 MB; they are allocated in
// 2 MiB pages where the kernel grants them, as evaluations read them at random.
//
// Ownership: everything here is created by engine initialisation (load_weights,
// build_pattern_tables, fill_stage_network_by_ply, in that order) and freed by
// release_weights at termination; in between the data is read-only and shared by all
// search and evaluation threads without locks.  Nothing here is initialised
// dynamically, so the header is safe before the processor check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brakka {

inline constexpr int STAGE_COUNT = 10;
inline constexpr int TENSORS_PER_STAGE = 8;
inline constexpr int PATTERN_CODE_COUNT = 59049;  // 3^10
inline constexpr int EMBEDDING_WIDTH = 16;
inline constexpr int PATTERN_SLOTS = 8;
inline constexpr int EVALUATION_FEATURE_COUNT = 21;
inline constexpr int CLASSING_FEATURE_COUNT = 23;
inline constexpr int PLY_COUNT = 60;

// N: codes with a learned row, M: hidden values per symmetry, and the ply bound of
// each network (network k serves the plies below its bound and not below the previous).
inline constexpr std::array<int32_t, STAGE_COUNT> STAGE_CODE_COUNT = {10833, 13863, 14302, 16137, 26002,
                                                                       27398, 28093, 28238, 28564, 27233};
inline constexpr std::array<int32_t, STAGE_COUNT> STAGE_HIDDEN_COUNT = {20, 18, 24, 26, 32, 32, 34, 34, 34, 32};
inline constexpr std::array<int32_t, STAGE_COUNT> STAGE_PLY_BOUND = {17, 27, 33, 39, 43, 45, 47, 49, 53, 61};

inline constexpr int MAX_HIDDEN_COUNT = [] {
    int largest = 0;
    for (int m : STAGE_HIDDEN_COUNT) largest = m > largest ? m : largest;
    return largest;
}();

// Mp: M rounded up to whole vectors of 8, the hidden values per symmetry as the kernel
// adds them.
constexpr int padded_hidden_count(int m) { return (m + 7) / 8 * 8; }
inline constexpr int MAX_PADDED_HIDDEN_COUNT = padded_hidden_count(MAX_HIDDEN_COUNT);

// A block of slot products, 8M floats, fills whole cache lines when M is even; the kernel
// reads a slice's last vector within the block when M is at least one vector.
static_assert([] {
    for (int m : STAGE_HIDDEN_COUNT)
        if (m % 2 != 0 || m < 8) return false;
    return true;
}());

// Elements of tensor t (0..7) of network k.
constexpr std::size_t tensor_elements(int k, int t) {
    const std::size_t n = static_cast<std::size_t>(STAGE_CODE_COUNT[k]);
    const std::size_t m = static_cast<std::size_t>(STAGE_HIDDEN_COUNT[k]);
    constexpr std::size_t fixed[8] = {0, 0, 0, 0, EVALUATION_FEATURE_COUNT, EVALUATION_FEATURE_COUNT,
                                      CLASSING_FEATURE_COUNT, CLASSING_FEATURE_COUNT};
    switch (t) {
        case 0: return n;
        case 1: return n * EMBEDDING_WIDTH;
        case 2: return m * PATTERN_SLOTS * EMBEDDING_WIDTH;
        case 3: return m * PATTERN_SLOTS;
        default: return fixed[t];
    }
}

// Every element is 4 bytes (int32 or float32).
constexpr std::size_t tensor_bytes(int k, int t) { return 4 * tensor_elements(k, t); }

inline constexpr std::size_t WEIGHTS_HEADER_BYTES = 4;
inline constexpr std::size_t WEIGHTS_TENSOR_BYTES = [] {
    std::size_t total = 0;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        for (int t = 0; t < TENSORS_PER_STAGE; ++t) total += tensor_bytes(k, t);
    }
    return total;
}();
static_assert(WEIGHTS_TENSOR_BYTES == 15'164'188, "tensor sizes disagree with the weights file layout");
static_assert(sizeof(float) == 4 && sizeof(int32_t) == 4);

// The offsets of the slot products are int32.
static_assert([] {
    for (int k = 0; k < STAGE_COUNT; ++k) {
        const long long floats = (STAGE_CODE_COUNT[k] + 1LL) * PATTERN_SLOTS * STAGE_HIDDEN_COUNT[k];
        if (floats > 0x7fffffffLL) return false;
    }
    return true;
}());

// Network serving each ply: the smallest k whose bound exceeds the ply.
inline constexpr std::array<uint8_t, PLY_COUNT> STAGE_OF_PLY = [] {
    std::array<uint8_t, PLY_COUNT> table{};
    for (int ply = 0; ply < PLY_COUNT; ++ply) {
        int k = 0;
        while (STAGE_PLY_BOUND[k] <= ply) ++k;
        table[ply] = static_cast<uint8_t>(k);
    }
    return table;
}();

// One stage network, pointing into the loaded tensors.
struct StageNetwork {
    const float* const* patternTable;  // 59,049 row pointers, one per base-3 pattern code
    const int32_t* productOffsets;     // 59,049 offsets into slotProducts, one per code
    const float* slotProducts;         // N + 1 blocks of 8 x M floats, block N zeros
    int32_t paddedHiddenCount;         // Mp, M rounded up to a multiple of 8
    const float* paddedOutputs;        // T3 as 8 x Mp floats, zero in the padding
    int32_t embeddingWidth;            // 16
    int32_t hiddenCount;               // M
    const float* hiddenWeights;        // T2, M rows of 128
    int32_t outputCount;               // 8M
    const float* outputWeights;        // T3
    int32_t featureCount;              // 21
    const float* featureWeights;       // T4
    const float* featureOffsets;       // T5
    int32_t classCount;                // 23
    const float* classWeights;         // T6
    const float* classOffsets;         // T7
};

// The embedding of every code that T0 does not list.
alignas(64) inline constexpr float ZERO_ROW[EMBEDDING_WIDTH] = {};

// The records filled by build_pattern_tables (all null before and after release).
inline constinit StageNetwork stageNetworks[STAGE_COUNT] = {};

// Network of each ply 0..59, filled by fill_stage_network_by_ply.
inline constinit StageNetwork* stageNetworkByPly[PLY_COUNT] = {};

// Reads "brakkamod.dat" from the current directory.  0 on success, 5 when the file is
// missing, no regular file (engine/files/regular_file.hpp), unreadable, shorter than its
// content or holds a float that is not finite (NaN or infinite: no trained network has one),
// 8 when a block cannot be allocated.
// Bytes after the last tensor are ignored.  Anything loaded before is released first.
int load_weights();
int load_weights_from(const char* path);

// Builds the ten pattern tables, slot products and StageNetwork records from the loaded
// tensors.  0 on success, 5 when nothing is loaded or T0 holds a code outside 0..59,048,
// 8 when a table cannot be allocated.
int build_pattern_tables();

// Points stageNetworkByPly[ply] at the network serving that ply.
void fill_stage_network_by_ply();

// Frees the pattern tables, slot products and tensor blocks and clears every pointer above.  Safe
// when nothing or only part was loaded or built.
void release_weights();

}  // namespace brakka
