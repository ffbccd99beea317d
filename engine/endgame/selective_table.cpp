// Selective outcomes; see selective_table.hpp.
#include "engine/endgame/selective_table.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "engine/search/tables.hpp"

namespace brakka {

namespace {

struct Entry {
    std::atomic<uint64_t> check;  // hash ^ data
    std::atomic<uint64_t> data;   // pass << 32 | (low + 64) << 8 | (high + 64)
};

constexpr std::size_t SIZE = std::size_t{1} << SELECTIVE_TABLE_BITS;
Entry entries[SIZE];
// The pass whose entries are live; 0 never is, so the zeroed block reads as empty.
std::atomic<uint32_t> currentPass{0};

inline Entry& entry_of(uint64_t hash) { return entries[hash >> (64 - SELECTIVE_TABLE_BITS)]; }

// The live bounds of the entry for `hash`, false when it holds none.
bool read(const Entry& e, uint64_t hash, int& low, int& high) {
    const uint64_t data = e.data.load(std::memory_order_relaxed);
    if ((e.check.load(std::memory_order_relaxed) ^ data) != hash) return false;
    if (static_cast<uint32_t>(data >> 32) != currentPass.load(std::memory_order_relaxed)) return false;
    low = static_cast<int>((data >> 8) & 0xFF) - 64;
    high = static_cast<int>(data & 0xFF) - 64;
    return true;
}

}  // namespace

void selective_table_new_pass() {
    uint32_t next = currentPass.load() + 1;
    if (next == 0) next = 1;
    currentPass.store(next);
}

void selective_table_probe(uint64_t player, uint64_t opponent, int& low, int& high) {
    const uint64_t hash = position_hash(player, opponent);
    if (!read(entry_of(hash), hash, low, high)) {
        low = -64;
        high = 64;
    }
}

void selective_table_store(uint64_t player, uint64_t opponent, int low, int high) {
    const uint64_t hash = position_hash(player, opponent);
    Entry& e = entry_of(hash);
    int oldLow, oldHigh;
    // Guesses may contradict each other: the newer one stands alone then.
    if (read(e, hash, oldLow, oldHigh) && std::max(low, oldLow) <= std::min(high, oldHigh)) {
        low = std::max(low, oldLow);
        high = std::min(high, oldHigh);
    }
    low = std::clamp(low, -64, 64);
    high = std::clamp(high, -64, 64);
    const uint64_t data = static_cast<uint64_t>(currentPass.load(std::memory_order_relaxed)) << 32 |
                          static_cast<uint64_t>(low + 64) << 8 | static_cast<uint64_t>(high + 64);
    e.data.store(data, std::memory_order_relaxed);
    e.check.store(hash ^ data, std::memory_order_relaxed);
}

}  // namespace brakka
