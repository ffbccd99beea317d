// Loading the weights file and building the pattern tables; see weights.hpp.
//
// The engine runs only on x86-64, which is little-endian like the file, so tensors are
// read straight into their blocks.
#include "engine/evaluation/weights.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/files/regular_file.hpp"

namespace brakka {

namespace {

constexpr int LOAD_OK = 0;
constexpr int LOAD_CORRUPT = 5;
constexpr int LOAD_NO_MEMORY = 8;

// The 80 tensor blocks and the ten pointer tables; owned here, null when absent.
constinit void* tensorBlocks[STAGE_COUNT][TENSORS_PER_STAGE] = {};
constinit const float** patternTables[STAGE_COUNT] = {};
// Set once every tensor was read in full; a short file leaves allocated blocks behind.
constinit bool tensorsComplete = false;

// std::aligned_alloc wants a size that is a multiple of the alignment.
void* allocate_aligned(std::size_t bytes) {
    constexpr std::size_t ALIGNMENT = 64;
    const std::size_t rounded = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    return std::aligned_alloc(ALIGNMENT, rounded == 0 ? ALIGNMENT : rounded);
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
        stageNetworks[k] = StageNetwork{
            .patternTable = table,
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
        for (auto*& block : tensorBlocks[k]) {
            std::free(block);
            block = nullptr;
        }
    }
}

}  // namespace brakka
