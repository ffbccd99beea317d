// Engine-wide search control: how many threads the engine was given, how they
// split between the evaluation pool and the root tasks, and the abort signal
// that every search node checks on entry.
//
// An analysis runs to the end of its depth schedule; the only early end is an
// abort (raised by engine termination), which every node of every thread sees
// through `abortFlag` and turns into a thrown RESULTAT_ANALYSE.  The value
// thrown by the searches is always RESULTAT_ABANDON (2); 0 is reserved for a
// request that must be failed outright and is never thrown by a search.
#pragma once

#include <atomic>

namespace brakka {

enum RESULTAT_ANALYSE : int {
    RESULTAT_ECHEC = 0,
    RESULTAT_ABANDON = 2,
};

// Number of search threads, 1..8 once the engine is initialised.
inline int threadCount = 0;

// 0 lets searches run; any other value makes every node throw on entry.
inline std::atomic<int> abortFlag{0};

// Throws when an abort was requested; called on entry to every search node.
inline void check_abort() {
    if (abortFlag.load(std::memory_order_relaxed) != 0) throw RESULTAT_ABANDON;
}

// Evaluation workers for T threads: 4 above six threads, else half of them.
constexpr int pool_worker_count(int threads) {
    const int w = threads > 6 ? 4 : threads / 2;
    return w > 32 ? 32 : w;
}

// Concurrent root tasks per root move: what the pool leaves, at least two.
constexpr int root_task_count(int threads) {
    const int k = threads - pool_worker_count(threads);
    return k < 2 ? 2 : k;
}

}  // namespace brakka
