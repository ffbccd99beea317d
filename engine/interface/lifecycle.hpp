// The engine's lifecycle: one process-wide engine, started by engine_init and
// stopped by engine_terminate.
//
// The engine core is compiled for AVX2/BMI2/FMA/POPCNT, but the module must load
// and refuse cleanly on any x86-64 processor.  So the lifecycle is split in two:
//
//   lifecycle_baseline.cpp  (baseline x86-64) the state machine, the removal of a
//                           leftover trace file, the processor check and the stop
//                           request of another thread.  Nothing of the engine core
//                           runs before that check has passed.
//   lifecycle.cpp           (engine core) everything after the check: thread count,
//                           allocations, worker pool, weights, library; and the
//                           release of all of it.
//
// This header holds declarations only, so that including it in the baseline file
// cannot pull engine-core code into the pre-check path.
//
// States:
//   uninitialised  nothing set up; analyses are refused; engine_terminate is a no-op.
//   ready          engine_init returned 0; analyses run.  A second engine_init
//                  changes nothing and returns 0 again, except that one asking
//                  for the library loads it (again), from the working directory
//                  or the path given: its code is that of the load (6 for a
//                  damaged file, which leaves the engine ready, without library).
//   failed         engine_init returned a code; what it set up stays in place,
//                  analyses are refused.  engine_terminate releases the leftovers;
//                  a new engine_init releases them first, then starts afresh.
// engine_terminate always ends in `uninitialised`, so init -> terminate -> init works.
//
// A forked child inherits the engine's memory but none of its threads: the engine belongs
// to the parent (engine_inherited).  Analyses must not run there; engine_terminate releases
// the memory without waiting for the absent threads, and engine_init starts afresh.
#pragma once

namespace brakka {

// Results of engine_init.  The engine itself produces 3, 4, 5, 6 and 8; the
// rest belongs to the module's message vocabulary.
enum ERREURS : int {
    ERREURS_NONE = 0,
    ERREURS_INITIALISATION = 1,
    ERREURS_POPCNT = 2,
    ERREURS_AVX2 = 3,
    ERREURS_CORES = 4,
    ERREURS_WEIGHTS = 5,
    ERREURS_LIBRARY = 6,
    ERREURS_FILE = 7,
    ERREURS_MEMORY = 8,
};

enum class EngineState : int { Uninitialised = 0, Ready = 1, Failed = 2 };

// The engine needs at least this many logical processors and searches with at
// most MAX_THREADS of them.
inline constexpr int MIN_PROCESSORS = 4;
inline constexpr int MAX_THREADS = 8;

// What a start may choose instead of the defaults (0 keeps a default):
//   threads     search threads, MIN_CHOSEN_THREADS..MAX_THREADS, whatever the processor count
//               (the default takes the processors, at most MAX_THREADS, and refuses fewer than
//               MIN_PROCESSORS).  With more than one thread the roots run at least two tasks at
//               once; one thread runs one task alone, whose analyses then repeat exactly.
//   tableBits   log2 of the slots of each search table, MIN_TABLE_BITS..MAX_TABLE_BITS (default
//               TABLE_BITS: 768 MiB in all, 96 bytes a slot over the four tables).
//   pooled      the pooled thread split (engine/search/control.hpp), for tests and timings
//               only; a start takes it from lifecycle_override_split.
// A start that finds the engine ready changes none of them.
struct StartOptions {
    int threads = 0;
    int tableBits = 0;
    bool pooled = false;
};
inline constexpr int MIN_CHOSEN_THREADS = 1;

// Name of the leftover file that engine_init deletes from the working directory.
inline constexpr const char* TRACE_FILE_NAME = "Brakka trace.txt";
// The files engine_init reads from the working directory.
inline constexpr const char* WEIGHTS_FILE_NAME = "brakkamod.dat";
inline constexpr const char* LIBRARY_FILE_NAME = "BRAKKA.bib";

// ------------------------------------------------------------ baseline x86-64

// Starts the engine (see the states above) from the files of the working directory, after
// deleting a leftover trace file there; returns an ERREURS code.
// `loadLibrary`: load "BRAKKA.bib" (a missing file is no error; a name that is no regular
// file or cannot be opened is a damaged library), else run without library.  A weights
// file that is missing, no regular file or cannot be opened is a damaged one (5).
int engine_init(bool loadLibrary);

// engine_init from the files at these paths, `libraryPath` null for no library (a missing
// file is no error either); the working directory is neither read nor written.
int engine_init_from(const char* weightsPath, const char* libraryPath);

// engine_init_from with chosen thread count and table size (out of range: ERREURS_INITIALISATION).
int engine_init_with(const char* weightsPath, const char* libraryPath, StartOptions options);

// Stops and joins every worker and frees everything large; no-op when uninitialised.
void engine_terminate();

EngineState engine_state();

// The engine was started (or its start failed) in another process, of which this one is
// a fork.
bool engine_inherited();

// A snapshot for tests: the state, the search threads and the live evaluation
// workers (0 when none).
struct EngineReport {
    EngineState state;
    int threads;
    int poolWorkers;
};
EngineReport engine_report();

// The processor test of engine_init, from CPUID: the highest basic leaf must be
// at least 7 and leaf 7 (sub-leaf 0) must report AVX2 in bit 5 of EBX.
bool processor_supports_engine(unsigned maxBasicLeaf, unsigned leaf7Ebx);

// Makes engine_init see `count` logical processors instead of the operating
// system's number; 0 restores the real one.  For tests of the thread rules.
void lifecycle_override_processors(int count);

// Makes engine_init start the pooled thread split (true) or the default one where every
// thread searches (false).  For tests and timings of the two splits.
void lifecycle_override_split(bool pooled);

// Stops the running analysis as its poll would: it ends at once, without results, and
// reports polledStop.  Does nothing when no analysis runs.  Any thread may call it, at
// any time, without the caller's lock around the engine: it enters the engine core only
// while an analysis runs, so it is safe before the processor check too.
void engine_stop();

// The analysis request marks the span of one analysis during which engine_stop reaches it
// (from the reset of its stop signal to its end), so that a stop never outlives it.
void lifecycle_analysis_running(bool running);

// ------------------------------------------------------------ engine core
// Called only by the entries above (engine_init, engine_terminate, engine_stop), after the
// processor check passed.

// Steps from the thread count on: `reportedProcessors` is what the operating
// system (or the override) reports, used when `options` chooses no thread count; the files as
// engine_init_from takes them.  Returns an ERREURS code; on failure what was set up stays for
// lifecycle_stop.
int lifecycle_start(const char* weightsPath, const char* libraryPath, int reportedProcessors, StartOptions options);

// Releases everything lifecycle_start set up, whether it completed or not.
void lifecycle_stop();

// Loads the library into a ready engine (no analysis runs); an ERREURS code.
int lifecycle_load_library(const char* path);

// engine_stop's work, while an analysis runs.
void lifecycle_stop_analysis();

// lifecycle_stop for a forked child: frees the memory, leaves the parent's threads alone.
void lifecycle_abandon();

// threadCount and the evaluation pool's live worker count.
int lifecycle_threads();
int lifecycle_pool_workers();

}  // namespace brakka
