// The shared search memory: transposition tables, their spin locks and the busy tables.
//
// Every search thread, midgame and endgame, reads and writes the same memory at once.
//
//   Transposition table   2^23 buckets of two `TableEntry` (40 bytes each), the deep slot and
//                         the recent slot, indexed by 23 hash bits.  The two slots of a bucket lie
//                         side by side, so that a probe, which reads both, touches two adjacent
//                         cache lines of one page.  A position lives in at most one slot of its
//                         bucket: a store reuses the slot that already holds the position, else
//                         takes the deep slot when it is empty or its depth byte is not above the
//                         new one, else overwrites the recent slot.
//                         An entry keeps a float (midgame) bound or exact value with its depth, or
//                         both integer (endgame) bounds of the score, plus the position's move list,
//                         best first (at most 24).
//   Lock bytes            1,024 one-byte test-and-set spin locks; lock h & 0x3FF guards the
//                         buckets whose hash shares those low ten bits.  Every read or write of an
//                         entry happens while its lock is held, and no lock is ever held across
//                         anything but a few loads and stores of that bucket.
//   Busy tables A and B   2^23 signatures each, marking positions some thread is searching right
//                         now, so that parallel root tasks put such children off and spread over
//                         different subtrees.  They take no lock: every access is one atomic 64-bit
//                         load or exchange, and a mark lost in a race only costs efficiency.  A keeps,
//                         of the positions meeting at an index, the one with the most empty squares.
//
// A position is (P, O): the discs of the side to move, then the opponent's.  Its hash is
// MurmurHash64A of those 16 bytes; the signature that identifies it inside a slot combines 41 hash
// bits with the empties count and 17 bits sampled straight from the discs, so a false match needs
// a hash collision on equal sampled squares.
//
// Scores are from the side to move, in discs: floats with a search depth in the midgame,
// integers with the empties count as depth byte in the endgame.  An entry holds one kind or the
// other; a store of the other kind replaces the result.  An endgame entry keeps a lower and an
// upper bound that every store narrows (they meet on an exact value); scores are even, so a
// failed test "score >= c" is the upper bound c - 2.
//
// Generations.  Every analysis must start from tables that hold nothing of an earlier one, yet
// zeroing 768 MiB costs more than a whole shallow search.  So each analysis gets an
// 8-bit generation instead, and whatever another generation wrote reads as an empty slot: an entry
// carries the generation that stored it, a busy mark carries it in its top byte (in place of 8 hash
// bits: a false busy match only delays a child).  A lookup, a slot choice and a mark then decide
// exactly as they would on zeroed tables, so an analysis searches the same tree either way.
// Generation 0 is never live, which makes zeroed memory read as empty; live generations run 1..255,
// and the start that would go past 255 zeroes the blocks and restarts at 1 (as does the first start
// after an allocation, whose memory holds anything), so a value is reused only after everything
// written under it is gone.  Lock bytes need the zeroing only once: every holder releases its byte,
// an exception unwinding included.
//
// Ownership: `tables_allocate` obtains the four blocks once (engine start, which zeroes them at
// once), each analysis calls
// `tables_new_generation_stoppable` before its search runs, `tables_release` frees them (engine
// end).  The words shared between threads are only ever touched through std::atomic_ref, so the
// blocks stay plain integer arrays that the zeroing may overwrite with memset; the generation
// itself only changes between searches, ordered by the thread starts and joins around each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace brakka {

// The default size: 2^23 slots a table.  A start may choose 2^16..2^27 (tables_allocate); the
// signature always covers hash bits 23-63, and folds in the hash bits 16..22 that a smaller
// table leaves out of its index, so that a position is told apart as in the default tables.
inline constexpr int TABLE_BITS = 23;
inline constexpr int MIN_TABLE_BITS = 16;
inline constexpr int MAX_TABLE_BITS = 27;
inline constexpr std::size_t TABLE_SIZE = std::size_t{1} << TABLE_BITS;
inline constexpr uint64_t TABLE_INDEX_MASK = TABLE_SIZE - 1;  // 0x7FFFFF
// The index mask of the allocated tables (TABLE_INDEX_MASK by default); set by tables_allocate.
inline constinit uint64_t tableIndexMask = TABLE_INDEX_MASK;
inline constexpr std::size_t LOCK_COUNT = 1024;
inline constexpr uint64_t LOCK_INDEX_MASK = LOCK_COUNT - 1;  // 0x3FF
inline constexpr int TABLE_MOVES = 24;                         // moves kept per entry

// TableEntry::flags.  A float result is 0x14, 0x24 or 0x44; an integer result is 0x18 when its
// bounds meet, else 0x08 with 0x20 when its lower bound is above -64 and 0x40 when its upper bound
// is below 64.
inline constexpr uint8_t FLAG_FLOAT = 0x04;
inline constexpr uint8_t FLAG_INT = 0x08;
inline constexpr uint8_t FLAG_EXACT = 0x10;
inline constexpr uint8_t FLAG_LOWER = 0x20;
inline constexpr uint8_t FLAG_UPPER = 0x40;

struct TableEntry {
    uint64_t signature;   // entry_signature of the position
    int8_t depth;         // midgame: search depth; endgame: number of empty squares
    int8_t moveCount;     // valid bytes of `moves`, 0..24
    uint8_t flags;        // FLAG_* above
    uint8_t generation;   // of the analysis that stored it; any other reads as an empty slot
    uint32_t score;       // bits of a float (FLAG_FLOAT), or (FLAG_INT) the int16 lower bound in
                          // bits 0-15 and the int16 upper bound in bits 16-31
    uint8_t moves[TABLE_MOVES];  // squares of the position's moves, best first
};
static_assert(sizeof(TableEntry) == 40);

struct TableBucket {
    TableEntry deep;
    TableEntry recent;
};
static_assert(sizeof(TableBucket) == 80, "2^23 buckets must fill 671,088,640 bytes");

struct TranspositionTables {
    uint8_t* locks;         // LOCK_COUNT bytes, 0 free, 1 held
    TableBucket* buckets;   // table_size() buckets
};

struct BusyTables {
    uint64_t* a;          // TABLE_SIZE busy signatures; a stale generation (0 included) = free
    uint64_t* b;
};

// The engine's one set of blocks; null pointers while not allocated.
inline constinit TranspositionTables transpositionTables{};
inline constinit BusyTables busyTables{};

// True when the tables hold nothing from an earlier analysis (zeroed, or a new generation begun);
// an analysis resets it as it starts using them.
inline constinit bool tablesCleared = false;

// MurmurHash64A (m = 0xc6a4a7935bd1e995, r = 47, seed 0x61) of P then O as little-endian bytes.
constexpr uint64_t position_hash(uint64_t player, uint64_t opponent) {
    constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
    uint64_t h = 0x61ULL ^ (16 * m);
    for (uint64_t k : {player, opponent}) {
        k *= m;
        k ^= k >> 47;
        k *= m;
        h ^= k;
        h *= m;
    }
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return h;
}
// The seeded initial state, as the hash's published form writes it.
static_assert((0x61ULL ^ (16 * 0xc6a4a7935bd1e995ULL)) == 0x6a4a7935bd1e9931ULL);

inline std::size_t table_index(uint64_t hash) { return hash & tableIndexMask; }
// Slots of each allocated table.
inline std::size_t table_size() { return tableIndexMask + 1; }
constexpr std::size_t lock_index(uint64_t hash) { return hash & LOCK_INDEX_MASK; }

// Asks the processor for the cache lines of the position's bucket without waiting for them: a
// node about to probe several children fetches all their buckets at once, where the probes one
// by one would each wait for memory under the lock (whose locked exchange lets no load pass).
inline void table_prefetch(uint64_t player, uint64_t opponent) {
    const std::size_t index = table_index(position_hash(player, opponent));
    const char* bucket = reinterpret_cast<const char*>(&transpositionTables.buckets[index]);
    __builtin_prefetch(bucket);
    __builtin_prefetch(bucket + sizeof(TableBucket) - 1);
}

// Bits 0-5 empties, 6-15 PEXT(O, 0x0448200082054008), 16-22 the low 7 bits of
// PEXT(P, 0x1002844100201220), 23-63 the same bits of position_hash.
uint64_t entry_signature(uint64_t player, uint64_t opponent);

// The mark the position leaves in the busy tables under the current generation: its entry
// signature with the top 8 bits replaced by the generation (never 0 while one is live).
uint64_t busy_signature(uint64_t player, uint64_t opponent);

// Lifecycle.  tables_allocate obtains tables of 2^bits slots (MIN_TABLE_BITS..MAX_TABLE_BITS) and
// returns 0, or 8 when a block cannot be obtained (then nothing stays allocated); calling it again
// while allocated does nothing and returns 0.  The blocks are not
// zeroed by the allocation.  tables_clear zeroes all four blocks (if allocated), makes 1 the
// current generation and sets tablesCleared.  tables_new_generation makes the next generation
// current and sets tablesCleared; it zeroes through tables_clear only when the blocks were never
// zeroed since their allocation or the generation is 255.  Neither may run while a search uses
// the tables.  tables_release frees the blocks and nulls the pointers; it is safe when nothing is
// allocated.  tables_generation is the current generation, 0 when none is live.
//
// tables_new_generation_stoppable is tables_new_generation as an analysis starts it: a zeroing,
// which takes a tenth of a second or more, runs the caller's poll between steps of its work
// (engine/search/control.hpp) and ends early when a stop is raised, leaving generation 0 (the
// tables are zeroed by the next start); it returns false then.
int tables_allocate(int bits = TABLE_BITS);
void tables_clear();
void tables_new_generation();
bool tables_new_generation_stoppable();
uint8_t tables_generation();
void tables_release();

// Move buffers: `moves` arguments point to at least 24 bytes.  A probe copies all 24 stored bytes
// when the entry holds a move list; a store copies 24 bytes and keeps min(count, 24) of them valid.
// Probes return the stored move count (0 when no entry or no list), whatever the bounds decided.

// Narrows [alpha, beta] with a float result stored at a depth of at least `depth`; a window that
// closes collapses onto the stored score.
int probe_float(uint64_t player, uint64_t opponent, float& alpha, float& beta, int depth, uint8_t* moves);
// `alpha` is the window's low end as the node was called, `beta` the high end after its probe.
void store_float(uint64_t player, uint64_t opponent, float score, float alpha, float beta, int depth, int count,
                 const uint8_t* moves);

// Integer results, depth byte = empties of the position; probes ignore the depth.  The probe
// narrows [alpha, beta] by both stored bounds; a window that closes collapses onto the bound that
// closed it (the lower one at or above beta, else the upper one).  The store folds a fail-soft
// result of the window (alpha, beta) into the bounds.
int probe_int(uint64_t player, uint64_t opponent, int& alpha, int& beta, uint8_t* moves);
void store_int(uint64_t player, uint64_t opponent, int score, int alpha, int beta, int count, const uint8_t* moves);

// Null-window tests "score >= c" and "score > c".  The probes write `value` only when the stored
// integer result decides the test (the caller then compares it with c); the stores fold the
// outcome into the stored bounds, using that scores are even.
int probe_test_ge(uint64_t player, uint64_t opponent, int c, int& value, uint8_t* moves);
int probe_test_gt(uint64_t player, uint64_t opponent, int c, int& value, uint8_t* moves);
void store_test_ge(uint64_t player, uint64_t opponent, int c, bool outcome, int count, const uint8_t* moves);
void store_test_gt(uint64_t player, uint64_t opponent, int c, bool outcome, int count, const uint8_t* moves);
// Only the move list, best first: the result stays what it was (none in a new slot).
void store_moves(uint64_t player, uint64_t opponent, int count, const uint8_t* moves);

// Positions being searched right now.  Marks and unmarks are single atomic exchanges; a test is
// two atomic loads, B then A.
bool busy_test(uint64_t player, uint64_t opponent);
void busy_mark(uint64_t player, uint64_t opponent);
void busy_unmark(uint64_t player, uint64_t opponent);

// Principal variation from (P, O) starting with the legal move `first`: follows the first stored
// move of each successive position (after an implied pass when needed) while it is legal.  Writes
// at most min(maxLength, 15) moves, passes not written, then NO_MOVE; `buffer` needs 16 bytes.
// Returns the number of moves written before the terminator.
int extract_pv(uint64_t player, uint64_t opponent, int first, uint8_t* buffer, int maxLength);

}  // namespace brakka
