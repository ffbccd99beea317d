// The evaluation pool: W worker threads that evaluate a batch of positions with
// the network while the search thread that submitted it works on something else.
//
// One search thread at a time owns the pool for one batch.  It takes the pool
// with `pool_try_acquire` (an atomic exchange on the busy flag, never waited
// for: a thread that finds the pool busy evaluates on its own thread), deals
// positions to the slots with `pool_enqueue`, wakes the workers with
// `pool_dispatch`, may publish per-item early-stop bounds with `pool_set_bound`
// while they run, spins in `pool_collect` until every slot it used is done, reads
// `pool_result` per item and gives the pool back with `pool_release`.
//
// Item k of a batch (counting from 0 since the pool was acquired) lives in slot
// k mod W at place k div W: positions are dealt to the slots in turn, so a batch
// of n items keeps min(n, W) workers busy.  Results come back indexed by k.
//
// Early stop: a worker compares each result with its item's bound after
// evaluating it.  When the result reaches the bound (>= with `atOrAbove`, <=
// otherwise) the worker raises the stop flag and ends its batch; every other
// worker ends its batch after the item it is evaluating.  Items never evaluated
// read NO_SCORE, which no network value can be (values lie in -64..64).
//
// Hand-off between the owner and a worker, per slot:
// - the worker holds the slot lock except while it waits for work; before it
//   sleeps on the condition variable it takes the condition mutex, then
//   releases the slot lock, so the owner's go = 1 (under the slot lock)
//   followed by its signal (under the condition mutex) can never fall between
//   the worker's test of go and its wait: no signal is lost, and the go flag
//   makes spurious wake-ups harmless;
// - a worker that has just finished a batch first polls go for a few tens of
//   microseconds with the slot lock released, and only then goes to sleep: a
//   search hands the pool a batch every few microseconds, and waking a sleeping
//   thread costs more than the few network evaluations each worker receives.
//   The owner's dispatch is the same either way (with nobody waiting, the
//   signal is only a check); an idle pool sleeps, as between two analyses;
// - positions, count, results and bounds written before dispatch reach the
//   worker through the slot lock (the polling worker takes it again before it
//   reads them); results reach the owner through `done` (release store by
//   the worker, acquire load by the collector);
// - bounds written during the batch are atomics published direction first, so
//   a worker that reads a bound also reads its direction; an item evaluated
//   before its bound was published simply compares with NO_SCORE and goes on.
//
// Capacity: a slot holds EVAL_SLOT_ITEMS positions, so a batch holds at most
// `pool_capacity()` = 16 x W.  Callers with more positions evaluate on their own
// thread instead; an enqueue beyond capacity is ignored (never written out of
// bounds) and its item reads NO_SCORE.
//
// Lifetime: `pool_create` at engine initialisation, `pool_shutdown` at
// termination, both on the request thread while no search runs.  The engine
// starts workers only under the pooled thread split (engine/search/control.hpp);
// by default it has none.  Without a pool every `pool_try_acquire` fails, so the
// searches simply evaluate on their own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/board/square.hpp"

namespace brakka {

inline constexpr int EVAL_SLOT_ITEMS = 16;
inline constexpr int MAX_POOL_WORKERS = 32;

// Value of a position for its side to move, in discs: the network, or a
// stand-in that tests install with `pool_set_eval_function`.
using EvalFunction = float (*)(uint64_t own, uint64_t opponent);

// One worker's mailbox.  Fields the worker writes while the owner spins (done,
// results) and fields the owner writes while the worker runs (bounds) sit on
// separate cache lines.
struct alignas(64) EvalSlot {
    std::atomic<uint8_t> done{0};  // 1 once the worker has finished its batch
    std::atomic<uint8_t> go{0};    // 1 when a batch is ready; written under slotLock
    int count = 0;                 // positions in this slot's batch, 0..16; owner's
    std::thread worker;
    std::mutex slotLock;           // held by the worker except while it waits for work
    std::mutex conditionMutex;
    std::condition_variable condition;
    alignas(64) float result[EVAL_SLOT_ITEMS] = {};  // NO_SCORE until evaluated
    alignas(64) std::atomic<float> bound[EVAL_SLOT_ITEMS] = {};  // NO_SCORE = none
    std::atomic<uint8_t> direction[EVAL_SLOT_ITEMS] = {};         // 1: stop at >=, 0: at <=
    alignas(64) Bitboards positions[EVAL_SLOT_ITEMS] = {};        // side to move first
};

struct EvalPool {
    EvalSlot* slots = nullptr;  // `workers` slots, slot i served by worker thread i
    int workers = 0;
    int nextSlot = 0;           // owner's: slot receiving the next enqueued position
    int items = 0;              // owner's: items accepted into the batch being built
    int collected = 0;          // owner's: items of the last collected batch
    alignas(64) std::atomic<int> busy{0};           // 1 while a search thread owns the pool
    alignas(64) std::atomic<uint8_t> stopFlag{0};   // raised by a worker whose item met its bound
    std::atomic<uint8_t> terminateFlag{0};          // set once, at shutdown
    alignas(64) float results[EVAL_SLOT_ITEMS * MAX_POOL_WORKERS] = {};  // by item number
};

// Starts `workers` threads (clamped to 32; 0 or less creates no pool).  Returns
// 0, or 8 when memory or a thread cannot be obtained, in which case nothing is
// left running.  A second call while a pool exists changes nothing and returns 0.
int pool_create(int workers);

// Raises the terminate flag, wakes and joins every worker, frees the pool.
// Safe when no pool exists.  No batch may be in flight.
void pool_shutdown();

// In a forked child: forgets the pool without touching its workers, which are threads of
// the parent, or its locks, which they may have held.  Its memory is left behind.
void pool_abandon();

// W of the live pool, 0 when there is none.
int pool_workers();

// Positions one batch can hold: 16 x W (0 without a pool).
int pool_capacity();

// Takes the pool for the calling thread when it is free and resets the batch;
// false at once, changing nothing, when another thread owns it or there is no pool.
bool pool_try_acquire();

// Owner only.  Appends a position as the next item (bound NO_SCORE, result
// NO_SCORE); ignored beyond capacity.
void pool_enqueue(Bitboards position);

// Owner only.  Clears the stop flag and wakes every worker that received items.
void pool_dispatch();

// Owner only, after dispatch (any time before collect): early-stop bound of
// item k, met by a result >= bound when `atOrAbove`, <= bound otherwise.
void pool_set_bound(int item, float bound, bool atOrAbove);

// Owner only.  Waits (spinning) for every worker that received items, gathers
// the results by item number and empties the slots.
void pool_collect();

// Owner only, after collect: network value of item k, NO_SCORE when the batch
// stopped before it (or it was never accepted).
float pool_result(int item);

// True when the last collected batch was stopped early by a bound.
bool pool_stop_flag();

// Gives the pool back.
void pool_release();

// The worker loop of slot `index` (run by the pool's own threads).
void eval_worker(EvalPool* pool, int index);

// The evaluation the pool's workers (and the network ordering) use; nullptr
// restores `network_eval`.  Only change it while no batch is in flight.
void pool_set_eval_function(EvalFunction evaluate);
EvalFunction pool_eval_function();

}  // namespace brakka
