// Transposition tables, lock bytes and busy tables: see tables.hpp for the layout and the rules.
//
// Thread safety rests on two mechanisms.  Entries are plain memory that is only read or written
// while the lock byte of their hash is held (acquire on taking it, release on dropping it), so
// every access is ordered after the previous holder's.  Lock bytes and busy slots are plain
// integers shared without a lock and are therefore only ever accessed through std::atomic_ref:
// the lock as a test-and-set spin lock, the busy slots by relaxed loads and exchanges (a busy mark
// carries no data, it only steers which child a thread searches first).  Zeroing, a change of
// generation and freeing run while no search is in progress, ordered by the thread starts and
// joins around each search, so the searches read the generation as a plain constant.
//
// A stale entry or mark is never removed, only passed over: an entry of another generation fails
// the match of a lookup and counts as an empty slot for a store, a busy slot of another generation
// matches no position and counts as free when a mark picks its slot.
//
// The hot operations hash once, then do a handful of loads and stores under the lock; the move
// list is copied as 24 bytes whatever the count so that the copy has no branch on the length.
#include "engine/search/tables.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/search/control.hpp"

namespace brakka {

namespace {

constexpr std::size_t BLOCK_ALIGNMENT = 64;
// The entry and busy tables are aligned to 2 MiB so that the kernel can back them with huge
// pages: a probe touches one random line of a 320 MiB table, and with 4 KiB pages nearly every
// probe would also miss the TLB.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
static_assert(TABLE_SIZE * sizeof(TableBucket) == 671'088'640 && TABLE_SIZE * sizeof(uint64_t) == 67'108'864);
static_assert(TABLE_SIZE * sizeof(uint64_t) % HUGE_PAGE_BYTES == 0);
inline std::size_t bucket_table_bytes() { return table_size() * sizeof(TableBucket); }
inline std::size_t busy_table_bytes() { return table_size() * sizeof(uint64_t); }
// The hash bits of the default index that a smaller table's index leaves out (0 by default).
constinit uint64_t foldedHashBits = 0;

static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= alignof(uint64_t));
static_assert(offsetof(TableEntry, depth) == 8 && offsetof(TableEntry, moveCount) == 9 &&
              offsetof(TableEntry, flags) == 10 && offsetof(TableEntry, generation) == 11 &&
              offsetof(TableEntry, score) == 12 && offsetof(TableEntry, moves) == 16);

constexpr uint64_t SAMPLED_OPPONENT = 0x0448200082054008ULL;  // D1 G2 A3 C3 B4 H4 F6 D7 G7 C8
constexpr uint64_t SAMPLED_PLAYER = 0x1002844100201220ULL;    // F1 B2 E2 F3 A5 G5 C6 H6 B7 E8
constexpr uint64_t EMPTIES_FIELD = 0x3F;
constexpr int BUSY_GENERATION_SHIFT = 56;
constexpr uint64_t BUSY_HASH_FIELD = (uint64_t{1} << BUSY_GENERATION_SHIFT) - 1;
constexpr uint8_t LAST_GENERATION = 255;

// The live generation; 0 until the first zeroing of the blocks obtained by tables_allocate.
constinit uint8_t liveGeneration = 0;

// Where a position lives: its signature, its index in the bucket and busy tables and its lock byte.
struct Key {
    uint64_t signature;
    std::size_t index;
    std::size_t lock;
};

inline uint64_t busy_signature_of(uint64_t signature) {
    return (signature & BUSY_HASH_FIELD) | (uint64_t{liveGeneration} << BUSY_GENERATION_SHIFT);
}

inline bool busy_current(uint64_t mark) { return (mark >> BUSY_GENERATION_SHIFT) == liveGeneration; }

inline bool entry_current(const TableEntry& entry) { return entry.generation == liveGeneration; }

inline int empties_of(uint64_t player, uint64_t opponent) { return std::popcount(~(player | opponent)); }

inline uint64_t signature_from_hash(uint64_t player, uint64_t opponent, uint64_t hash) {
    const uint64_t sampled = static_cast<uint64_t>(empties_of(player, opponent)) |
                             (_pext_u64(opponent, SAMPLED_OPPONENT) << 6) |
                             ((_pext_u64(player, SAMPLED_PLAYER) & 0x7F) << 16);
    return (sampled ^ (hash & foldedHashBits)) | (hash & ~TABLE_INDEX_MASK);
}

inline Key key_of(uint64_t player, uint64_t opponent) {
    const uint64_t hash = position_hash(player, opponent);
    return {signature_from_hash(player, opponent, hash), table_index(hash), lock_index(hash)};
}

// Holds one lock byte for its lifetime: test-and-set, then spin on plain (relaxed) reads so that
// waiting threads do not keep stealing the cache line from the holder.
class EntryLock {
public:
    explicit EntryLock(std::size_t lock) : byte_(transpositionTables.locks[lock]) {
        while (byte_.exchange(1, std::memory_order_acquire) != 0) {
            while (byte_.load(std::memory_order_relaxed) != 0) _mm_pause();
        }
    }
    ~EntryLock() { byte_.store(0, std::memory_order_release); }
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

private:
    std::atomic_ref<uint8_t> byte_;
};

// The entry holding the position in this generation, the recent slot first; null when neither
// slot holds it.  Caller holds the lock.
inline TableEntry* entry_find(const Key& key) {
    TableBucket& bucket = transpositionTables.buckets[key.index];
    if (bucket.recent.signature == key.signature && entry_current(bucket.recent)) return &bucket.recent;
    if (bucket.deep.signature == key.signature && entry_current(bucket.deep)) return &bucket.deep;
    return nullptr;
}

// The slot a store writes: the one already holding the position, else the deep slot when it is
// empty (of another generation) or not deeper than `depth`, else the recent slot.  A slot taken
// over starts with no result, so every store rewrites all of it: score, depth, flags and move
// list.  Caller holds the lock.
inline TableEntry& entry_claim(const Key& key, int depth) {
    if (TableEntry* held = entry_find(key)) return *held;
    TableBucket& bucket = transpositionTables.buckets[key.index];
    TableEntry& slot = (entry_current(bucket.deep) && depth < bucket.deep.depth) ? bucket.recent : bucket.deep;
    slot.signature = key.signature;
    slot.generation = liveGeneration;
    slot.flags = 0;
    return slot;
}

inline float entry_score(const TableEntry& entry) { return std::bit_cast<float>(entry.score); }

inline void entry_set_score(TableEntry& entry, float score) { entry.score = std::bit_cast<uint32_t>(score); }

inline int entry_copy_moves(const TableEntry& entry, uint8_t* moves) {
    const int count = entry.moveCount;
    if (count > 0) std::memcpy(moves, entry.moves, TABLE_MOVES);
    return count;
}

inline void entry_store_moves(TableEntry& entry, int count, const uint8_t* moves) {
    entry.moveCount = static_cast<int8_t>(std::clamp(count, 0, TABLE_MOVES));
    std::memcpy(entry.moves, moves, TABLE_MOVES);
}

// A float window search result: exact inside (alpha, beta), else the bound on the side it left.
// A result of another kind or depth is replaced; one of the same depth is merged: an exact result
// wins; a bound of the stored kind tightens it (a lower bound up, an upper bound down); a bound of
// the other kind only pins the value when it meets the stored one.  An upper bound must never
// raise a lower bound (or the reverse): the value lies between the two, and storing either as the
// other kind would claim what no search showed.
inline void entry_store_float(TableEntry& entry, float score, float alpha, float beta, int depth) {
    if ((entry.flags & FLAG_FLOAT) == 0 || entry.depth != depth) {
        entry.depth = static_cast<int8_t>(depth);
        entry_set_score(entry, score);
        entry.flags = FLAG_FLOAT | (score <= alpha ? FLAG_UPPER : score >= beta ? FLAG_LOWER : FLAG_EXACT);
        return;
    }
    const float stored = entry_score(entry);
    if (alpha < score && score < beta) {
        entry_set_score(entry, score);
        entry.flags = FLAG_FLOAT | FLAG_EXACT;
    } else if (entry.flags & FLAG_LOWER) {
        if (score >= beta) {
            if (score > stored) entry_set_score(entry, score);
        } else if (score == stored) {
            entry.flags = FLAG_FLOAT | FLAG_EXACT;
        }
    } else if (entry.flags & FLAG_UPPER) {
        if (score <= alpha) {
            if (score < stored) entry_set_score(entry, score);
        } else if (score == stored) {
            entry.flags = FLAG_FLOAT | FLAG_EXACT;
        }
    }
}

// Integer results keep both bounds of the score: the lower in the low half of `score`, the
// upper in the high half, each an int16; [-64, 64] says nothing.  The flags mirror them: EXACT
// when they meet, else LOWER and UPPER for each bound that says something.
inline int entry_lower(const TableEntry& entry) { return static_cast<int16_t>(entry.score & 0xFFFF); }
inline int entry_upper(const TableEntry& entry) { return static_cast<int16_t>(entry.score >> 16); }

inline void entry_set_bounds(TableEntry& entry, int lower, int upper) {
    entry.score = static_cast<uint32_t>(static_cast<uint16_t>(lower)) |
                  static_cast<uint32_t>(static_cast<uint16_t>(upper)) << 16;
    entry.flags = lower == upper ? FLAG_INT | FLAG_EXACT
                                 : FLAG_INT | (lower > -64 ? FLAG_LOWER : 0) | (upper < 64 ? FLAG_UPPER : 0);
}

// Narrows the stored bounds by a new lower and upper bound of the score; a slot that held no
// integer result starts from [-64, 64].  Bounds that cross can only come from a signature
// collision: the new ones, from the search just ended, replace them.
inline void entry_merge_bounds(TableEntry& entry, int empties, int lower, int upper) {
    if ((entry.flags & FLAG_INT) == 0) {
        entry.depth = static_cast<int8_t>(empties);
        entry_set_bounds(entry, lower, upper);
        return;
    }
    const int low = std::max(entry_lower(entry), lower), high = std::min(entry_upper(entry), upper);
    if (low <= high) {
        entry_set_bounds(entry, low, high);
    } else {
        entry_set_bounds(entry, lower, upper);
    }
}

// An integer window search result, fail-soft: an upper bound at or below alpha, a lower bound at
// or above beta, the score inside.
inline void entry_store_int(TableEntry& entry, int score, int alpha, int beta, int empties) {
    if (score <= alpha) {
        entry_merge_bounds(entry, empties, -64, score);
    } else if (score >= beta) {
        entry_merge_bounds(entry, empties, score, 64);
    } else {
        entry_merge_bounds(entry, empties, score, score);
    }
}

// The outcome of "score >= c" folded into the bounds: a pass is the lower bound c, a failure the
// upper bound c - 2, since scores are even.  ("score > c" is the test "score >= c + 2".)
inline void entry_store_test(TableEntry& entry, int c, bool outcome, int empties) {
    if (outcome) {
        entry_merge_bounds(entry, empties, c, 64);
    } else {
        entry_merge_bounds(entry, empties, -64, c - 2);
    }
}

// Probe of a null-window test "score >= c" (strict: "score > c"): writes the stored integer to
// `value` when it decides the test either way.
template <bool strict>
inline int probe_test(uint64_t player, uint64_t opponent, int c, int& value, uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const EntryLock lock(key.lock);
    const TableEntry* entry = entry_find(key);
    if (entry == nullptr) return 0;
    if (entry->flags & FLAG_INT) {
        // The test passes from c (strict: c + 2) on, scores being even.
        const int pass = strict ? c + 2 : c;
        const int lower = entry_lower(*entry), upper = entry_upper(*entry);
        if (lower >= pass) {
            value = lower;
        } else if (upper < pass) {
            value = upper;
        }
    }
    return entry_copy_moves(*entry, moves);
}

inline void store_test(uint64_t player, uint64_t opponent, int c, bool outcome, int count, const uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const int empties = static_cast<int>(key.signature & EMPTIES_FIELD);
    const EntryLock lock(key.lock);
    TableEntry& entry = entry_claim(key, empties);
    entry_store_test(entry, c, outcome, empties);
    entry_store_moves(entry, count, moves);
}

// Copies the entry of a position out under its lock; false when there is none.
inline bool entry_read(uint64_t player, uint64_t opponent, TableEntry& out) {
    const Key key = key_of(player, opponent);
    const EntryLock lock(key.lock);
    const TableEntry* entry = entry_find(key);
    if (entry == nullptr) return false;
    out = *entry;
    return true;
}

inline uint64_t busy_load(uint64_t& slot) { return std::atomic_ref<uint64_t>(slot).load(std::memory_order_relaxed); }

void* block_allocate(std::size_t bytes) {
    const bool huge = bytes % HUGE_PAGE_BYTES == 0;
    void* block = std::aligned_alloc(huge ? HUGE_PAGE_BYTES : BLOCK_ALIGNMENT, bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only advice: the blocks work the same when the kernel declines.
    if (block != nullptr && huge) madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return block;
}

// The first zeroing after the allocation faults in all 768 MiB, and the kernel serves page faults
// of several threads in parallel: a few helpers, each zeroing one part of the blocks at a time,
// cut that first zeroing several-fold.  Later ones (one per 255 analyses) are bound by memory
// bandwidth and cost about the same either way.
constexpr unsigned CLEAR_THREADS = 4;

struct Block {
    void* start;
    std::size_t bytes;
};

// The threads take the blocks in steps of this many bytes, a millisecond or two of work each,
// so that they end together (page faults are served at uneven speeds) and a zeroing under an
// analysis stops within a step.
constexpr std::size_t CLEAR_STEP_BYTES = std::size_t{4} << 20;

// The steps of the blocks, handed out in order to the threads of one zeroing.
class ClearSteps {
public:
    ClearSteps(const Block* blocks, std::size_t count) : blocks_(blocks), count_(count) {}

    // Zeroes steps until none is left; false when `stoppable` and a stop was raised, which
    // ends the zeroing early.  The analysing thread runs its caller's poll between steps.
    bool run(bool stoppable) {
        for (;;) {
            if (stoppable) {
                poll_caller();
                if (abortFlag.load(std::memory_order_relaxed) != 0) return false;
            }
            std::size_t step = next_.fetch_add(1, std::memory_order_relaxed);
            std::size_t i = 0;
            for (; i < count_; ++i) {
                const std::size_t steps = (blocks_[i].bytes + CLEAR_STEP_BYTES - 1) / CLEAR_STEP_BYTES;
                if (step < steps) break;
                step -= steps;
            }
            if (i == count_) return true;
            const std::size_t at = step * CLEAR_STEP_BYTES;
            const std::size_t bytes = std::min(CLEAR_STEP_BYTES, blocks_[i].bytes - at);
            std::memset(static_cast<char*>(blocks_[i].start) + at, 0, bytes);
        }
    }

private:
    const Block* blocks_;
    std::size_t count_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

uint64_t entry_signature(uint64_t player, uint64_t opponent) {
    return signature_from_hash(player, opponent, position_hash(player, opponent));
}

uint64_t busy_signature(uint64_t player, uint64_t opponent) {
    return busy_signature_of(entry_signature(player, opponent));
}

int tables_allocate(int bits) {
    if (transpositionTables.locks != nullptr) return 0;
    if (bits < MIN_TABLE_BITS || bits > MAX_TABLE_BITS) return 8;
    tableIndexMask = (uint64_t{1} << bits) - 1;
    foldedHashBits = TABLE_INDEX_MASK & ~tableIndexMask;
    const std::size_t BUCKET_TABLE_BYTES = bucket_table_bytes(), BUSY_TABLE_BYTES = busy_table_bytes();
    TranspositionTables tables{};
    BusyTables busy{};
    tables.locks = static_cast<uint8_t*>(block_allocate(LOCK_COUNT));
    tables.buckets = static_cast<TableBucket*>(block_allocate(BUCKET_TABLE_BYTES));
    busy.a = static_cast<uint64_t*>(block_allocate(BUSY_TABLE_BYTES));
    busy.b = static_cast<uint64_t*>(block_allocate(BUSY_TABLE_BYTES));
    if (!tables.locks || !tables.buckets || !busy.a || !busy.b) {
        // All or nothing: the engine never runs with part of its tables.
        std::free(tables.locks);
        std::free(tables.buckets);
        std::free(busy.a);
        std::free(busy.b);
        return 8;
    }
    transpositionTables = tables;
    busyTables = busy;
    liveGeneration = 0;
    tablesCleared = false;
    return 0;
}

namespace {

// tables_clear's work; false when `stoppable` and a stop ended it early (see
// tables_new_generation_stoppable).
bool clear_blocks(bool stoppable) {
    if (transpositionTables.locks != nullptr) {
        const std::size_t BUCKET_TABLE_BYTES = bucket_table_bytes(), BUSY_TABLE_BYTES = busy_table_bytes();
        const Block blocks[] = {
            {transpositionTables.locks, LOCK_COUNT},
            {transpositionTables.buckets, BUCKET_TABLE_BYTES},
            {busyTables.a, BUSY_TABLE_BYTES},
            {busyTables.b, BUSY_TABLE_BYTES},
        };
        ClearSteps steps(blocks, std::size(blocks));
        std::vector<std::thread> helpers;
        std::atomic<bool> stopped{false};
        const auto clear = [&] {
            if (!steps.run(stoppable)) stopped.store(true);
        };
        try {
            helpers.reserve(CLEAR_THREADS - 1);
            for (unsigned t = 1; t < CLEAR_THREADS; ++t) helpers.emplace_back(clear);
        } catch (...) {
            // No thread to spare: the calling thread zeroes what the helpers would have.
        }
        clear();
        for (std::thread& helper : helpers) helper.join();
        if (stopped.load()) {
            // Partly zeroed: the next start zeroes them again.
            liveGeneration = 0;
            tablesCleared = false;
            return false;
        }
        liveGeneration = 1;
    }
    tablesCleared = true;
    return true;
}

}  // namespace

void tables_clear() { clear_blocks(false); }

namespace {

bool next_generation(bool stoppable) {
    // Generation 0 means the blocks were never zeroed; past 255 a value would come back while
    // entries written under it may still be in the tables.
    if (liveGeneration == 0 || liveGeneration == LAST_GENERATION) return clear_blocks(stoppable);
    ++liveGeneration;
    tablesCleared = true;
    return true;
}

}  // namespace

void tables_new_generation() { next_generation(false); }

bool tables_new_generation_stoppable() { return next_generation(true); }

uint8_t tables_generation() { return liveGeneration; }

void tables_release() {
    std::free(transpositionTables.locks);
    std::free(transpositionTables.buckets);
    std::free(busyTables.a);
    std::free(busyTables.b);
    transpositionTables = {};
    busyTables = {};
    liveGeneration = 0;
}

int probe_float(uint64_t player, uint64_t opponent, float& alpha, float& beta, int depth, uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const EntryLock lock(key.lock);
    const TableEntry* entry = entry_find(key);
    if (entry == nullptr) return 0;
    if ((entry->flags & FLAG_FLOAT) && entry->depth >= depth) {
        const float s = entry_score(*entry);
        if (entry->flags & FLAG_LOWER) {
            if (s > alpha) alpha = s;
        } else if (entry->flags & FLAG_UPPER) {
            if (s < beta) beta = s;
        } else {
            alpha = beta = s;
        }
        if (!(beta > alpha)) alpha = beta = s;
    }
    return entry_copy_moves(*entry, moves);
}

void store_float(uint64_t player, uint64_t opponent, float score, float alpha, float beta, int depth, int count,
                 const uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const EntryLock lock(key.lock);
    TableEntry& entry = entry_claim(key, depth);
    entry_store_float(entry, score, alpha, beta, depth);
    entry_store_moves(entry, count, moves);
}

int probe_int(uint64_t player, uint64_t opponent, int& alpha, int& beta, uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const EntryLock lock(key.lock);
    const TableEntry* entry = entry_find(key);
    if (entry == nullptr) return 0;
    if (entry->flags & FLAG_INT) {
        const int lower = entry_lower(*entry), upper = entry_upper(*entry);
        if (lower >= beta) {
            alpha = beta = lower;
        } else if (upper <= alpha) {
            alpha = beta = upper;
        } else {
            alpha = std::max(alpha, lower);
            beta = std::min(beta, upper);
            if (alpha >= beta) alpha = beta = lower;
        }
    }
    return entry_copy_moves(*entry, moves);
}

void store_int(uint64_t player, uint64_t opponent, int score, int alpha, int beta, int count, const uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const int empties = static_cast<int>(key.signature & EMPTIES_FIELD);
    const EntryLock lock(key.lock);
    TableEntry& entry = entry_claim(key, empties);
    entry_store_int(entry, score, alpha, beta, empties);
    entry_store_moves(entry, count, moves);
}

int probe_test_ge(uint64_t player, uint64_t opponent, int c, int& value, uint8_t* moves) {
    return probe_test<false>(player, opponent, c, value, moves);
}

int probe_test_gt(uint64_t player, uint64_t opponent, int c, int& value, uint8_t* moves) {
    return probe_test<true>(player, opponent, c, value, moves);
}

void store_moves(uint64_t player, uint64_t opponent, int count, const uint8_t* moves) {
    const Key key = key_of(player, opponent);
    const int empties = static_cast<int>(key.signature & EMPTIES_FIELD);
    const EntryLock lock(key.lock);
    TableEntry& entry = entry_claim(key, empties);
    if (entry.flags == 0) entry.depth = static_cast<int8_t>(empties);
    entry_store_moves(entry, count, moves);
}

void store_test_ge(uint64_t player, uint64_t opponent, int c, bool outcome, int count, const uint8_t* moves) {
    store_test(player, opponent, c, outcome, count, moves);
}

void store_test_gt(uint64_t player, uint64_t opponent, int c, bool outcome, int count, const uint8_t* moves) {
    store_test(player, opponent, c + 2, outcome, count, moves);
}

bool busy_test(uint64_t player, uint64_t opponent) {
    const Key key = key_of(player, opponent);
    const uint64_t mark = busy_signature_of(key.signature);
    return busy_load(busyTables.b[key.index]) == mark || busy_load(busyTables.a[key.index]) == mark;
}

void busy_mark(uint64_t player, uint64_t opponent) {
    const Key key = key_of(player, opponent);
    const uint64_t mark = busy_signature_of(key.signature);
    uint64_t& a = busyTables.a[key.index];
    uint64_t& b = busyTables.b[key.index];
    if (busy_load(b) == mark) return;
    uint64_t held = busy_load(a);
    if (held == mark) return;
    // A mark an aborted analysis left behind is a free slot, as after a zeroing.
    if (!busy_current(held)) held = 0;
    uint64_t& slot = (mark & EMPTIES_FIELD) > (held & EMPTIES_FIELD) ? a : b;
    std::atomic_ref<uint64_t>(slot).exchange(mark, std::memory_order_relaxed);
}

void busy_unmark(uint64_t player, uint64_t opponent) {
    const Key key = key_of(player, opponent);
    // Only our own mark is cleared: if another thread replaced it meanwhile, theirs stays.
    for (uint64_t* slot : {&busyTables.a[key.index], &busyTables.b[key.index]}) {
        uint64_t expected = busy_signature_of(key.signature);
        if (busy_load(*slot) == expected) {
            std::atomic_ref<uint64_t>(*slot).compare_exchange_strong(expected, 0, std::memory_order_relaxed);
        }
    }
}

int extract_pv(uint64_t player, uint64_t opponent, int first, uint8_t* buffer, int maxLength) {
    const int limit = std::min(maxLength, 15);
    buffer[0] = static_cast<uint8_t>(first);
    int written = 1;
    Bitboards position{player, opponent};
    uint64_t legal = legal_moves(player, opponent);
    int move = first;
    // Invariant: `move` is buffer[written - 1] and has not been played on `position` yet.
    while (written < limit && move < 64 && ((legal >> move) & 1) != 0) {
        position = play_move(position, move);
        legal = legal_moves(position.player, position.opponent);
        if (legal == 0) {
            position = pass_move(position);
            legal = legal_moves(position.player, position.opponent);
            if (legal == 0) break;
        }
        TableEntry entry;
        if (!entry_read(position.player, position.opponent, entry) || entry.flags == 0 || entry.depth == 0 ||
            entry.moveCount <= 0) {
            break;
        }
        move = entry.moves[0];
        if (move >= 64 || ((legal >> move) & 1) == 0) break;
        buffer[written++] = static_cast<uint8_t>(move);
    }
    buffer[written] = NO_MOVE;
    return written;
}

}  // namespace brakka
