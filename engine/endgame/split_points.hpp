// Split points: the endgame's null-window tests shared between threads, young brothers
// wait.
//
// A test node whose first move has not proved it (so, most likely, every move must be
// searched) publishes its remaining moves as a split point when some thread is idle.  The
// owner and the threads that join take the moves one at a time through an atomic index;
// the first move that proves the node cuts the split point, and everyone still searching
// below it unwinds by throwing SplitCut from its next node.  The owner returns only when
// every helper has left, so a split point lives on the owner's stack.  While it waits, the
// owner counts as an idle thread and helps at split points below its own (their results are
// what it waits for): idle, it makes the threads still at work below open them.
//
// Helpers are the root's other tasks (help_splits): instead of entering the same child as
// the root's first task, they wait for split points and take work from them.  The
// results are those of a search on one thread: every move of a split node gets the same
// test, and a node proved by any move is proved.  Without idle helpers (one thread) no
// node splits and the tree is the one-thread tree.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

struct SplitPoint;

// Searches move `index` of the split point's list; true when it proves the node.
using SplitMoveSearch = bool (*)(SplitPoint& split, int index);

struct SplitPoint {
    Bitboards position{};
    int bound = 0;
    int empties = 0;
    bool strict = false;
    const uint8_t* list = nullptr;  // the owner's move buffer, unchanged while the split lives
    int count = 0;
    SplitMoveSearch search = nullptr;
    SplitPoint* parent = nullptr;  // the split point the owner was searching under

    std::atomic<int> next{0};       // the next move to hand out
    std::atomic<int> cut{NOT_CUT};  // the index of the move that proved the node, else NOT_CUT
    std::atomic<int> helpers{0};    // threads other than the owner at work here
    // Set by the move searches when a guess of a selective test decided something below the
    // move (engine/endgame/solve.hpp): each thread counts its own guesses, and the owner
    // learns of the helpers' ones here once they have left.
    std::atomic<bool> guessed{false};

    // Registry links, under the registry's lock.
    SplitPoint* prevActive = nullptr;
    SplitPoint* nextActive = nullptr;

    static constexpr int NOT_CUT = -1;
    // Cut without a proving move: the owner was stopped (an abort or a cut above).
    static constexpr int ABANDONED = 64;
};

// Thrown from a node whose split point, or one above it, has been cut.
struct SplitCut {};

// The innermost split point whose move this thread is searching, null outside any.
inline constinit thread_local SplitPoint* currentSplit __attribute__((tls_model("initial-exec"))) = nullptr;

// Throws SplitCut when the thread's split point or one above it has been cut: the result
// it is working for is known.  Called on entry to the endgame's table nodes.
inline void check_split_cut() {
    for (const SplitPoint* s = currentSplit; s != nullptr; s = s->parent)
        if (s->cut.load(std::memory_order_relaxed) != SplitPoint::NOT_CUT) throw SplitCut{};
}

// Whether a thread waits for work, so that a split would be taken up.
bool split_wanted();

// Searches moves first .. count - 1 of `split` (filled in by the caller, `next` and `cut`
// untouched) with every helper that joins, and returns the index of the move that proved
// the node, or -1.  Throws SplitCut when a split point above was cut, and passes an abort
// on, in both cases only after every helper has left.
int split_search(SplitPoint& split, int first);

// Helps at split points until `done` is set or an abort is raised.
void help_splits(const std::atomic<bool>& done);

// The processor time, in nanoseconds, that threads spent in help_splits and in an owner's
// wait for its helpers without work since the previous call: with the processor time of
// the whole search, the share of it that the split points leave idle.
uint64_t split_idle_take();

}  // namespace brakka
