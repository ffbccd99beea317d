// Split points; see split_points.hpp.
//
// The open split points form one list under a spin lock: they are opened and joined a few
// thousand times a second, and each hold of the lock is a handful of pointer steps.  A
// helper joins the open split point with the most empty squares (the most work left per
// move) that still has moves to hand out; `helpers` is raised under the lock, so once the
// owner has unlinked its split point nobody joins it any more and the owner only waits for
// the count to fall to zero.
#include "engine/endgame/split_points.hpp"

#include <immintrin.h>
#include <time.h>

#include <exception>

#include "engine/search/control.hpp"

namespace brakka {

namespace {

struct Registry {
    std::atomic<bool> locked{false};
    std::atomic<int> open{0};
    // Raised by every link: a join that found nothing can only find something after one.
    std::atomic<uint64_t> links{0};
    SplitPoint* head = nullptr;
};

constinit Registry registry;

// Threads in help_splits without a split point to work at.
constinit std::atomic<int> idleHelpers{0};

// Processor time the threads spent waiting for work (split_idle_take).
constinit std::atomic<uint64_t> idleNs{0};

uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// Counts the processor time of one stretch of waiting, however it ends.
class IdleClock {
public:
    IdleClock() : start_(thread_cpu_ns()) {}
    ~IdleClock() { stop(); }
    void stop() {
        if (start_ != 0) idleNs.fetch_add(thread_cpu_ns() - start_, std::memory_order_relaxed);
        start_ = 0;
    }
    void restart() { start_ = thread_cpu_ns(); }
    IdleClock(const IdleClock&) = delete;
    IdleClock& operator=(const IdleClock&) = delete;

private:
    uint64_t start_;
};

class RegistryLock {
public:
    RegistryLock() {
        while (registry.locked.exchange(true, std::memory_order_acquire))
            while (registry.locked.load(std::memory_order_relaxed)) _mm_pause();
    }
    ~RegistryLock() { registry.locked.store(false, std::memory_order_release); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

void link(SplitPoint& split) {
    const RegistryLock lock;
    split.prevActive = nullptr;
    split.nextActive = registry.head;
    if (registry.head != nullptr) registry.head->prevActive = &split;
    registry.head = &split;
    registry.open.fetch_add(1, std::memory_order_relaxed);
    registry.links.fetch_add(1, std::memory_order_relaxed);
}

void unlink(SplitPoint& split) {
    const RegistryLock lock;
    if (split.prevActive != nullptr)
        split.prevActive->nextActive = split.nextActive;
    else
        registry.head = split.nextActive;
    if (split.nextActive != nullptr) split.nextActive->prevActive = split.prevActive;
    registry.open.fetch_sub(1, std::memory_order_relaxed);
}

constexpr uint64_t NEVER = ~uint64_t{0};

bool lies_below(const SplitPoint* split, const SplitPoint* ancestor) {
    for (const SplitPoint* p = split->parent; p != nullptr; p = p->parent)
        if (p == ancestor) return true;
    return false;
}

// Joins the open split point with the most empty squares that has moves left, only among
// those below `below` when it is given; null when there is none.
// `seen` is the link count of the previous fruitless call, updated here.
SplitPoint* join(const SplitPoint* below, uint64_t& seen) {
    const uint64_t links = registry.links.load(std::memory_order_relaxed);
    if (links == seen || registry.open.load(std::memory_order_relaxed) == 0) return nullptr;
    const RegistryLock lock;
    seen = registry.links.load(std::memory_order_relaxed);
    SplitPoint* best = nullptr;
    for (SplitPoint* s = registry.head; s != nullptr; s = s->nextActive) {
        if (s->cut.load(std::memory_order_relaxed) != SplitPoint::NOT_CUT) continue;
        if (s->next.load(std::memory_order_relaxed) >= s->count) continue;
        if (best != nullptr && s->empties <= best->empties) continue;
        if (below != nullptr && !lies_below(s, below)) continue;
        best = s;
    }
    if (best != nullptr) {
        best->helpers.fetch_add(1, std::memory_order_relaxed);
        seen = NEVER;  // after this work, look again whatever happened meanwhile
    }
    return best;
}

// Takes moves of `split` until none is left or a move has proved the node; SplitCut from a
// cut at or above `split` passes through.
void work(SplitPoint& split) {
    struct Restore {
        SplitPoint* saved;
        ~Restore() { currentSplit = saved; }
    } const restore{currentSplit};
    currentSplit = &split;
    for (;;) {
        if (split.cut.load(std::memory_order_relaxed) != SplitPoint::NOT_CUT) return;
        const int i = split.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= split.count) return;
        if (split.search(split, i)) {
            int expected = SplitPoint::NOT_CUT;
            split.cut.compare_exchange_strong(expected, i, std::memory_order_relaxed);
            return;
        }
    }
}

// Works at a joined split point and leaves it, by return or by exception (an abort).
void help_at(SplitPoint& split) {
    struct Leave {
        SplitPoint& split;
        ~Leave() { split.helpers.fetch_sub(1, std::memory_order_release); }
    } const leave{split};
    try {
        work(split);
    } catch (const SplitCut&) {
        // The move it searched lost its purpose; the split point's owner has the answer.
    }
}

// Unlinks the split point and waits for its helpers, helping below it meanwhile; an abort
// met while helping is passed on once they have all left.  The analysing thread applies the
// stop rules while it waits: a helper's move near the root can take seconds, and only a
// stop raised meanwhile makes the helpers leave early.
void close(SplitPoint& split) {
    unlink(split);
    if (split.helpers.load(std::memory_order_acquire) == 0) return;
    // Waiting, the owner counts as idle, so that its helpers open split points below for it
    // to take: that shortens both the owner's waiting and the helpers'.
    idleHelpers.fetch_add(1, std::memory_order_relaxed);
    IdleClock waiting;
    std::exception_ptr pending;
    uint64_t seen = NEVER;
    unsigned spins = 0;
    while (split.helpers.load(std::memory_order_acquire) != 0) {
        if (analysingThread && ++spins % 1024 == 0) poll_stop_rules();
        if (!pending) {
            if (SplitPoint* below = join(&split, seen)) {
                idleHelpers.fetch_sub(1, std::memory_order_relaxed);
                waiting.stop();
                try {
                    help_at(*below);
                } catch (...) {
                    pending = std::current_exception();
                }
                waiting.restart();
                idleHelpers.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
        }
        _mm_pause();
    }
    idleHelpers.fetch_sub(1, std::memory_order_relaxed);
    if (pending) std::rethrow_exception(pending);
}

void abandon(SplitPoint& split) {
    int expected = SplitPoint::NOT_CUT;
    split.cut.compare_exchange_strong(expected, SplitPoint::ABANDONED, std::memory_order_relaxed);
}

}  // namespace

bool split_wanted() { return idleHelpers.load(std::memory_order_relaxed) > 0; }

uint64_t split_idle_take() { return idleNs.exchange(0, std::memory_order_relaxed); }

int split_search(SplitPoint& split, int first) {
    split.next.store(first, std::memory_order_relaxed);
    split.cut.store(SplitPoint::NOT_CUT, std::memory_order_relaxed);
    split.helpers.store(0, std::memory_order_relaxed);
    split.parent = currentSplit;
    link(split);
    try {
        work(split);
    } catch (const SplitCut&) {
        // Cut here (a helper proved the node) or above, where the helpers must stop too.
        abandon(split);
    } catch (...) {
        abandon(split);
        close(split);
        throw;
    }
    close(split);
    check_split_cut();
    const int cut = split.cut.load(std::memory_order_acquire);
    if (cut == SplitPoint::ABANDONED) throw SplitCut{};
    return cut;
}

void help_splits(const std::atomic<bool>& done) {
    struct Idle {
        Idle() { idleHelpers.fetch_add(1, std::memory_order_relaxed); }
        ~Idle() { idleHelpers.fetch_sub(1, std::memory_order_relaxed); }
    };
    // Not idle while at work; counted idle again however the work ends.
    struct Working {
        Working() { idleHelpers.fetch_sub(1, std::memory_order_relaxed); }
        ~Working() { idleHelpers.fetch_add(1, std::memory_order_relaxed); }
    };
    const Idle idle;
    IdleClock waiting;
    unsigned spins = 0;
    uint64_t seen = NEVER;
    while (!done.load(std::memory_order_acquire) && abortFlag.load(std::memory_order_relaxed) == 0) {
        SplitPoint* split = join(nullptr, seen);
        if (split == nullptr) {
            for (int i = 0; i < 16; ++i) _mm_pause();
            // The analysing thread applies the stop rules while it has nothing to search.
            if (analysingThread && ++spins % 1024 == 0) poll_stop_rules();
            continue;
        }
        waiting.stop();
        try {
            const Working working;
            help_at(*split);
        } catch (RESULTAT_ANALYSE) {
            return;
        }
        waiting.restart();
    }
}

}  // namespace brakka
