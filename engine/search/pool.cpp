// The evaluation pool; the protocol and its memory ordering are described in
// pool.hpp.  The pool object is reached through one pointer that only the
// request thread changes (at initialisation and termination, while no search
// runs); search threads and workers are started after it is set and joined
// before it is cleared, so they always see a stable value.
#include "engine/search/pool.hpp"

#include <immintrin.h>

#include <chrono>
#include <new>
#include <system_error>

#include "engine/evaluation/network.hpp"

namespace brakka {

namespace {

constinit EvalPool* evalPool = nullptr;

constinit std::atomic<EvalFunction> poolEvalFunction{&network_eval};

// Raises the terminate flag, then wakes and joins every worker that has a
// thread.  A sleeping or polling worker sees go = 1, then the flag, and leaves
// without evaluating; a worker finishing a batch sees the flag at the top of
// its loop.
void stop_workers(EvalPool& pool) {
    pool.terminateFlag.store(1, std::memory_order_release);
    for (int i = 0; i < pool.workers; ++i) {
        EvalSlot& slot = pool.slots[i];
        if (!slot.worker.joinable()) continue;
        {
            std::lock_guard<std::mutex> held(slot.slotLock);
            slot.go.store(1, std::memory_order_relaxed);
        }
        {
            std::lock_guard<std::mutex> held(slot.conditionMutex);
            slot.condition.notify_one();
        }
        slot.worker.join();
    }
}

void free_pool(EvalPool* pool) {
    delete[] pool->slots;
    delete pool;
}

// How long a worker polls for its next batch before it sleeps.  Batches follow
// each other closely during a search, and a wake-up through the condition
// variable takes longer than a whole frontier batch.
constexpr auto WORKER_POLL_TIME = std::chrono::microseconds(50);

// Polls go with the slot lock released, until it is set or the poll time is
// over; the caller takes the slot lock back before looking at the batch.
void poll_for_work(EvalSlot& slot, std::unique_lock<std::mutex>& slotHeld) {
    slotHeld.unlock();
    const auto deadline = std::chrono::steady_clock::now() + WORKER_POLL_TIME;
    for (unsigned spins = 1; slot.go.load(std::memory_order_relaxed) == 0; ++spins) {
        _mm_pause();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > deadline) break;
    }
    slotHeld.lock();
}

inline bool bound_reached(float result, float bound, uint8_t atOrAbove) {
    return atOrAbove != 0 ? result >= bound : result <= bound;
}

}  // namespace

void eval_worker(EvalPool* pool, int index) {
    EvalSlot& slot = pool->slots[index];
    std::unique_lock<std::mutex> slotHeld(slot.slotLock);
    while (pool->terminateFlag.load(std::memory_order_acquire) == 0) {
        if (slot.go.load(std::memory_order_relaxed) == 0) poll_for_work(slot, slotHeld);
        while (slot.go.load(std::memory_order_relaxed) == 0) {
            std::unique_lock<std::mutex> sleeping(slot.conditionMutex);
            slotHeld.unlock();
            slot.condition.wait(sleeping);
            sleeping.unlock();
            slotHeld.lock();
        }
        if (pool->terminateFlag.load(std::memory_order_acquire) != 0) break;

        const EvalFunction evaluate = poolEvalFunction.load(std::memory_order_relaxed);
        const int count = slot.count;
        for (int j = 0; j < count; ++j) {
            const float value = evaluate(slot.positions[j].player, slot.positions[j].opponent);
            slot.result[j] = value;
            // The bound is read after the evaluation so that one published
            // meanwhile still takes effect for this item.
            const float bound = slot.bound[j].load(std::memory_order_acquire);
            if (bound != NO_SCORE &&
                bound_reached(value, bound, slot.direction[j].load(std::memory_order_relaxed))) {
                pool->stopFlag.store(1, std::memory_order_relaxed);
                break;
            }
            if (pool->stopFlag.load(std::memory_order_relaxed) != 0) break;
        }
        slot.done.store(1, std::memory_order_release);
        slot.go.store(0, std::memory_order_relaxed);
    }
}

int pool_create(int workers) {
    if (evalPool != nullptr || workers <= 0) return 0;
    if (workers > MAX_POOL_WORKERS) workers = MAX_POOL_WORKERS;

    EvalPool* pool = new (std::nothrow) EvalPool;
    if (pool == nullptr) return 8;
    pool->slots = new (std::nothrow) EvalSlot[workers];
    if (pool->slots == nullptr) {
        delete pool;
        return 8;
    }
    pool->workers = workers;
    for (int i = 0; i < workers; ++i) pool->slots[i].direction[0].store(1, std::memory_order_relaxed);

    for (int i = 0; i < workers; ++i) {
        try {
            pool->slots[i].worker = std::thread(eval_worker, pool, i);
        } catch (const std::system_error&) {
            stop_workers(*pool);
            free_pool(pool);
            return 8;
        }
    }
    evalPool = pool;
    return 0;
}

void pool_abandon() { evalPool = nullptr; }

void pool_shutdown() {
    EvalPool* pool = evalPool;
    if (pool == nullptr) return;
    stop_workers(*pool);
    evalPool = nullptr;
    free_pool(pool);
}

int pool_workers() { return evalPool != nullptr ? evalPool->workers : 0; }

int pool_capacity() { return EVAL_SLOT_ITEMS * pool_workers(); }

bool pool_try_acquire() {
    EvalPool* pool = evalPool;
    if (pool == nullptr) return false;
    // Test before exchanging, so that threads polling a busy pool do not keep
    // stealing its cache line from the owner.
    if (pool->busy.load(std::memory_order_relaxed) != 0) return false;
    if (pool->busy.exchange(1, std::memory_order_acquire) != 0) return false;
    pool->nextSlot = 0;
    pool->items = 0;
    pool->collected = 0;
    for (int i = 0; i < pool->workers; ++i) {
        pool->slots[i].count = 0;
        pool->slots[i].done.exchange(0, std::memory_order_relaxed);
    }
    return true;
}

void pool_enqueue(Bitboards position) {
    EvalPool& pool = *evalPool;
    EvalSlot& slot = pool.slots[pool.nextSlot];
    // Slots fill in turn, so a full slot means a full batch.
    if (slot.count >= EVAL_SLOT_ITEMS) return;
    const int place = slot.count;
    slot.positions[place] = position;
    slot.result[place] = NO_SCORE;
    slot.bound[place].store(NO_SCORE, std::memory_order_relaxed);
    slot.count = place + 1;
    ++pool.items;
    if (++pool.nextSlot == pool.workers) pool.nextSlot = 0;
}

void pool_dispatch() {
    EvalPool& pool = *evalPool;
    pool.stopFlag.store(0, std::memory_order_relaxed);
    for (int i = 0; i < pool.workers; ++i) {
        EvalSlot& slot = pool.slots[i];
        if (slot.count == 0) continue;
        {
            std::lock_guard<std::mutex> held(slot.slotLock);
            slot.go.store(1, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> held(slot.conditionMutex);
        slot.condition.notify_one();
    }
}

void pool_set_bound(int item, float bound, bool atOrAbove) {
    EvalPool& pool = *evalPool;
    if (item < 0 || item >= pool.items) return;
    EvalSlot& slot = pool.slots[item % pool.workers];
    const int place = item / pool.workers;
    slot.direction[place].store(atOrAbove ? 1 : 0, std::memory_order_relaxed);
    slot.bound[place].store(bound, std::memory_order_release);
}

void pool_collect() {
    EvalPool& pool = *evalPool;
    const int w = pool.workers;
    for (int i = 0; i < w; ++i) {
        EvalSlot& slot = pool.slots[i];
        if (slot.count == 0) continue;
        while (slot.done.load(std::memory_order_acquire) == 0) _mm_pause();
        for (int j = 0; j < slot.count; ++j) pool.results[i + j * w] = slot.result[j];
        slot.done.exchange(0, std::memory_order_relaxed);
    }
    for (int i = 0; i < w; ++i) pool.slots[i].count = 0;
    pool.nextSlot = 0;
    pool.collected = pool.items;
    pool.items = 0;
}

float pool_result(int item) {
    const EvalPool& pool = *evalPool;
    return item >= 0 && item < pool.collected ? pool.results[item] : NO_SCORE;
}

bool pool_stop_flag() {
    return evalPool != nullptr && evalPool->stopFlag.load(std::memory_order_relaxed) != 0;
}

void pool_release() { evalPool->busy.store(0, std::memory_order_release); }

void pool_set_eval_function(EvalFunction evaluate) {
    poolEvalFunction.store(evaluate != nullptr ? evaluate : &network_eval, std::memory_order_relaxed);
}

EvalFunction pool_eval_function() { return poolEvalFunction.load(std::memory_order_relaxed); }

}  // namespace brakka
