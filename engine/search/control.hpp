// Engine-wide search control: how many threads the engine was given, how they
// split between the evaluation pool and the root tasks, and the abort signal
// that every search node checks on entry.
//
// An analysis runs to the end of its depth schedule unless it is stopped: by
// engine termination, by its caller's poll (a signal to handle) or by one of its
// limits (time, nodes).  Every node of every thread sees the stop through
// `abortFlag` and turns it into a thrown RESULTAT_ABANDON.
#pragma once

#include <atomic>
#include <cstdint>

namespace brakka {

enum RESULTAT_ANALYSE : int {
    RESULTAT_ABANDON = 2,
};

// Number of search threads, 1..8 once the engine is initialised.
inline int threadCount = 0;

// 0 lets searches run; any other value makes every node throw on entry.
inline std::atomic<int> abortFlag{0};

// A bit of abortFlag that stops the other tasks of a root move once one of them has
// delivered its value; the root clears it when the tasks are collected.
inline constexpr int STOP_SIBLINGS = 4;
// The bit the stop rules below raise: the analysis as a whole ends.
inline constexpr int STOP_REQUESTED = 8;

// Throws when an abort was requested; called on entry to every search node.
inline void check_abort() {
    if (abortFlag.load(std::memory_order_relaxed) != 0) throw RESULTAT_ABANDON;
}

// Node counting.  A node is every position the search enters, as the field counts them: the
// nodes of the searches, their frontier and the children they evaluate (by the network, the
// pool's included, or as final), the positions of the ordering searches and the exact
// solver's leaves down to one empty square.  Each search thread counts the nodes it enters
// in its own counter and adds it to `nodesSearched` when it stops (the root tasks as they
// end, the analysing thread in take_nodes), so the hot path never touches a shared cache
// line.  An analysis starts the count afresh.  Initial-exec TLS keeps the counter at a fixed
// offset from the thread pointer: one add per node, also inside the dynamically loaded
// module, where the general model would call into the loader.
inline constinit thread_local uint64_t threadNodes __attribute__((tls_model("initial-exec"))) = 0;
inline std::atomic<uint64_t> nodesSearched{0};

inline void count_node() { ++threadNodes; }
inline void count_nodes(uint64_t count) { threadNodes += count; }

// Adds this thread's count to the total.
inline void flush_nodes() {
    nodesSearched.fetch_add(threadNodes, std::memory_order_relaxed);
    threadNodes = 0;
}

// The total since the previous call, this thread's count included; every other search
// thread must have ended (and flushed) before.
inline uint64_t take_nodes() {
    flush_nodes();
    return nodesSearched.exchange(0, std::memory_order_relaxed);
}

// Flushes the thread's count when a search task ends, by return or by exception.
struct NodeFlush {
    NodeFlush() = default;
    NodeFlush(const NodeFlush&) = delete;
    NodeFlush& operator=(const NodeFlush&) = delete;
    ~NodeFlush() { flush_nodes(); }
};

// What may stop one analysis besides termination.  The caller's poll runs on the
// analysing thread only (the thread that entered the engine: a binding may need that
// thread to look at its signals) about every POLL_INTERVAL_NS, from the nodes it searches,
// from its network evaluations (every POLL_EVALUATIONS), while it waits for its root tasks
// and while the tables are zeroed; the limits are checked by every search thread every
// POLL_NODES nodes.  Set by the request around one analysis, the limits once its search
// starts (a zeroing of the tables before it counts for neither limit).
struct StopRules {
    bool (*poll)(void* context) = nullptr;  // true: stop now
    // Called on the analysing thread after each completed root iteration; true: stop now.
    bool (*iterationDone)(void* context) = nullptr;
    void* context = nullptr;
    uint64_t deadlineNs = 0;  // on the steady clock (now_ns); 0: none
    uint64_t maxNodes = 0;    // 0: none
};
inline StopRules stopRules;

enum class StopCause : int { None = 0, Poll = 1, Limit = 2 };
// Why the current analysis was stopped; written once, by the first rule that fires.
inline std::atomic<int> stopCause{0};

inline constexpr uint64_t POLL_NODES = 4096;
// A network evaluation costs as much as dozens of endgame nodes, and the midgame's counted
// nodes are mostly the parents of frontier nodes, which evaluate every child: counted by
// nodes alone, the analysing thread would reach its caller's poll only every few hundred
// milliseconds.  So evaluations lead to the poll too (not to the limits, whose checks every
// few thousand nodes let the shortest analyses end their first iteration).
inline constexpr uint64_t POLL_EVALUATIONS = 256;
inline constexpr uint64_t POLL_INTERVAL_NS = 20'000'000;

// Network evaluations of this thread since it last looked at the caller's poll.
inline constinit thread_local uint64_t threadEvaluations __attribute__((tls_model("initial-exec"))) = 0;

// The thread the current analysis runs on (see StopRules).
inline constinit thread_local bool analysingThread __attribute__((tls_model("initial-exec"))) = false;

uint64_t now_ns();

// Stops the analysis for `cause` (the first cause given is kept).
void stop_analysis(StopCause cause);

// The nodes of the analysis so far, this thread's included (the others' up to their last
// flush, at most POLL_NODES behind).
inline uint64_t nodes_so_far() { return nodesSearched.load(std::memory_order_relaxed) + threadNodes; }

// Flushes this thread's node count and applies the stop rules (the poll only on the
// analysing thread, at most every POLL_INTERVAL_NS).
void poll_stop_rules();

// Runs the caller's poll alone, on the analysing thread and at most every POLL_INTERVAL_NS
// (elsewhere nothing): for work that is no search node.
void poll_caller();

// Called by the searches for the network evaluations they make (or wait for) outside a
// counted node: `count` of them.
inline void count_evaluations(uint64_t count) {
    if ((threadEvaluations += count) < POLL_EVALUATIONS) return;
    threadEvaluations = 0;
    poll_caller();
}

// Called on entry to every search node that can be stopped.
inline void enter_node() {
    check_abort();
    if (++threadNodes >= POLL_NODES) poll_stop_rules();
}

// How the threads split between root tasks and the evaluation pool, fixed when the
// engine starts (it starts the pool).  An evaluation read from the slot products costs
// less than handing it to another thread, so by default every thread runs root tasks
// and evaluates its own positions, without a pool; the pooled split gives the pool
// pooled_worker_count(T) of the T threads and the roots the rest.
enum class ThreadSplit : int { SearchOnly = 0, Pooled = 1 };
inline ThreadSplit threadSplit = ThreadSplit::SearchOnly;

// Evaluation workers of the pooled split for T threads: 4 above six threads, else half
// of them.
constexpr int pooled_worker_count(int threads) {
    const int w = threads > 6 ? 4 : threads / 2;
    return w > 32 ? 32 : w;
}

// Evaluation workers for T threads under the engine's split.
inline int pool_worker_count(int threads) {
    return threadSplit == ThreadSplit::Pooled ? pooled_worker_count(threads) : 0;
}

// Concurrent root tasks per root move: what the pool leaves, at least two; on one thread (a
// start that chose it) one, so that one thread writes the tables in one order and an analysis
// gives the same records and node count each time.
inline int root_task_count(int threads) {
    if (threads == 1) return 1;
    const int k = threads - pool_worker_count(threads);
    return k < 2 ? 2 : k;
}

}  // namespace brakka
