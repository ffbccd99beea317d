// The engine state the searches need, set up without the Python module, and
// the seeded positions the search tests share.
//
// `EngineScope` stands in for engine initialisation for one test case: the
// thread count, the 768 MiB of tables (allocated once per run, cleared for each
// scope), optionally the evaluation pool of W workers, no opening library, and
// a small random network written by the tests themselves (seeded, so every run
// searches the same values; written once per run into a scratch directory that
// is removed at exit).  The destructor stops the workers and releases the
// weights, so other test files find the engine as they left it.  Test cases
// that create the pool or reach the root tasks run several threads and carry
// "[threads]" in their names.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/evaluation/weights.hpp"
#include "engine/library/library.hpp"
#include "engine/midgame/root.hpp"
#include "engine/midgame/shallow_search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/root_tasks.hpp"
#include "engine/search/tables.hpp"
#include "tests/cpp/check.hpp"

namespace engine_fixture {

using brakka::Bitboards;

// Files and tables that live for the whole run; released at exit.
struct RunResources {
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("brakka-search-" + std::to_string(getpid()));
    std::string networkPath;
    ~RunResources() {
        brakka::tables_release();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

inline RunResources& run_resources() {
    static RunResources resources;
    return resources;
}

template <class T>
void write_tensor(std::FILE* file, const std::vector<T>& values) {
    std::fwrite(values.data(), sizeof(T), values.size(), file);
}

// SplitMix64: 15 MB of weights from a generator whose whole state is one
// word, cheap even under a sanitizer.
struct SplitMix {
    using result_type = uint64_t;
    uint64_t state;
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~uint64_t{0}; }
    uint64_t operator()() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// A network of random weights at a scale that keeps most values well inside
// -64..64: each stage lists a random choice of pattern codes, and the classing
// weights are small integers so that move classes tie now and then.
inline std::string write_random_network(const std::filesystem::path& path, uint64_t seed) {
    using namespace brakka;
    SplitMix rng{seed};
    // uniform in [-1, 1)
    const auto unit = [&rng] {
        return static_cast<float>(static_cast<int64_t>(rng() >> 11) - (int64_t{1} << 52)) * 0x1p-52f;
    };
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    if (file == nullptr) return {};
    std::fwrite("BRK1", 1, 4, file);
    std::vector<int32_t> allCodes(PATTERN_CODE_COUNT);
    std::iota(allCodes.begin(), allCodes.end(), 0);
    for (int k = 0; k < STAGE_COUNT; ++k) {
        std::shuffle(allCodes.begin(), allCodes.end(), rng);
        const std::vector<int32_t> codes(allCodes.begin(), allCodes.begin() + STAGE_CODE_COUNT[k]);
        const auto floats = [&](int tensor, float scale) {
            std::vector<float> v(tensor_elements(k, tensor));
            for (float& x : v) x = scale * unit();
            return v;
        };
        const auto integers = [&](int tensor, int spread) {
            std::vector<float> v(tensor_elements(k, tensor));
            for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % (2 * spread + 1)) - spread);
            return v;
        };
        write_tensor(file, codes);
        write_tensor(file, floats(1, 1.0f));
        write_tensor(file, floats(2, 0.1f));
        write_tensor(file, floats(3, 0.1f));
        write_tensor(file, floats(4, 0.005f));
        write_tensor(file, floats(5, 0.01f));
        write_tensor(file, integers(6, 3));
        write_tensor(file, integers(7, 2));
    }
    const bool written = std::ferror(file) == 0;
    std::fclose(file);
    return written ? path.string() : std::string{};
}

inline const std::string& network_path() {
    RunResources& run = run_resources();
    if (run.networkPath.empty()) {
        std::filesystem::create_directories(run.directory);
        run.networkPath = write_random_network(run.directory / "brakkamod.dat", 0x5EA2C4);
    }
    return run.networkPath;
}

class EngineScope {
public:
    // `threads` is the engine's thread count T (it sets K); the pool, when
    // wanted, gives the engine the pooled split: the pool gets the W workers of
    // that count and the task team its T - 1 threads, as in the engine.  Without
    // it (the engine's default split, K = T) every evaluation runs on the
    // searching thread and every root task on a fresh thread.
    explicit EngineScope(int threads = 4, bool withPool = false)
        : savedThreads_(brakka::threadCount), savedSplit_(brakka::threadSplit) {
        using namespace brakka;
        threadCount = threads;
        threadSplit = withPool ? ThreadSplit::Pooled : ThreadSplit::SearchOnly;
        abortFlag.store(0);
        REQUIRE(tables_allocate() == 0);
        tables_clear();
        pool_shutdown();
        task_team_shutdown();
        pool_set_eval_function(nullptr);
        if (withPool) {
            REQUIRE(pool_create(pool_worker_count(threads)) == 0);
            REQUIRE(task_team_create(threads - 1) == 0);
        }
        library_release();
        const std::string& path = network_path();
        REQUIRE(!path.empty());
        REQUIRE(load_weights_from(path.c_str()) == 0);
        REQUIRE(build_pattern_tables() == 0);
        fill_stage_network_by_ply();
    }
    ~EngineScope() {
        using namespace brakka;
        pool_shutdown();
        task_team_shutdown();
        release_weights();
        abortFlag.store(0);
        threadCount = savedThreads_;
        threadSplit = savedSplit_;
    }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;

private:
    int savedThreads_;
    brakka::ThreadSplit savedSplit_;
};

// ------------------------------------------------------------ positions

inline constexpr Bitboards START{0x0000000810000000ULL, 0x0000001008000000ULL};

inline int empties_of(Bitboards p) { return 64 - std::popcount(p.player | p.opponent); }

inline bool can_move(Bitboards p) { return brakka::legal_moves(p.player, p.opponent) != 0; }

inline bool game_over(Bitboards p) {
    return !can_move(p) && brakka::legal_moves(p.opponent, p.player) == 0;
}

// Every position of one random game from the start, in order: positions whose
// side to move must pass are included (followed by the swapped position), and
// so is the finished position.
inline std::vector<Bitboards> random_game(std::mt19937_64& rng) {
    std::vector<Bitboards> positions;
    Bitboards p = START;
    for (;;) {
        positions.push_back(p);
        uint64_t moves = brakka::legal_moves(p.player, p.opponent);
        if (moves == 0) {
            if (game_over(p)) return positions;
            p = brakka::pass_move(p);
            continue;
        }
        for (int skip = static_cast<int>(rng() % static_cast<uint64_t>(std::popcount(moves))); skip > 0; --skip)
            moves &= moves - 1;
        p = brakka::play_move(p, std::countr_zero(moves));
    }
}

// A position with exactly `empties` empty squares, its side to move able to
// play, from the next random game that has one.
inline Bitboards random_position(std::mt19937_64& rng, int empties) {
    for (;;) {
        for (const Bitboards& p : random_game(rng))
            if (empties_of(p) == empties && can_move(p)) return p;
    }
}

// Rows 1..8 top to bottom, columns A..H left to right; 'x' the side to move,
// 'o' the other side, anything else empty.
inline Bitboards diagram(const std::array<const char*, 8>& rows) {
    Bitboards p{0, 0};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            if (rows[r][c] == 'x') p.player |= brakka::square_bit(8 * r + c);
            if (rows[r][c] == 'o') p.opponent |= brakka::square_bit(8 * r + c);
        }
    }
    return p;
}

// The root of a position given with its side to move first, set up as the analysis
// request sets one up.
inline brakka::RootSearch root_of(Bitboards p, bool complete) {
    brakka::RootSearch root;
    root.position = p;
    root.ply = 60 - empties_of(p);
    root.complete = complete;
    root.iterate = brakka::run_root_schedule;
    root.shallow = brakka::search_shallow;
    brakka::abortFlag.store(0);
    return root;
}

}  // namespace engine_fixture
