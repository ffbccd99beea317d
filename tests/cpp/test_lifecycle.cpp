// The lifecycle entries: the processor test of engine_init on CPUID answers of real and
// made-up processors, the start from file paths and the stop from another thread.
#include "engine/interface/lifecycle.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "engine/interface/request.hpp"
#include "engine/search/tables.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/engine_fixture.hpp"

TEST_CASE("processor check: leaf 7 must exist and report AVX2 (EBX bit 5)") {
    struct Case {
        unsigned maxLeaf, leaf7Ebx;
        bool accepted;
    };
    const Case cases[] = {
        {0x16, 0x029C67AF, true},   // a Skylake desktop
        {0x10, 0x219C91A9, true},   // a Zen 2
        {7, 1u << 5, true},         // the bit alone is enough
        {0x0D, 0x00000281, false},  // a Sandy Bridge: AVX but no AVX2
        {7, ~(1u << 5), false},     // every other leaf-7 feature but AVX2
        {6, 0xFFFFFFFF, false},     // leaf 7 absent: its register content means nothing
        {0, 0, false},
    };
    for (const Case& c : cases) CHECK_EQ(brakka::processor_supports_engine(c.maxLeaf, c.leaf7Ebx), c.accepted);
}

namespace {

// The start position as the external 100-byte Board (border 4, White 1, Black 2).
std::array<uint8_t, 100> start_board() {
    std::array<uint8_t, 100> board;
    for (int cell = 0; cell < 100; ++cell) board[cell] = cell % 10 == 0 || cell % 10 == 9 || cell < 10 || cell > 90 ? 4 : 0;
    board[44] = board[55] = 1;
    board[45] = board[54] = 2;
    return board;
}

}  // namespace

TEST_CASE("lifecycle: engine_init_from reads the files at its paths; engine_stop ends the running analysis only [threads]") {
    using namespace brakka;
    lifecycle_override_processors(4);
    CHECK_EQ(engine_init_from("/nonexistent/network.bin", nullptr), static_cast<int>(ERREURS_WEIGHTS));
    REQUIRE(engine_init_from(engine_fixture::network_path().c_str(), nullptr) == ERREURS_NONE);
    const std::array<uint8_t, 100> board = start_board();
    int moves[RESULT_CAPACITY];
    float values[RESULT_CAPACITY];

    // Nothing runs: nothing to stop, and nothing left to stop the next analysis.
    engine_stop();
    AnalysisReport report;
    CHECK_EQ(engine_evaluate(board.data(), BLACK, moves, values, 4, true, nullptr, &report), 4);
    CHECK(!report.polledStop);

    // A deep search, stopped from another thread once its first iteration is done.
    std::atomic<bool> searching{false};
    AnalysisControl control;
    control.context = &searching;
    control.iterationDone = [](void* context) {
        static_cast<std::atomic<bool>*>(context)->store(true);
        return false;
    };
    int count = -1;
    std::thread analysing([&] { count = engine_evaluate(board.data(), BLACK, moves, values, 16, true, &control, &report); });
    while (!searching.load()) std::this_thread::yield();
    engine_stop();
    analysing.join();
    CHECK(report.polledStop && !report.cutShort);
    CHECK_EQ(count, 0);

    CHECK_EQ(engine_evaluate(board.data(), BLACK, moves, values, 4, true, nullptr, &report), 4);
    CHECK(!report.polledStop);
    engine_terminate();
    lifecycle_override_processors(0);
}

TEST_CASE("lifecycle: a stop while an analysis zeroes the tables ends it; the next answers as ever [threads]") {
    using namespace brakka;
    lifecycle_override_processors(4);
    const std::array<uint8_t, 100> board = start_board();
    const auto answer = [&board] {
        int moves[RESULT_CAPACITY];
        float values[RESULT_CAPACITY];
        AnalysisReport report;
        const int count = engine_evaluate(board.data(), BLACK, moves, values, 6, true, nullptr, &report);
        std::vector<std::pair<int, float>> pairs;
        for (int i = 0; i < count; ++i) pairs.emplace_back(moves[i], values[i]);
        return pairs;
    };
    REQUIRE(engine_init_from(engine_fixture::network_path().c_str(), nullptr) == ERREURS_NONE);
    const std::vector<std::pair<int, float>> expected = answer();
    REQUIRE(expected.size() == 4);
    engine_terminate();

    // The analysis after generation 255 zeroes the 768 MiB of tables first (the start zeroed
    // them too, outside any analysis).  The poll (on a fresh thread, which has not polled yet)
    // runs during that zeroing, and its stop ends the analysis before any node is searched.
    REQUIRE(engine_init_from(engine_fixture::network_path().c_str(), nullptr) == ERREURS_NONE);
    REQUIRE(tables_generation() == 1);
    while (tables_generation() != 255) tables_new_generation();
    tablesCleared = false;
    int polls = 0;
    AnalysisControl control;
    control.context = &polls;
    control.poll = [](void* context) {
        ++*static_cast<int*>(context);
        return true;
    };
    AnalysisReport report;
    int count = -1;
    std::thread analysing([&] {
        int moves[RESULT_CAPACITY];
        float values[RESULT_CAPACITY];
        count = engine_evaluate(board.data(), BLACK, moves, values, 6, true, &control, &report);
    });
    analysing.join();
    CHECK_EQ(polls, 1);
    CHECK(report.polledStop);
    CHECK_EQ(count, 0);
    CHECK_EQ(report.nodes, uint64_t{0});
    // The tables it left partly zeroed are zeroed again by the next analysis.
    CHECK(answer() == expected);
    engine_terminate();
    lifecycle_override_processors(0);
}
