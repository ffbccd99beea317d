// The engine-core half of the lifecycle: what engine_init does once the
// processor check has passed, and what engine_terminate releases.
//
// Start order (the first failing step returns its code; what it set up stays):
//   thread count -> search tables (zeroed) -> evaluation pool -> task team -> weights ->
//   pattern tables -> stage network by ply -> library.
// Stop order: abort every search, clear the tables, join the workers and the task
// team, free weights, tables and library.  Every release below is safe on a
// part that was never set up, so lifecycle_stop needs no record of how far
// lifecycle_start got.
#include "engine/interface/lifecycle.hpp"

#include "engine/evaluation/weights.hpp"
#include "engine/library/library.hpp"
#include "engine/search/control.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/root_tasks.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

int lifecycle_start(const char* weightsPath, const char* libraryPath, int reportedProcessors, StartOptions options) {
    const int tableBits = options.tableBits != 0 ? options.tableBits : TABLE_BITS;
    if (tableBits < MIN_TABLE_BITS || tableBits > MAX_TABLE_BITS) return ERREURS_INITIALISATION;
    if (options.threads != 0) {
        if (options.threads < MIN_CHOSEN_THREADS || options.threads > MAX_THREADS) return ERREURS_INITIALISATION;
        threadCount = options.threads;
    } else {
        threadCount = reportedProcessors < 1 ? 1 : reportedProcessors > MAX_THREADS ? MAX_THREADS : reportedProcessors;
        if (threadCount < MIN_PROCESSORS) return ERREURS_CORES;
    }

    threadSplit = options.pooled ? ThreadSplit::Pooled : ThreadSplit::SearchOnly;
    if (tables_allocate(tableBits) != 0) return ERREURS_MEMORY;
    // The first zeroing faults in all 768 MiB: a tenth of a second, and on some virtual machines
    // seconds when the kernel backs the huge pages.  Paid here, it is not taken from the first
    // analysis's time limit (a clock's move could lose its whole share to it).
    tables_clear();
    if (pool_create(pool_worker_count(threadCount)) != 0) return ERREURS_MEMORY;
    // The roots run one task on the analysing thread and the others on the team.
    if (task_team_create(threadCount - 1) != 0) return ERREURS_MEMORY;

    if (const int code = load_weights_from(weightsPath); code != 0) return code;
    if (const int code = build_pattern_tables(); code != 0) return code;
    fill_stage_network_by_ply();

    if (libraryPath != nullptr) return library_load_from(libraryPath);
    library_clear();
    return ERREURS_NONE;
}

void lifecycle_stop() {
    abortFlag.store(2);
    tables_clear();
    pool_shutdown();
    task_team_shutdown();
    release_weights();
    tables_release();
    library_release();
}

int lifecycle_load_library(const char* path) { return library_load_from(path); }

void lifecycle_stop_analysis() { stop_analysis(StopCause::Poll); }

void lifecycle_abandon() {
    pool_abandon();
    task_team_abandon();
    release_weights();
    tables_release();
    library_release();
}

int lifecycle_threads() { return threadCount; }

int lifecycle_pool_workers() { return pool_workers(); }

}  // namespace brakka
