// Transposition and busy tables: the published hash vectors, the probe and store rules as tables
// of cases on a fresh slot pair, slot replacement and busy marking on positions that share an
// index, principal variations along a known game line, analysis generations (what one leaves is
// invisible to the next, a value returns only after a zeroing, a solve searches the same tree
// either way), and a multi-threaded run whose every result is checked against the true scores
// that all threads store (built with -fsanitize=thread it also checks that the tables are free
// of data races).
//
// The 768 MiB of tables are allocated and cleared once per test run; each case then resets only
// the slots of the positions it uses.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/endgame/solve.hpp"
#include "engine/search/control.hpp"
#include "engine/search/tables.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/engine_fixture.hpp"

using namespace brakka;

namespace {

constexpr Bitboards START{0x0000000810000000ULL, 0x0000001008000000ULL};

void tables_ready() {
    static const bool ready = [] {
        const bool allocated = tables_allocate() == 0;
        if (allocated) tables_clear();
        return allocated;
    }();
    REQUIRE(ready);
}

std::size_t index_of(Bitboards p) { return table_index(position_hash(p.player, p.opponent)); }

// Empties the four slots at the position's index (single-threaded test code only).
void slots_reset(Bitboards p) {
    const std::size_t i = index_of(p);
    transpositionTables.buckets[i] = TableBucket{};
    busyTables.a[i] = 0;
    busyTables.b[i] = 0;
}

TableEntry* entry_of(Bitboards p) {
    const std::size_t i = index_of(p);
    const uint64_t signature = entry_signature(p.player, p.opponent);
    TableBucket& bucket = transpositionTables.buckets[i];
    if (bucket.recent.signature == signature) return &bucket.recent;
    if (bucket.deep.signature == signature) return &bucket.deep;
    return nullptr;
}

float float_score(const TableEntry& e) { return std::bit_cast<float>(e.score); }
// An integer entry's bounds: the lower in the low half of the score field, the upper in the high.
int lower_bound(const TableEntry& e) { return static_cast<int16_t>(e.score & 0xFFFF); }
int upper_bound(const TableEntry& e) { return static_cast<int16_t>(e.score >> 16); }
// The flags of integer bounds: exact when they meet, else a bit for each bound inside (-64, 64).
uint8_t bound_flags(int lower, int upper) {
    if (lower == upper) return FLAG_INT | FLAG_EXACT;
    return FLAG_INT | (lower > -64 ? FLAG_LOWER : 0) | (upper < 64 ? FLAG_UPPER : 0);
}
int empties(Bitboards p) { return std::popcount(~(p.player | p.opponent)); }

// Three positions with the same table index (and so the same lock): Y and Z with equal numbers of
// empty squares, X with more.  A seeded birthday search over random disjoint masks finds Y and Z;
// a scan over sparser masks then finds X.
struct Collision {
    Bitboards x, y, z;
};

Bitboards random_position(std::mt19937_64& rng) {
    const uint64_t player = rng() & rng();
    return {player, rng() & rng() & ~player};
}

const Collision& collision() {
    static const Collision found = [] {
        std::mt19937_64 rng(20240611);
        std::unordered_map<std::size_t, Bitboards> seen;
        Collision c{};
        for (;;) {
            const Bitboards p = random_position(rng);
            const auto [it, fresh] = seen.emplace(index_of(p), p);
            if (!fresh && empties(it->second) == empties(p) && !(it->second == p)) {
                c.y = it->second;
                c.z = p;
                break;
            }
        }
        do {
            const uint64_t player = rng() & rng() & rng();
            c.x = {player, rng() & rng() & rng() & ~player};
        } while (index_of(c.x) != index_of(c.y) || empties(c.x) <= empties(c.y));
        return c;
    }();
    return found;
}

// A store made by a case: kind 'f' (store_float) or 'i' (store_int, depth = empties).
struct Store {
    char kind;
    float score, alpha, beta;
    int depth;
};

void apply(Bitboards p, const Store& s, int count, const uint8_t* moves) {
    if (s.kind == 'f') {
        store_float(p.player, p.opponent, s.score, s.alpha, s.beta, s.depth, count, moves);
    } else {
        store_int(p.player, p.opponent, static_cast<int>(s.score), static_cast<int>(s.alpha),
                  static_cast<int>(s.beta), count, moves);
    }
}

// Empty slots, then the stores in turn, store k with k + 4 moves that all read 10 + k, so a
// probe shows whose move list it found.
void store_in_turn(Bitboards p, const std::vector<Store>& stores) {
    slots_reset(p);
    for (std::size_t k = 0; k < stores.size(); ++k) {
        std::array<uint8_t, 24> list;
        list.fill(static_cast<uint8_t>(10 + k));
        apply(p, stores[k], 4 + static_cast<int>(k), list.data());
    }
}

}  // namespace

TEST_CASE("tables: hash, index, lock and signature of the start position") {
    static_assert(position_hash(START.player, START.opponent) == 0x0510421B7ADC3598ULL);
    const uint64_t h = position_hash(START.player, START.opponent);
    CHECK_EQ(h, 0x0510421B7ADC3598ULL);
    CHECK_EQ(table_index(h), std::size_t{0x5C3598});
    CHECK_EQ(lock_index(h), std::size_t{0x198});
    CHECK_EQ(entry_signature(START.player, START.opponent), 0x0510421B7A80003CULL);
}

TEST_CASE("tables: signature fields") {
    // Each sampled square sets its own bit; the empties field counts what is left.
    const uint64_t opponentSquares = 0x0448200082054008ULL, playerSquares = 0x1002844100201220ULL;
    int bit = 6;
    for (uint64_t m = opponentSquares; m; m &= m - 1, ++bit) {
        const uint64_t o = m & -m;
        CHECK_EQ(entry_signature(0, o) & 0x7FFFFF, (uint64_t{1} << bit) | 63);
    }
    bit = 16;
    for (uint64_t m = playerSquares; m; m &= m - 1, ++bit) {
        const uint64_t p = m & -m;
        const uint64_t field = bit < 23 ? uint64_t{1} << bit : 0;  // only the low seven are kept
        CHECK_EQ(entry_signature(p, 0) & 0x7FFFFF, field | 63);
    }
    CHECK_EQ(entry_signature(~uint64_t{0}, 0) & 0x3F, uint64_t{0});
    for (const Bitboards p : {START, collision().x, collision().y}) {
        CHECK_EQ(entry_signature(p.player, p.opponent) >> 23, position_hash(p.player, p.opponent) >> 23);
    }
}

TEST_CASE("tables: store then probe, float rules") {
    tables_ready();
    // Each store writes `count` = 4 + its ordinal moves, all bytes = 10 + ordinal; the probe must
    // return the last store's list whatever it decides about the window.
    struct Case {
        const char* name;
        std::vector<Store> stores;
        char probe;
        float alpha, beta;
        int depth;
        float alphaAfter, betaAfter;
        uint8_t flags;
        float score;
        int depthAfter;  // -1: the empties count
    };
    const std::vector<Case> cases = {
        {"exact collapses", {{'f', 3, -64, 64, 5}}, 'f', -10, 10, 5, 3, 3, 0x14, 3, 5},
        {"lower raises alpha", {{'f', 5, -1, 2, 5}}, 'f', -10, 10, 5, 5, 10, 0x24, 5, 5},
        {"lower above beta collapses", {{'f', 5, -1, 2, 5}}, 'f', -10, 4, 5, 5, 5, 0x24, 5, 5},
        {"lower below alpha keeps", {{'f', 5, -1, 2, 5}}, 'f', 6, 10, 5, 6, 10, 0x24, 5, 5},
        {"upper lowers beta", {{'f', -5, 6, 10, 5}}, 'f', -10, 10, 5, -10, -5, 0x44, -5, 5},
        {"upper below alpha collapses", {{'f', -5, 6, 10, 5}}, 'f', -4, 10, 5, -5, -5, 0x44, -5, 5},
        {"score on beta is a lower bound", {{'f', 2, -1, 2, 5}}, 'f', -10, 10, 5, 2, 10, 0x24, 2, 5},
        {"score on alpha is an upper bound", {{'f', -1, -1, 2, 5}}, 'f', -10, 10, 5, -10, -1, 0x44, -1, 5},
        {"deeper request keeps window", {{'f', 3, -64, 64, 5}}, 'f', -10, 10, 6, -10, 10, 0x14, 3, 5},
        {"deeper entry serves", {{'f', 3, -64, 64, 7}}, 'f', -10, 10, 5, 3, 3, 0x14, 3, 7},
        // An upper bound says nothing about raising a lower bound (the value lies between them).
        {"same depth: upper over lower keeps the lower", {{'f', 2, -5, 1, 5}, {'f', 5, 6, 10, 5}}, 'f', -10, 10,
         5, 2, 10, 0x24, 2, 5},
        {"same depth: bounds that meet pin the value", {{'f', 4, -5, 1, 5}, {'f', 4, 6, 10, 5}}, 'f', -10, 10, 5,
         4, 4, 0x14, 4, 5},
        {"same depth: lower keeps the higher", {{'f', 5, -5, 1, 5}, {'f', 3, -5, 1, 5}}, 'f', -10, 10, 5, 5, 10,
         0x24, 5, 5},
        {"same depth: upper lowered", {{'f', 5, 6, 10, 5}, {'f', 3, 6, 10, 5}}, 'f', -10, 10, 5, -10, 3, 0x44, 3,
         5},
        {"same depth: upper keeps the lower", {{'f', 3, 6, 10, 5}, {'f', 5, 6, 10, 5}}, 'f', -10, 10, 5, -10, 3,
         0x44, 3, 5},
        {"same depth: lower over upper ignored", {{'f', 3, 6, 10, 5}, {'f', 8, -5, 1, 5}}, 'f', -10, 10, 5, -10,
         3, 0x44, 3, 5},
        {"same depth: inside window turns exact", {{'f', 5, -5, 1, 5}, {'f', 0, -2, 2, 5}}, 'f', -10, 10, 5, 0, 0,
         0x14, 0, 5},
        {"same depth: exact ignores bounds", {{'f', 3, -64, 64, 5}, {'f', 9, -5, 1, 5}}, 'f', -10, 10, 5, 3, 3,
         0x14, 3, 5},
        {"same depth: exact replaced by exact", {{'f', 3, -64, 64, 5}, {'f', 4, -64, 64, 5}}, 'f', -10, 10, 5, 4,
         4, 0x14, 4, 5},
        {"other depth replaces", {{'f', 5, -5, 1, 5}, {'f', -7, 6, 10, 4}}, 'f', -10, 10, 4, -10, -7, 0x44, -7, 4},
        {"float replaces integer", {{'i', 4, -64, 64, 0}, {'f', 5, -5, 1, 5}}, 'f', -10, 10, 5, 5, 10, 0x24, 5, 5},
        {"float probe ignores integer", {{'i', 4, -64, 64, 0}}, 'f', -10, 10, 0, -10, 10, 0x18, 4, -1},
        {"int probe ignores float", {{'f', 3, -64, 64, 7}}, 'i', -10, 10, 0, -10, 10, 0x14, 3, 7},
    };
    const Bitboards p = START;
    for (const Case& c : cases) {
        store_in_turn(p, c.stores);
        std::array<uint8_t, 25> out;
        out.fill(0xEE);
        int count;
        float alpha = c.alpha, beta = c.beta;
        if (c.probe == 'f') {
            count = probe_float(p.player, p.opponent, alpha, beta, c.depth, out.data());
        } else {
            int a = static_cast<int>(alpha), b = static_cast<int>(beta);
            count = probe_int(p.player, p.opponent, a, b, out.data());
            alpha = static_cast<float>(a);
            beta = static_cast<float>(b);
        }
        const std::size_t last = c.stores.size() - 1;
        const TableEntry* e = entry_of(p);
        REQUIRE(e != nullptr);
        const float stored = (e->flags & FLAG_INT) ? static_cast<float>(lower_bound(*e)) : float_score(*e);
        const bool ok = alpha == c.alphaAfter && beta == c.betaAfter && e->flags == c.flags && stored == c.score &&
                        e->depth == (c.depthAfter < 0 ? empties(p) : c.depthAfter) &&
                        count == 4 + static_cast<int>(last) &&
                        std::all_of(out.begin(), out.begin() + 24, [&](uint8_t m) { return m == 10 + last; }) &&
                        out[24] == 0xEE;
        if (!ok) check::fail(__FILE__, __LINE__, c.name);
    }
}

TEST_CASE("tables: store then probe, integer bounds") {
    tables_ready();
    // Stores as in the float cases ('i': store_int of a fail-soft score in (alpha, beta)), then
    // probe_int of the window; the entry keeps both bounds, and the probe returns the last list.
    struct Case {
        const char* name;
        std::vector<Store> stores;
        int alpha, beta;
        int alphaAfter, betaAfter;
        int lower, upper;
    };
    const std::vector<Case> cases = {
        {"exact collapses", {{'i', 4, -64, 64, 0}}, -10, 10, 4, 4, 4, 4},
        {"lower raises alpha", {{'i', 6, -64, 6, 0}}, -10, 10, 6, 10, 6, 64},
        {"lower at beta collapses", {{'i', 6, -64, 6, 0}}, -10, 6, 6, 6, 6, 64},
        {"lower above beta collapses", {{'i', 6, -64, 6, 0}}, -10, 4, 6, 6, 6, 64},
        {"lower below alpha keeps", {{'i', 6, -64, 6, 0}}, 8, 10, 8, 10, 6, 64},
        {"upper lowers beta", {{'i', -6, -6, 64, 0}}, -10, 10, -10, -6, -64, -6},
        {"upper at alpha collapses", {{'i', -6, -6, 64, 0}}, -6, 10, -6, -6, -64, -6},
        {"upper below alpha collapses", {{'i', -6, -6, 64, 0}}, -4, 10, -6, -6, -64, -6},
        {"both bounds narrow both ends", {{'i', 2, -64, 2, 0}, {'i', 8, 8, 64, 0}}, -10, 10, 2, 8, 2, 8},
        {"both bounds inside a narrower window", {{'i', 2, -64, 2, 0}, {'i', 8, 8, 64, 0}}, 4, 6, 4, 6, 2, 8},
        {"an upper bound after a lower one keeps it", {{'i', 2, -4, 2, 0}, {'i', 6, 8, 12, 0}}, -10, 10, 2, 6,
         2, 6},
        {"bounds that meet pin the value", {{'i', 4, 6, 12, 0}, {'i', 4, -4, 2, 0}}, -10, 10, 4, 4, 4, 4},
        {"a higher lower bound raises it", {{'i', 2, -64, 2, 0}, {'i', 6, -64, 6, 0}}, -10, 10, 6, 10, 6, 64},
        {"a lower lower bound keeps it", {{'i', 6, -64, 6, 0}, {'i', 2, -64, 2, 0}}, -10, 10, 6, 10, 6, 64},
        {"upper lowered", {{'i', 6, 8, 12, 0}, {'i', 2, 4, 12, 0}}, -10, 10, -10, 2, -64, 2},
        {"upper kept", {{'i', 2, 4, 12, 0}, {'i', 6, 8, 12, 0}}, -10, 10, -10, 2, -64, 2},
        {"inside the window turns exact", {{'i', -2, -64, -2, 0}, {'i', 0, -2, 2, 0}}, -10, 10, 0, 0, 0, 0},
        {"exact ignores bounds it implies", {{'i', 2, -64, 64, 0}, {'i', 0, -64, 0, 0}}, -10, 10, 2, 2, 2, 2},
        // Only a signature collision makes bounds cross: the newer result wins.
        {"crossing bounds: the newer result replaces", {{'i', 6, -64, 6, 0}, {'i', 0, -2, 2, 0}}, -10, 10, 0, 0,
         0, 0},
        {"int replaces float", {{'f', 3, -64, 64, 7}, {'i', -2, -10, -4, 0}}, -10, 10, -2, 10, -2, 64},
    };
    const Bitboards p = START;
    for (const Case& c : cases) {
        store_in_turn(p, c.stores);
        std::array<uint8_t, 25> out;
        out.fill(0xEE);
        int alpha = c.alpha, beta = c.beta;
        const int count = probe_int(p.player, p.opponent, alpha, beta, out.data());
        const std::size_t last = c.stores.size() - 1;
        const TableEntry* e = entry_of(p);
        REQUIRE(e != nullptr);
        const bool ok = alpha == c.alphaAfter && beta == c.betaAfter && lower_bound(*e) == c.lower &&
                        upper_bound(*e) == c.upper && e->flags == bound_flags(c.lower, c.upper) &&
                        e->depth == empties(p) && count == 4 + static_cast<int>(last) &&
                        std::all_of(out.begin(), out.begin() + 24, [&](uint8_t m) { return m == 10 + last; }) &&
                        out[24] == 0xEE;
        if (!ok) check::fail(__FILE__, __LINE__, c.name);
    }
}

TEST_CASE("tables: probe of an absent position, more than 24 moves") {
    tables_ready();
    slots_reset(START);
    std::array<uint8_t, 24> out;
    out.fill(0xEE);
    float alpha = -3, beta = 3;
    int a = -3, b = 3, value = 99;
    CHECK_EQ(probe_float(START.player, START.opponent, alpha, beta, 0, out.data()), 0);
    CHECK_EQ(probe_int(START.player, START.opponent, a, b, out.data()), 0);
    CHECK_EQ(probe_test_ge(START.player, START.opponent, 0, value, out.data()), 0);
    CHECK(alpha == -3 && beta == 3 && a == -3 && b == 3 && value == 99);
    CHECK_EQ(out[0], 0xEE);

    std::array<uint8_t, 30> many;
    for (int i = 0; i < 30; ++i) many[i] = static_cast<uint8_t>(i);
    store_float(START.player, START.opponent, 1.5f, -64, 64, 3, 30, many.data());
    std::array<uint8_t, 32> got;
    got.fill(0xEE);
    CHECK_EQ(probe_float(START.player, START.opponent, alpha, beta, 3, got.data()), 24);
    CHECK(std::equal(many.begin(), many.begin() + 24, got.begin()));
    CHECK_EQ(got[24], 0xEE);
    CHECK(alpha == 1.5f && beta == 1.5f);
}

TEST_CASE("tables: slot replacement between positions of one index") {
    tables_ready();
    const Bitboards x = collision().x, y = collision().y, z = collision().z;
    REQUIRE(index_of(x) == index_of(y) && index_of(x) == index_of(z));
    const uint64_t sx = entry_signature(x.player, x.opponent), sy = entry_signature(y.player, y.opponent),
                   sz = entry_signature(z.player, z.opponent);
    REQUIRE(sx != sy && sx != sz && sy != sz);
    struct Step {
        char who;   // 'X', 'Y', 'Z': store_float exact 1 at depth; 'x', 'y', 'z': store_int exact 2
        int depth;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        char deep, recent;  // who holds the slot: 'X', 'Y', 'Z' or '-'
        int deepDepth, recentDepth;  // -1: empties of the holder
    };
    const std::vector<Case> cases = {
        {"first store goes deep", {{'X', 6}}, 'X', '-', 6, 0},
        {"shallower goes recent, deep kept", {{'X', 6}, {'Y', 4}}, 'X', 'Y', 6, 4},
        {"equal depth replaces deep", {{'X', 6}, {'Y', 6}}, 'Y', '-', 6, 0},
        {"deeper replaces deep", {{'X', 6}, {'Y', 7}}, 'Y', '-', 7, 0},
        {"position in recent stays there", {{'X', 6}, {'Y', 4}, {'Y', 8}}, 'X', 'Y', 6, 8},
        {"position in deep stays there", {{'X', 6}, {'Y', 4}, {'X', 2}}, 'X', 'Y', 2, 4},
        {"recent overwritten by another", {{'X', 6}, {'Y', 4}, {'Z', 5}}, 'X', 'Z', 6, 5},
        {"int: fewer empties goes recent", {{'x', 0}, {'y', 0}}, 'X', 'Y', -1, -1},
        {"int: more empties replaces deep", {{'y', 0}, {'x', 0}}, 'X', '-', -1, 0},
        {"int: equal empties replaces deep", {{'y', 0}, {'z', 0}}, 'Z', '-', -1, 0},
        {"int over a deeper float", {{'X', 60}, {'x', 0}}, 'X', '-', -1, 0},
    };
    const std::array<uint8_t, 24> move{19};
    for (const Case& c : cases) {
        slots_reset(x);
        for (const Step& s : c.steps) {
            const Bitboards p = (s.who == 'X' || s.who == 'x') ? x : (s.who == 'Z' || s.who == 'z') ? z : y;
            if (s.who == 'X' || s.who == 'Y' || s.who == 'Z') {
                store_float(p.player, p.opponent, 1, -64, 64, s.depth, 1, move.data());
            } else {
                store_int(p.player, p.opponent, 2, -64, 64, 1, move.data());
            }
        }
        const TableEntry& deep = transpositionTables.buckets[index_of(x)].deep;
        const TableEntry& recent = transpositionTables.buckets[index_of(x)].recent;
        auto holder = [&](const TableEntry& e) {
            return e.signature == sx ? 'X' : e.signature == sy ? 'Y' : e.signature == sz ? 'Z' : '-';
        };
        // Y and Z have the same number of empties.
        auto depth = [&](char who, int expected) { return expected >= 0 ? expected : empties(who == 'X' ? x : y); };
        const bool ok = holder(deep) == c.deep && holder(recent) == c.recent &&
                        deep.depth == depth(c.deep, c.deepDepth) &&
                        (c.recent == '-' || recent.depth == depth(c.recent, c.recentDepth));
        if (!ok) check::fail(__FILE__, __LINE__, c.name);
        // Whatever the slots hold is what a probe finds.
        for (const auto& [p, name] : {std::pair{x, 'X'}, std::pair{y, 'Y'}, std::pair{z, 'Z'}}) {
            std::array<uint8_t, 24> out{};
            float alpha = -64, beta = 64;
            const bool held = holder(deep) == name || holder(recent) == name;
            if (probe_float(p.player, p.opponent, alpha, beta, 0, out.data()) != (held ? 1 : 0)) {
                check::fail(__FILE__, __LINE__, c.name);
            }
        }
    }
}

TEST_CASE("tables: null-window test stores") {
    tables_ready();
    struct Case {
        char init;  // '-' nothing, 'L' lower, 'U' upper, 'E' exact (integer), 'F' exact float
        int initScore;
        char test;  // 'e': score >= c, 't': score > c
        int c;
        bool outcome;
        int lower, upper;  // the bounds after the store
    };
    const std::vector<Case> cases = {
        {'-', 0, 'e', 4, true, 4, 64},   {'-', 0, 'e', 4, false, -64, 2}, {'L', 2, 'e', 4, true, 4, 64},
        {'L', 4, 'e', 2, true, 4, 64},   {'L', 2, 'e', 4, false, 2, 2},   {'L', 2, 'e', 6, false, 2, 4},
        {'U', 4, 'e', 4, true, 4, 4},    {'U', 4, 'e', 2, true, 2, 4},    {'U', 4, 'e', 4, false, -64, 2},
        {'U', 2, 'e', 8, false, -64, 2}, {'E', 2, 'e', 0, true, 2, 2},    {'E', 2, 'e', 10, false, 2, 2},
        {'F', 1, 'e', 4, true, 4, 64},   {'-', 0, 't', 4, true, 6, 64},   {'-', 0, 't', 4, false, -64, 4},
        {'L', 2, 't', 4, true, 6, 64},   {'L', 8, 't', 4, true, 8, 64},   {'L', 2, 't', 2, false, 2, 2},
        {'L', 2, 't', 4, false, 2, 4},   {'U', 6, 't', 4, true, 6, 6},    {'U', 6, 't', 2, true, 4, 6},
        {'U', 6, 't', 2, false, -64, 2}, {'U', 2, 't', 6, false, -64, 2}, {'E', 2, 't', 0, true, 2, 2},
        {'E', 2, 't', 10, false, 2, 2},  {'F', 1, 't', 4, false, -64, 4},
        // Crossing bounds (a signature collision): the outcome replaces them.
        {'L', 2, 'e', 2, false, -64, 0},
    };
    const Bitboards p = START;
    const std::array<uint8_t, 24> initial{20};
    const uint8_t before = 20, after = 37;
    int row = 0;
    for (const Case& c : cases) {
        ++row;
        slots_reset(p);
        switch (c.init) {
            case 'L': store_int(p.player, p.opponent, c.initScore, -64, c.initScore, 1, initial.data()); break;
            case 'U': store_int(p.player, p.opponent, c.initScore, c.initScore, 64, 1, initial.data()); break;
            case 'E': store_int(p.player, p.opponent, c.initScore, -64, 64, 1, initial.data()); break;
            case 'F':
                store_float(p.player, p.opponent, static_cast<float>(c.initScore), -64, 64, 3, 1, initial.data());
                break;
            default: break;
        }
        const std::array<uint8_t, 24> list{after, before};
        if (c.test == 'e') {
            store_test_ge(p.player, p.opponent, c.c, c.outcome, 2, list.data());
        } else {
            store_test_gt(p.player, p.opponent, c.c, c.outcome, 2, list.data());
        }
        const TableEntry* e = entry_of(p);
        const bool ok = e != nullptr && lower_bound(*e) == c.lower && upper_bound(*e) == c.upper &&
                        e->flags == bound_flags(c.lower, c.upper) && e->depth == empties(p) &&
                        e->moveCount == 2 && e->moves[0] == after && e->moves[1] == before;
        if (!ok) check::fail(__FILE__, __LINE__, ("test store row " + std::to_string(row)).c_str());
    }
}

TEST_CASE("tables: null-window test probes") {
    tables_ready();
    constexpr int UNDECIDED = -4096;
    struct Case {
        char init;  // 'L', 'U', 'E' integer results of score 4, 'B' bounds 2 and 6, 'F' exact float 4
        char test;
        int c;
        int value;  // UNDECIDED when the probe must leave it alone
    };
    const std::vector<Case> cases = {
        {'L', 'e', 4, 4}, {'L', 'e', 2, 4}, {'L', 'e', 6, UNDECIDED}, {'U', 'e', 6, 4}, {'U', 'e', 4, UNDECIDED},
        {'E', 'e', 6, 4}, {'E', 'e', 2, 4}, {'F', 'e', 2, UNDECIDED},  {'L', 't', 2, 4}, {'L', 't', 4, UNDECIDED},
        {'U', 't', 4, 4}, {'U', 't', 6, 4}, {'U', 't', 2, UNDECIDED},  {'E', 't', 4, 4}, {'F', 't', 2, UNDECIDED},
        {'B', 'e', 2, 2}, {'B', 'e', 4, UNDECIDED}, {'B', 'e', 8, 6},  {'B', 't', 0, 2}, {'B', 't', 4, UNDECIDED},
        {'B', 't', 6, 6},
    };
    const Bitboards p = START;
    const std::array<uint8_t, 24> list{44, 19};
    int row = 0;
    for (const Case& c : cases) {
        ++row;
        slots_reset(p);
        switch (c.init) {
            case 'L': store_int(p.player, p.opponent, 4, -64, 4, 2, list.data()); break;
            case 'U': store_int(p.player, p.opponent, 4, 4, 64, 2, list.data()); break;
            case 'E': store_int(p.player, p.opponent, 4, -64, 64, 2, list.data()); break;
            case 'B':
                store_int(p.player, p.opponent, 2, -64, 2, 2, list.data());
                store_int(p.player, p.opponent, 6, 6, 64, 2, list.data());
                break;
            default: store_float(p.player, p.opponent, 4, -64, 64, 9, 2, list.data()); break;
        }
        int value = UNDECIDED;
        std::array<uint8_t, 24> out{};
        const int count = c.test == 'e' ? probe_test_ge(p.player, p.opponent, c.c, value, out.data())
                                        : probe_test_gt(p.player, p.opponent, c.c, value, out.data());
        if (!(value == c.value && count == 2 && out == list)) {
            check::fail(__FILE__, __LINE__, ("test probe row " + std::to_string(row)).c_str());
        }
    }
}

TEST_CASE("tables: busy marks") {
    tables_ready();
    const Bitboards x = collision().x, y = collision().y, z = collision().z;  // X has more empties
    const uint64_t sx = busy_signature(x.player, x.opponent), sy = busy_signature(y.player, y.opponent),
                   sz = busy_signature(z.player, z.opponent);
    struct Case {
        const char* ops;  // pairs: 'm' mark / 'u' unmark, then 'X', 'Y' or 'Z'
        char a, b;        // holders of busy table A and B afterwards
    };
    const std::vector<Case> cases = {
        {"mX", 'X', '-'},         {"mY", 'Y', '-'},     {"mXmY", 'X', 'Y'},   {"mXmYuY", 'X', '-'},
        {"mXmYuX", '-', 'Y'},     {"mYmX", 'X', '-'},   {"mXmX", 'X', '-'},   {"mXmYmY", 'X', 'Y'},
        {"mXmYmX", 'X', 'Y'},     {"mXuX", '-', '-'},   {"uX", '-', '-'},     {"mXmYuYuY", 'X', '-'},
        {"mYmZ", 'Y', 'Z'},       {"mYmZmX", 'X', 'Z'}, {"mXmYmZ", 'X', 'Z'}, {"mYmZuY", '-', 'Z'},
        {"mXmYuXmY", '-', 'Y'},
    };
    const std::size_t i = index_of(x);
    for (const Case& c : cases) {
        slots_reset(x);
        for (const char* op = c.ops; *op; op += 2) {
            const Bitboards p = op[1] == 'X' ? x : op[1] == 'Y' ? y : z;
            if (op[0] == 'm') {
                busy_mark(p.player, p.opponent);
            } else {
                busy_unmark(p.player, p.opponent);
            }
        }
        auto holder = [&](uint64_t slot) {
            return slot == sx ? 'X' : slot == sy ? 'Y' : slot == sz ? 'Z' : slot == 0 ? '-' : '?';
        };
        bool ok = holder(busyTables.a[i]) == c.a && holder(busyTables.b[i]) == c.b;
        for (const auto& [p, name] : {std::pair{x, 'X'}, std::pair{y, 'Y'}, std::pair{z, 'Z'}}) {
            ok = ok && busy_test(p.player, p.opponent) == (c.a == name || c.b == name);
        }
        if (!ok) check::fail(__FILE__, __LINE__, c.ops);
    }
}

namespace {

// A seeded random game from the start: before[i] is the position in which moves[i] is played,
// seen from its mover (passes already made); `pass` is the first i whose move follows a pass.
struct Line {
    std::vector<Bitboards> before;
    std::vector<int> moves;
    int pass = -1;
};

Line random_line_with_pass() {
    for (uint64_t seed = 1;; ++seed) {
        std::mt19937_64 rng(seed);
        Line line;
        Bitboards p = START;
        for (;;) {
            uint64_t legal = legal_moves(p.player, p.opponent);
            if (legal == 0) {
                p = pass_move(p);
                legal = legal_moves(p.player, p.opponent);
                if (legal == 0) break;
                if (line.pass < 0) line.pass = static_cast<int>(line.moves.size());
            }
            for (int skip = static_cast<int>(rng() % std::popcount(legal)); skip > 0; --skip) legal &= legal - 1;
            line.before.push_back(p);
            line.moves.push_back(std::countr_zero(legal));
            p = play_move(p, line.moves.back());
        }
        if (line.pass >= 20 && line.pass + 10 <= static_cast<int>(line.moves.size())) return line;
    }
}

}  // namespace

TEST_CASE("tables: principal variation along a game line") {
    tables_ready();
    static const Line line = random_line_with_pass();
    const int length = static_cast<int>(line.moves.size());
    struct Case {
        const char* name;
        int from;         // index of the first move on the line
        int maxLength;
        char tamper;      // at line index from + 4: '-' none, 'n' no entry, 'i' illegal move, 'd' depth 0,
                          // 'c' no moves, 'f' flags 0
        int expected;     // moves written
    };
    const int nearPass = line.pass - 5, nearEnd = length - 6;
    const std::vector<Case> cases = {
        {"max length 1", 0, 1, '-', 1},
        {"max length 0", 0, 0, '-', 1},
        {"max length 5", 0, 5, '-', 5},
        {"at most 15", 0, 60, '-', 15},
        {"stops at missing entry", 0, 60, 'n', 4},
        {"stops at illegal move", 0, 60, 'i', 4},
        {"stops at depth 0", 0, 60, 'd', 4},
        {"stops at empty move list", 0, 60, 'c', 4},
        {"stops at empty flags", 0, 60, 'f', 4},
        {"pass not written", nearPass, 60, '-', 15},
        {"stops at game end", nearEnd, 60, '-', 6},
    };
    for (const Case& c : cases) {
        for (const Bitboards& p : line.before) slots_reset(p);
        for (int i = c.from + 1; i < length; ++i) {
            const Bitboards p = line.before[i];
            const std::array<uint8_t, 24> next{static_cast<uint8_t>(line.moves[i])};
            if (i == c.from + 4 && c.tamper != '-') {
                const std::array<uint8_t, 24> illegal{static_cast<uint8_t>(std::countr_zero(p.player))};
                switch (c.tamper) {
                    case 'i': store_float(p.player, p.opponent, 0, -64, 64, 3, 1, illegal.data()); break;
                    case 'd': store_float(p.player, p.opponent, 0, -64, 64, 0, 1, next.data()); break;
                    case 'c': store_float(p.player, p.opponent, 0, -64, 64, 3, 0, next.data()); break;
                    case 'f':
                        store_float(p.player, p.opponent, 0, -64, 64, 3, 1, next.data());
                        entry_of(p)->flags = 0;
                        break;
                    default: break;
                }
                continue;
            }
            // Both kinds of result carry the variation.
            if (i % 2) {
                store_float(p.player, p.opponent, 0, -64, 64, 2, 1, next.data());
            } else {
                store_int(p.player, p.opponent, 0, -64, 64, 1, next.data());
            }
        }
        std::array<uint8_t, 17> pv;
        pv.fill(0xEE);
        const Bitboards root = line.before[c.from];
        const int written = extract_pv(root.player, root.opponent, line.moves[c.from], pv.data(), c.maxLength);
        bool ok = written == c.expected && pv[written] == NO_MOVE && pv[written + 1] == 0xEE;
        for (int k = 0; ok && k < written; ++k) ok = pv[k] == line.moves[c.from + k];
        if (!ok) check::fail(__FILE__, __LINE__, c.name);
    }
}

TEST_CASE("tables: clearing zeroes every block, slice edges included") {
    tables_ready();
    const std::size_t n = TABLE_SIZE;
    const std::vector<std::size_t> spots = {0, 1, n / 4 - 1, n / 4, n / 3, n / 2 - 1, n / 2, 3 * n / 4, n - 2, n - 1};
    for (const std::size_t i : spots) {
        std::memset(&transpositionTables.buckets[i].deep, 0xA5, sizeof(TableEntry));
        std::memset(&transpositionTables.buckets[i].recent, 0x5A, sizeof(TableEntry));
        busyTables.a[i] = ~uint64_t{0};
        busyTables.b[i] = i + 1;
    }
    transpositionTables.locks[0] = transpositionTables.locks[LOCK_COUNT - 1] = 1;
    tablesCleared = false;
    tables_clear();
    CHECK(tablesCleared);
    const TableEntry zero{};
    for (const std::size_t i : spots) {
        CHECK(std::memcmp(&transpositionTables.buckets[i].deep, &zero, sizeof zero) == 0);
        CHECK(std::memcmp(&transpositionTables.buckets[i].recent, &zero, sizeof zero) == 0);
        CHECK(busyTables.a[i] == 0 && busyTables.b[i] == 0);
    }
    const uint8_t* locks = transpositionTables.locks;
    CHECK(std::all_of(locks, locks + LOCK_COUNT, [](uint8_t b) { return b == 0; }));
}

TEST_CASE("tables: nothing of the previous generation is visible in a new one") {
    tables_ready();
    const Bitboards x = collision().x, y = collision().y;  // one index, X with more empties
    const std::size_t i = index_of(x);
    static const Line line = random_line_with_pass();
    const std::array<uint8_t, 24> list{19, 26};
    std::array<uint8_t, 24> out;
    // Each case leaves something behind, then reads: `fresh` says whether the read found the
    // tables as a zeroing leaves them.  It must not before a new generation, and must after.
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::function<bool()> fresh;
    };
    const std::vector<Case> cases = {
        {"float probe", [&] { store_float(x.player, x.opponent, 3, -64, 64, 6, 2, list.data()); },
         [&] {
             float alpha = -10, beta = 10;
             return probe_float(x.player, x.opponent, alpha, beta, 0, out.data()) == 0 && alpha == -10 && beta == 10;
         }},
        {"integer probe", [&] { store_int(x.player, x.opponent, 4, -64, 64, 2, list.data()); },
         [&] {
             int alpha = -10, beta = 10;
             return probe_int(x.player, x.opponent, alpha, beta, out.data()) == 0 && alpha == -10 && beta == 10;
         }},
        {"test probes", [&] { store_test_ge(x.player, x.opponent, 4, true, 2, list.data()); },
         [&] {
             int ge = -4096, gt = -4096;
             return probe_test_ge(x.player, x.opponent, 2, ge, out.data()) == 0 &&
                    probe_test_gt(x.player, x.opponent, 2, gt, out.data()) == 0 && ge == -4096 && gt == -4096;
         }},
        // A deeper X holds the deep slot: a shallower Y may take it only if X is gone.
        {"store takes the deep slot", [&] { store_float(x.player, x.opponent, 3, -64, 64, 60, 2, list.data()); },
         [&] {
             store_float(y.player, y.opponent, 1, -64, 64, 4, 2, list.data());
             const TableEntry& deep = transpositionTables.buckets[i].deep;
             return deep.signature == entry_signature(y.player, y.opponent) &&
                    deep.generation == tables_generation() && entry_of(y) == &deep;
         }},
        {"principal variation",
         [&] {
             for (std::size_t k = 1; k < line.before.size(); ++k) {
                 const std::array<uint8_t, 24> next{static_cast<uint8_t>(line.moves[k])};
                 store_float(line.before[k].player, line.before[k].opponent, 0, -64, 64, 2, 1, next.data());
             }
         },
         [&] {
             std::array<uint8_t, 16> pv;
             return extract_pv(line.before[0].player, line.before[0].opponent, line.moves[0], pv.data(), 15) == 1;
         }},
        // Marks an aborted analysis never took back: they match nothing and hold no slot (Y,
        // with fewer empties than X, lands in A only if X's mark counts as free).
        {"busy marks left behind",
         [&] {
             busy_mark(x.player, x.opponent);
             busy_mark(y.player, y.opponent);
         },
         [&] {
             const bool unseen = !busy_test(x.player, x.opponent) && !busy_test(y.player, y.opponent);
             busy_mark(y.player, y.opponent);
             return unseen && busyTables.a[i] == busy_signature(y.player, y.opponent);
         }},
    };
    for (const Case& c : cases) {
        for (const bool newGeneration : {false, true}) {
            slots_reset(x);
            for (const Bitboards& p : line.before) slots_reset(p);
            c.leave();
            if (newGeneration) tables_new_generation();
            if (c.fresh() != newGeneration) {
                check::fail(__FILE__, __LINE__, std::string(c.name) + (newGeneration ? ": seen" : ": not stored"));
            }
        }
    }
}

TEST_CASE("tables: a generation value comes back only after a zeroing") {
    tables_ready();
    const Bitboards x = collision().x;
    const std::size_t i = index_of(x);
    const std::array<uint8_t, 24> list{19};
    // A lock byte that the probes of X never take, left held in fresh memory.
    const std::size_t lock = (lock_index(position_hash(x.player, x.opponent)) + 1) & LOCK_INDEX_MASK;
    auto found = [&] {
        float alpha = -64, beta = 64;
        std::array<uint8_t, 24> out;
        return probe_float(x.player, x.opponent, alpha, beta, 0, out.data()) != 0 || busy_test(x.player, x.opponent);
    };
    // X stored and marked under generation 1, then the tables brought to the start that must zero
    // them: the next start makes 1 live again.
    struct Case {
        const char* name;
        std::function<void()> reach;
    };
    const std::vector<Case> cases = {
        {"past generation 255",
         [&] {
             for (int g = 2; g <= 255; ++g) {
                 tables_new_generation();
                 // Starts before the wrap only move the counter: X stays in memory, unseen.
                 if (tables_generation() != g || transpositionTables.buckets[i].deep.generation != 1 || busyTables.a[i] == 0 ||
                     found()) {
                     check::fail(__FILE__, __LINE__, "generation " + std::to_string(g));
                     return;
                 }
             }
         }},
        // Fresh blocks hold anything; here, X as generation 1 left it.
        {"first start after an allocation",
         [&] {
             const TableEntry deep = transpositionTables.buckets[i].deep;
             const uint64_t a = busyTables.a[i];
             tables_release();
             REQUIRE(tables_allocate() == 0);
             CHECK_EQ(tables_generation(), 0);
             transpositionTables.buckets[i].deep = deep;
             busyTables.a[i] = a;
             transpositionTables.locks[lock] = 1;
         }},
    };
    for (const Case& c : cases) {
        tables_clear();
        REQUIRE(tables_generation() == 1);
        slots_reset(x);
        store_float(x.player, x.opponent, 3, -64, 64, 6, 1, list.data());
        busy_mark(x.player, x.opponent);
        REQUIRE(found());
        c.reach();
        tablesCleared = false;
        tables_new_generation();
        const TableEntry zero{};
        const bool ok = tables_generation() == 1 && tablesCleared && !found() &&
                        std::memcmp(&transpositionTables.buckets[i].deep, &zero, sizeof zero) == 0 && busyTables.a[i] == 0 &&
                        transpositionTables.locks[lock] == 0;
        if (!ok) check::fail(__FILE__, __LINE__, c.name);
    }
}

namespace {

// FNV-1a over the fields of every entry of the live generation that a search decides (the move
// bytes beyond an entry's count are whatever the node's buffer held), deep slots first.
uint64_t live_fingerprint() {
    uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    for (const TableEntry TableBucket::* slot : {&TableBucket::deep, &TableBucket::recent}) {
        for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
            const TableEntry& e = transpositionTables.buckets[i].*slot;
            if (e.generation != tables_generation()) continue;
            mix(i);
            mix(e.signature);
            mix(static_cast<uint64_t>(static_cast<uint8_t>(e.depth)) | uint64_t{e.flags} << 8 |
                uint64_t{e.score} << 32);
            for (int m = 0; m < e.moveCount && m < TABLE_MOVES; ++m) mix(e.moves[m]);
        }
    }
    return h;
}

}  // namespace

TEST_CASE("tables: a solve after a new generation searches the tree it searches after a zeroing") {
    engine_fixture::EngineScope engine;
    std::mt19937_64 rng(0x6E4);
    const Bitboards p = engine_fixture::random_position(rng, 16);
    const Bitboards other = engine_fixture::random_position(rng, 17);
    struct Run {
        int score;
        uint64_t nodes, print;
        bool operator==(const Run&) const = default;
    };
    auto solve = [](Bitboards q) {
        take_nodes();
        const int score = solve_exact(q, -64, 64, engine_fixture::empties_of(q));
        return Run{score, take_nodes(), live_fingerprint()};
    };
    tables_clear();
    const Run zeroed = solve(p);
    // What an earlier analysis may leave, each followed by a new generation.
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"the same solve", [&] { solve(p); }},
        // Every deep slot deeper than any store: none may push a store into the recent table.
        {"another solve and deep slots everywhere",
         [&] {
             solve(other);
             for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
                 TableEntry& e = transpositionTables.buckets[i].deep;
                 if (e.generation != tables_generation()) e = {~uint64_t{0}, 60, 1, FLAG_INT | FLAG_EXACT,
                                                                tables_generation(), 0, {}};
             }
         }},
        // Marks as an abort leaves them, on every other child and grandchild of the root (the
        // search puts a marked move off, after the unmarked ones).
        {"marks left behind",
         [&] {
             bool mark = true;
             for (uint64_t m = legal_moves(p.player, p.opponent); m != 0; m &= m - 1) {
                 const Bitboards child = play_move(p, std::countr_zero(m));
                 if ((mark = !mark)) busy_mark(child.player, child.opponent);
                 for (uint64_t n = legal_moves(child.player, child.opponent); n != 0; n &= n - 1) {
                     const Bitboards grandchild = play_move(child, std::countr_zero(n));
                     if ((mark = !mark)) busy_mark(grandchild.player, grandchild.opponent);
                 }
             }
         }},
        {"the same solve, then the wrap-around",
         [&] {
             while (tables_generation() < 255) tables_new_generation();
             solve(p);
         }},
    };
    for (const Case& c : cases) {
        tables_clear();
        tables_new_generation();
        c.leave();
        tables_new_generation();
        if (!(solve(p) == zeroed)) check::fail(__FILE__, __LINE__, c.name);
    }
}

TEST_CASE("tables: allocation lifecycle") {
    tables_ready();
    const TranspositionTables before = transpositionTables;
    CHECK_EQ(tables_allocate(), 0);  // already allocated: nothing changes
    CHECK(transpositionTables.buckets == before.buckets && transpositionTables.locks == before.locks);
    tables_release();
    CHECK(transpositionTables.locks == nullptr && transpositionTables.buckets == nullptr && busyTables.a == nullptr &&
          busyTables.b == nullptr);
    tables_release();
    tables_clear();  // nothing allocated: must not touch anything
    REQUIRE(tables_allocate() == 0);
    for (const void* block : {static_cast<const void*>(transpositionTables.locks),
                              static_cast<const void*>(transpositionTables.buckets),
                              static_cast<const void*>(busyTables.a), static_cast<const void*>(busyTables.b)}) {
        CHECK(block != nullptr && reinterpret_cast<uintptr_t>(block) % 64 == 0);
    }
    tables_clear();
}

TEST_CASE("tables: a chosen size indexes by its bits and keeps positions apart") {
    tables_release();
    CHECK_EQ(tables_allocate(MIN_TABLE_BITS - 1), 8);
    CHECK_EQ(tables_allocate(MAX_TABLE_BITS + 1), 8);
    CHECK(transpositionTables.locks == nullptr);
    REQUIRE(tables_allocate(MIN_TABLE_BITS) == 0);
    tables_clear();
    CHECK_EQ(table_size(), std::size_t{1} << MIN_TABLE_BITS);
    // Positions sharing a slot of the small table but not of the default one: each keeps its own result.
    std::mt19937_64 random(7);
    std::unordered_map<std::size_t, Bitboards> bySlot;
    Bitboards x{}, y{};
    for (bool found = false; !found;) {
        const uint64_t discs = random() | random();
        const uint64_t player = discs & random();
        const Bitboards p{player, discs & ~player};
        const uint64_t hash = position_hash(p.player, p.opponent);
        const auto [at, fresh] = bySlot.emplace(table_index(hash), p);
        const uint64_t other = position_hash(at->second.player, at->second.opponent);
        if (!fresh && (other & TABLE_INDEX_MASK) != (hash & TABLE_INDEX_MASK)) {
            x = at->second, y = p;
            found = true;
        }
    }
    CHECK(entry_signature(x.player, x.opponent) != entry_signature(y.player, y.opponent));
    std::array<uint8_t, 64> moves{};
    store_int(x.player, x.opponent, 10, -64, 64, 0, moves.data());
    int a = -64, b = 64;
    probe_int(y.player, y.opponent, a, b, moves.data());
    CHECK(a == -64 && b == 64);
    probe_int(x.player, x.opponent, a, b, moves.data());
    CHECK(a == 10 && b == 10);
    tables_release();
    REQUIRE(tables_allocate() == 0);  // the default size again
    CHECK(table_size() == TABLE_SIZE && tableIndexMask == TABLE_INDEX_MASK);
    tables_clear();
}

TEST_CASE("tables: threads storing and probing shared positions") {
    tables_ready();
    // Every thread stores only true facts about each position k: float results of value f(k) and
    // integer results and test outcomes of the even value g(k), always with the list of k (count
    // 1 + k % 24, every byte k).  Whatever interleaving happens, a probe can then only see a
    // window narrowed onto the true value, and a list of k's length made of k's bytes; anything
    // else is a torn or misplaced entry.
    std::vector<Bitboards> pool = {collision().x, collision().y, collision().z, START};
    std::mt19937_64 seeds(77);
    while (pool.size() < 40) pool.push_back(random_position(seeds));
    auto f = [](int k) { return static_cast<float>(k % 13) - 6.5f; };
    auto g = [](int k) { return 2 * (k % 21) - 20; };
    constexpr int THREADS = 8, ROUNDS = 40000;
    std::array<int, THREADS> errors{};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            int& bad = errors[t];
            for (int r = 0; r < ROUNDS; ++r) {
                const int k = static_cast<int>(rng() % pool.size());
                const Bitboards p = pool[k];
                std::array<uint8_t, 24> list;
                list.fill(static_cast<uint8_t>(k));
                const int count = 1 + k % 24;
                std::array<uint8_t, 24> out;
                out.fill(0xEE);
                int got = 0;
                const int c = 2 * static_cast<int>(rng() % 33) - 32;
                switch (rng() % 9) {
                    case 0: {
                        const float alpha = static_cast<float>(rng() % 17) - 8.f;
                        store_float(p.player, p.opponent, f(k), alpha, alpha + 3, 1 + static_cast<int>(rng() % 4),
                                    count, list.data());
                        break;
                    }
                    case 1: {
                        float alpha = -64, beta = 64;
                        got = probe_float(p.player, p.opponent, alpha, beta, static_cast<int>(rng() % 5), out.data());
                        if (!((alpha == -64 || alpha == f(k)) && (beta == 64 || beta == f(k)))) ++bad;
                        break;
                    }
                    case 2: {
                        const int alpha = 2 * static_cast<int>(rng() % 17) - 16;
                        store_int(p.player, p.opponent, g(k), alpha, alpha + 4, count, list.data());
                        break;
                    }
                    case 3: {
                        int alpha = -64, beta = 64;
                        got = probe_int(p.player, p.opponent, alpha, beta, out.data());
                        if (!(alpha <= g(k) && g(k) <= beta && (alpha != beta || alpha == g(k)))) ++bad;
                        break;
                    }
                    case 4: store_test_ge(p.player, p.opponent, c, g(k) >= c, count, list.data()); break;
                    case 5: store_test_gt(p.player, p.opponent, c, g(k) > c, count, list.data()); break;
                    case 6: {
                        int v = -4096;
                        got = probe_test_ge(p.player, p.opponent, c, v, out.data());
                        if (v != -4096 && (v >= c) != (g(k) >= c)) ++bad;
                        v = -4096;
                        got = probe_test_gt(p.player, p.opponent, c, v, out.data());
                        if (v != -4096 && (v > c) != (g(k) > c)) ++bad;
                        break;
                    }
                    case 7:
                        busy_mark(p.player, p.opponent);
                        busy_test(p.player, p.opponent);
                        busy_unmark(p.player, p.opponent);
                        break;
                    default: {
                        std::array<uint8_t, 16> pv;
                        const uint64_t legal = legal_moves(p.player, p.opponent);
                        const int first = legal ? std::countr_zero(legal) : NO_MOVE;
                        const int n = extract_pv(p.player, p.opponent, first, pv.data(), 60);
                        if (n < 1 || n > 15 || pv[n] != NO_MOVE) ++bad;
                        break;
                    }
                }
                const bool listOfK = std::all_of(out.begin(), out.end(), [&](uint8_t m) { return m == k; });
                if (got != 0 && (got != count || !listOfK)) ++bad;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) CHECK_EQ(errors[t], 0);
    // Every mark was followed by its unmark, so no slot of the pool may stay marked.
    for (const Bitboards& p : pool) CHECK(!busy_test(p.player, p.opponent));
}
