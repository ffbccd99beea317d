// Split points with stand-in move searches: each move of a split point records which
// thread searched it and then either answers at once or holds until the split point is
// cut (check_split_cut throws), so the cases control which move proves the node and can
// see that the others are stopped.  Waits carry a hang guard: a broken protocol makes a
// case fail, not hang.
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "engine/endgame/split_points.hpp"
#include "engine/search/control.hpp"
#include "tests/cpp/check.hpp"

using namespace brakka;

namespace {

constexpr int MOVES = 12;

struct Script {
    int proving = -1;   // the move that proves the node, -1: none
    int aborting = -1;  // the move whose search meets an abort
    bool holdOthers = false;  // other moves wait for a cut instead of answering
    int waits = -1;           // the move that answers only once another move has started
    std::array<std::atomic<int>, MOVES> searchedBy{};  // 1 + helper number, 0: not searched
    std::array<std::atomic<int>, MOVES> times{};
    std::atomic<int> stopped{0};  // searches ended by SplitCut
    std::atomic<int> started{0};
};

Script* script = nullptr;
thread_local int helperNumber = 0;

bool scripted_search(SplitPoint&, int index) {
    script->searchedBy[index].store(1 + helperNumber);
    script->times[index].fetch_add(1);
    script->started.fetch_add(1);
    if (index == script->aborting) {
        // Wait until a second move is under way, so that a helper is inside when it comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (script->started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        abortFlag.fetch_or(STOP_REQUESTED);
        throw RESULTAT_ABANDON;
    }
    if (index == script->proving) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (script->started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return true;
    }
    if (index == script->waits) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (script->started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    if (script->holdOthers) {
        // Held moves only end by a cut or an abort.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            check_abort();
            try {
                check_split_cut();
            } catch (const SplitCut&) {
                script->stopped.fetch_add(1);
                throw;
            }
            std::this_thread::yield();
        }
    }
    return false;
}

// Runs split_search from move `first` on this thread with `helpers` threads in
// help_splits; returns its result, or -2 when it threw RESULTAT_ABANDON.
int run_split(int helpers, Script& s, int first = 1) {
    script = &s;
    abortFlag.store(0);
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int h = 0; h < helpers; ++h) {
        threads.emplace_back([&done, &ready, h] {
            helperNumber = h + 1;
            ready.fetch_add(1);
            help_splits(done);
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ready.load() < helpers || !split_wanted()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::array<uint8_t, MOVES> list{};
    for (int i = 0; i < MOVES; ++i) list[i] = static_cast<uint8_t>(i);
    SplitPoint split;
    split.empties = 20;
    split.list = list.data();
    split.count = MOVES;
    split.search = &scripted_search;
    int result;
    try {
        result = split_search(split, first);
    } catch (RESULTAT_ANALYSE) {
        result = -2;
    }
    // Nobody may still be inside the split point once split_search has returned.
    const int helpersLeft = split.helpers.load();
    done.store(true);
    for (std::thread& t : threads) t.join();
    abortFlag.store(0);
    script = nullptr;
    return helpersLeft == 0 ? result : -3;
}

}  // namespace

TEST_CASE("split points: every move from the first shared searched once, by several threads, when none proves the node [threads]") {
    // A node splits after its first move, or later when a thread falls idle while the owner
    // searches its moves one by one: the moves before `first` are the owner's alone.
    for (const int first : {1, 4, MOVES - 2}) {
        Script s;
        s.waits = first;
        CHECK_EQ(run_split(3, s, first), -1);
        std::set<int> threads;
        for (int i = 0; i < first; ++i) CHECK_EQ(s.times[i].load(), 0);
        for (int i = first; i < MOVES; ++i) {
            CHECK_EQ(s.times[i].load(), 1);
            threads.insert(s.searchedBy[i].load());
        }
        CHECK(threads.size() >= 2);
    }
}

TEST_CASE("split points: the processor time of threads waiting for work is counted, once [threads]") {
    split_idle_take();
    Script s;
    s.waits = 1;
    CHECK_EQ(run_split(2, s), -1);
    // The helpers wait for the split point to open, and for the next one after their move.
    CHECK(split_idle_take() > 0);
    CHECK_EQ(split_idle_take(), uint64_t{0});
}

TEST_CASE("split points: a proving move stops the moves still searched and is returned [threads]") {
    // Four threads hold the first four moves, so the proving move is among them.
    for (const int proving : {1, 2, 4}) {
        Script s;
        s.proving = proving;
        s.holdOthers = true;
        CHECK_EQ(run_split(3, s), proving);
        // Moves were held until the cut, so every other move started was stopped by it.
        CHECK(s.stopped.load() >= 1);
        CHECK_EQ(s.stopped.load(), s.started.load() - 1);
    }
}

TEST_CASE("split points: an abort reaches the owner after every helper has left [threads]") {
    for (const int aborting : {1, 3}) {
        Script s;
        s.aborting = aborting;
        s.holdOthers = true;
        CHECK_EQ(run_split(3, s), -2);
    }
}

TEST_CASE("split points: no thread counts as idle once the helpers have gone, so nothing splits") {
    CHECK(!split_wanted());
}
