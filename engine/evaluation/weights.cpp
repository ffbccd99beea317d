// Loading the weights file and building the pattern tables; see weights.hpp.
//
// The engine runs only on x86-64, which is little-endian like the file, so tensors are
// read straight into their blocks.
#include "engine/evaluation/weights.hpp"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/files/regular_file.hpp"

namespace brakka {

namespace {

constexpr int LOAD_OK = 0;
constexpr int LOAD_CORRUPT = 5;
constexpr int LOAD_NO_MEMORY = 8;

// The 80 tensor blocks, the ten pointer tables and the ten networks' slot products,
// product offsets and padded output weights; owned here, null when absent.
constinit void* tensorBlocks[STAGE_COUNT][TENSORS_PER_STAGE] = {};
constinit const float** patternTables[STAGE_COUNT] = {};
constinit float* productTables[STAGE_COUNT] = {};
constinit int32_t* offsetTables[STAGE_COUNT] = {};
constinit float* paddedOutputTables[STAGE_COUNT] = {};
// Set once every tensor was read in full; a short file leaves allocated blocks behind.
constinit bool tensorsComplete = false;

// std::aligned_alloc wants a size that is a multiple of the alignment.
void* allocate_aligned(std::size_t bytes) {
    constexpr std::size_t ALIGNMENT = 64;
    const std::size_t rounded = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    return std::aligned_alloc(ALIGNMENT, rounded == 0 ? ALIGNMENT : rounded);
}

// Blocks of products are read at random by every evaluation: in 2 MiB pages they cost one
// translation entry per page instead of 512.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

void* allocate_huge(std::size_t bytes) {
    const std::size_t rounded = (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    void* block = std::aligned_alloc(HUGE_PAGE_BYTES, rounded);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only advice: the blocks work the same when the kernel declines.
    if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}

// The slot products of `count` embedding rows (see weights.hpp) into `products`, for a
// hidden matrix of m rows of 128.  The columns are worked out in whole vectors of
// mp = padded_hidden_count(m) and only the first m of each slice are stored: each group of
// eight products is a sum of 16 broadcast row values times eight columns of the transposed
// slice, in the order of the row's 16 values.
void write_slot_products(const float* rows, int32_t count, const float* hidden, int m, int mp, float* products) {
    // transposed[(16j + e) x mp + i] = hidden[128i + 16j + e], zero for i >= m.
    alignas(32) float transposed[PATTERN_SLOTS * EMBEDDING_WIDTH * MAX_PADDED_HIDDEN_COUNT] = {};
    for (int i = 0; i < m; ++i) {
        for (int c = 0; c < PATTERN_SLOTS * EMBEDDING_WIDTH; ++c) transposed[c * mp + i] = hidden[128 * i + c];
    }
    const int vectors = mp / 8;
    for (int32_t r = 0; r < count; ++r) {
        const float* row = rows + static_cast<std::size_t>(r) * EMBEDDING_WIDTH;
        float* out = products + static_cast<std::size_t>(r) * PATTERN_SLOTS * m;
        __m256 value[EMBEDDING_WIDTH];
        for (int e = 0; e < EMBEDDING_WIDTH; ++e) value[e] = _mm256_broadcast_ss(row + e);
        for (int j = 0; j < PATTERN_SLOTS; ++j) {
            const float* slice = transposed + j * EMBEDDING_WIDTH * mp;
            alignas(32) float sums[MAX_PADDED_HIDDEN_COUNT];
            for (int v = 0; v < vectors; ++v) {
                __m256 sum = _mm256_mul_ps(value[0], _mm256_load_ps(slice + 8 * v));
                for (int e = 1; e < EMBEDDING_WIDTH; ++e) {
                    sum = _mm256_fmadd_ps(value[e], _mm256_load_ps(slice + e * mp + 8 * v), sum);
                }
                _mm256_store_ps(sums + 8 * v, sum);
            }
            std::copy_n(sums, m, out + j * m);
        }
    }
    std::fill_n(products + static_cast<std::size_t>(count) * PATTERN_SLOTS * m, PATTERN_SLOTS * m, 0.0f);
}

struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

// A trained network holds only finite values; a NaN or an infinity makes every value it
// reaches NaN or infinite, which the network's clamp turns into -64 or 64 for every position.
bool all_finite(const void* block, std::size_t elements) {
    const auto* values = static_cast<const float*>(block);
    for (std::size_t i = 0; i < elements; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

int read_tensors(std::FILE* file) {
    unsigned char header[WEIGHTS_HEADER_BYTES];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) return LOAD_CORRUPT;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        for (int t = 0; t < TENSORS_PER_STAGE; ++t) {
            const std::size_t bytes = tensor_bytes(k, t);
            void* block = allocate_aligned(bytes);
            if (block == nullptr) return LOAD_NO_MEMORY;
            tensorBlocks[k][t] = block;
            if (std::fread(block, 1, bytes, file) != bytes) return LOAD_CORRUPT;
            // T0 holds the int32 codes, checked by build_pattern_tables; T1..T7 are floats.
            if (t > 0 && !all_finite(block, tensor_elements(k, t))) return LOAD_CORRUPT;
        }
    }
    return LOAD_OK;
}

}  // namespace

int load_weights() { return load_weights_from("brakkamod.dat"); }

int load_weights_from(const char* path) {
    release_weights();
    FileOpening outcome;
    FileCloser closer{open_regular_file(path, outcome)};
    if (closer.file == nullptr) return LOAD_CORRUPT;
    const int code = read_tensors(closer.file);
    tensorsComplete = code == LOAD_OK;
    return code;
}

int build_pattern_tables() {
    if (!tensorsComplete) return LOAD_CORRUPT;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        void* const* blocks = tensorBlocks[k];
        const auto* codes = static_cast<const int32_t*>(blocks[0]);
        const auto* rows = static_cast<const float*>(blocks[1]);
        const int32_t n = STAGE_CODE_COUNT[k];
        for (int32_t j = 0; j < n; ++j) {
            if (codes[j] < 0 || codes[j] >= PATTERN_CODE_COUNT) return LOAD_CORRUPT;
        }

        if (patternTables[k] == nullptr) {
            patternTables[k] = static_cast<const float**>(allocate_aligned(PATTERN_CODE_COUNT * sizeof(const float*)));
            if (patternTables[k] == nullptr) return LOAD_NO_MEMORY;
        }
        const float** table = patternTables[k];
        for (int code = 0; code < PATTERN_CODE_COUNT; ++code) table[code] = ZERO_ROW;
        for (int32_t j = 0; j < n; ++j) table[codes[j]] = rows + static_cast<std::size_t>(j) * EMBEDDING_WIDTH;

        const int32_t m = STAGE_HIDDEN_COUNT[k];
        const int32_t mp = padded_hidden_count(m);
        const std::size_t block = std::size_t{PATTERN_SLOTS} * static_cast<std::size_t>(m);
        const std::size_t paddedOutputs = std::size_t{PATTERN_SLOTS} * static_cast<std::size_t>(mp);
        // The sizes depend on k only, so blocks of an earlier build are reused.
        if (productTables[k] == nullptr)
            productTables[k] = static_cast<float*>(allocate_huge((static_cast<std::size_t>(n) + 1) * block * sizeof(float)));
        if (offsetTables[k] == nullptr)
            offsetTables[k] = static_cast<int32_t*>(allocate_aligned(PATTERN_CODE_COUNT * sizeof(int32_t)));
        if (paddedOutputTables[k] == nullptr)
            paddedOutputTables[k] = static_cast<float*>(allocate_aligned(paddedOutputs * sizeof(float)));
        if (productTables[k] == nullptr || offsetTables[k] == nullptr || paddedOutputTables[k] == nullptr)
            return LOAD_NO_MEMORY;
        const auto* hidden = static_cast<const float*>(blocks[2]);
        const auto* output = static_cast<const float*>(blocks[3]);
        write_slot_products(rows, n, hidden, m, mp, productTables[k]);
        int32_t* offsets = offsetTables[k];
        std::fill_n(offsets, PATTERN_CODE_COUNT, static_cast<int32_t>(static_cast<std::size_t>(n) * block));
        for (int32_t j = 0; j < n; ++j) offsets[codes[j]] = static_cast<int32_t>(static_cast<std::size_t>(j) * block);
        float* padded = paddedOutputTables[k];
        std::fill_n(padded, paddedOutputs, 0.0f);
        for (int g = 0; g < PATTERN_SLOTS; ++g) std::copy_n(output + g * m, m, padded + g * mp);

        stageNetworks[k] = StageNetwork{
            .patternTable = table,
            .productOffsets = offsets,
            .slotProducts = productTables[k],
            .paddedHiddenCount = mp,
            .paddedOutputs = padded,
            .embeddingWidth = EMBEDDING_WIDTH,
            .hiddenCount = m,
            .hiddenWeights = static_cast<const float*>(blocks[2]),
            .outputCount = PATTERN_SLOTS * m,
            .outputWeights = static_cast<const float*>(blocks[3]),
            .featureCount = EVALUATION_FEATURE_COUNT,
            .featureWeights = static_cast<const float*>(blocks[4]),
            .featureOffsets = static_cast<const float*>(blocks[5]),
            .classCount = CLASSING_FEATURE_COUNT,
            .classWeights = static_cast<const float*>(blocks[6]),
            .classOffsets = static_cast<const float*>(blocks[7]),
        };
    }
    return LOAD_OK;
}

void fill_stage_network_by_ply() {
    for (int ply = 0; ply < PLY_COUNT; ++ply) stageNetworkByPly[ply] = &stageNetworks[STAGE_OF_PLY[ply]];
}

void release_weights() {
    tensorsComplete = false;
    for (auto*& byPly : stageNetworkByPly) byPly = nullptr;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        stageNetworks[k] = StageNetwork{};
        std::free(static_cast<void*>(patternTables[k]));
        patternTables[k] = nullptr;
        std::free(productTables[k]);
        productTables[k] = nullptr;
        std::free(offsetTables[k]);
        offsetTables[k] = nullptr;
        std::free(paddedOutputTables[k]);
        paddedOutputTables[k] = nullptr;
        for (auto*& block : tensorBlocks[k]) {
            std::free(block);
            block = nullptr;
        }
    }
}

}  // namespace brakka
