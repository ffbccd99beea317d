#include "utility/keys.hpp"

#include <array>
#include <cstring>

#include "engine/board/symmetry.hpp"

namespace quorva {

namespace {

template <std::size_t N>
using CellOrders = std::array<std::array<int, N>, 8>;

// Cells of `cells` as candidate s reads them: candidate s holds at cell c the
// board's value at TABLE_SYMETRIES[s][c].
template <std::size_t N>
constexpr CellOrders<N> orders_under_symmetries(const std::array<int, N>& cells) {
    CellOrders<N> t{};
    for (int s = 0; s < 8; ++s)
        for (std::size_t k = 0; k < N; ++k) t[s][k] = TABLE_SYMETRIES[s][cells[k]];
    return t;
}

constexpr CellOrders<64> ROW_ORDERS = orders_under_symmetries(ORDRE_CASES);

// Candidate s is image s of engine/board/symmetry.hpp: the cell it reads at square k is
// the square that image s brings to k.
constexpr bool numbered_as_the_engine() {
    for (int s = 0; s < 8; ++s)
        for (int k = 0; k < 64; ++k) {
            const int cell = ROW_ORDERS[s][k];
            const int square = 8 * (cell / 10 - 1) + (cell % 10 - 1);
            if (brakka::symmetry_image(s, uint64_t{1} << square) != uint64_t{1} << k) return false;
        }
    return true;
}
static_assert(numbered_as_the_engine());

constexpr CellOrders<32> INNER_ORDERS = orders_under_symmetries(CASES_INTERIEUR);
constexpr CellOrders<32> OUTER_ORDERS = orders_under_symmetries(CASES_EXTERIEUR);

constexpr std::array<uint32_t, 256> CRC_TABLE = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

// Base-3 accumulation in unsigned arithmetic: exact below 3^32, wrapping
// (never undefined) on boards holding other values.
int64_t read_cells(const uint8_t* jeu, const std::array<int, 32>& cells) {
    uint64_t k = 0;
    for (int cell : cells) k = 3 * k + jeu[cell];
    return static_cast<int64_t>(k);
}

// Lowest base-3 digit with a non-negative remainder; leaves the quotient,
// rounded down, in `key`.
int next_digit(int64_t& key) {
    int64_t q = key / 3;
    int64_t r = key % 3;
    if (r < 0) {
        r += 3;
        q -= 1;
    }
    key = q;
    return static_cast<int>(r);
}

// Calls put(cell, digit) for the 32 digits of each half, least significant
// (last cell of its table) first.
template <class Put>
void for_each_digit(Cle cle, Put put) {
    int64_t k1 = cle.k1, k2 = cle.k2;
    for (int k = 31; k >= 0; --k) put(CASES_INTERIEUR[k], next_digit(k1));
    for (int k = 31; k >= 0; --k) put(CASES_EXTERIEUR[k], next_digit(k2));
}

}  // namespace

Cle cle_simple(const uint8_t* jeu) { return {read_cells(jeu, CASES_INTERIEUR), read_cells(jeu, CASES_EXTERIEUR)}; }

void calcul_position(uint8_t* jeu, Cle cle) {
    for (int i = 0; i < BOARD_SIZE; ++i) jeu[i] = JEU_DEPART[i];
    for_each_digit(cle, [jeu](int cell, int digit) { jeu[cell] = static_cast<uint8_t>(digit); });
}

Cle cle_unique(const uint8_t* jeu) {
    // The cells as bit planes of their values, most significant first: two planes while
    // every playing cell holds 0..3, all eight for any other byte.  A row's eight cells
    // are contiguous: one bit of each of its bytes is gathered by one multiplication.
    uint64_t high = 0, low = 0, seen = 0;
    for (int row = 0; row < 8; ++row) {
        uint64_t cells;
        std::memcpy(&cells, jeu + 10 * row + 11, sizeof cells);
        seen |= cells;
        low |= ((cells & 0x0101010101010101ULL) * 0x0102040810204080ULL >> 56) << (8 * row);
        high |= (((cells >> 1) & 0x0101010101010101ULL) * 0x0102040810204080ULL >> 56) << (8 * row);
    }
    int best;
    if ((seen & 0xFCFCFCFCFCFCFCFCULL) == 0) {
        std::array<uint64_t, 2> planes{high, low};
        best = brakka::canonical_image(planes);
    } else {
        std::array<uint64_t, 8> planes{};
        for (int k = 0; k < 64; ++k) {
            const unsigned v = jeu[ORDRE_CASES[k]];
            for (int bit = 0; bit < 8; ++bit) planes[7 - bit] |= uint64_t{(v >> bit) & 1u} << k;
        }
        best = brakka::canonical_image(planes);
    }
    uint64_t k1 = 0, k2 = 0;
    for (int cell : INNER_ORDERS[best]) k1 = 3 * k1 + jeu[cell];
    for (int cell : OUTER_ORDERS[best]) k2 = 3 * k2 + jeu[cell];
    return {static_cast<int64_t>(k1), static_cast<int64_t>(k2)};
}

Cle cle_inverse(Cle cle) {
    Board b = JEU_DEPART;
    for_each_digit(cle, [&b](int cell, int digit) {
        if (digit != 0) b[cell] = static_cast<uint8_t>(digit ^ 3);
    });
    return cle_unique(b.data());
}

int cle_joues(Cle cle) {
    int discs = 0;
    for_each_digit(cle, [&discs](int, int digit) { discs += digit != 0; });
    return discs - 4;
}

void liste_symetriques(Cle cle, Cle out[7]) {
    Board b;
    calcul_position(b.data(), cle);
    for (int s = 1; s < 8; ++s) {
        Board image = JEU_VIDE;
        for (int c = 11; c <= 88; ++c)
            if ((b[c] & 3) != 0) image[TABLE_SYMETRIES[s][c]] = b[c];
        out[s - 1] = cle_simple(image.data());
    }
}

ColourMasks calcul_bitboards(const uint8_t* jeu) {
    ColourMasks m{0, 0};
    for (int k = 63; k >= 0; --k) {
        const uint8_t v = jeu[ORDRE_CASES[k]];
        m.bb_n = 2 * m.bb_n + (v == BLACK);
        m.bb_b = 2 * m.bb_b + (v == WHITE);
    }
    return m;
}

ColourMasks bitboards_cle(Cle cle) {
    ColourMasks m{0, 0};
    for_each_digit(cle, [&m](int cell, int digit) {
        const uint64_t bit = uint64_t{1} << (8 * (cell / 10 - 1) + (cell % 10 - 1));
        if (digit == BLACK) m.bb_n |= bit;
        else if (digit == WHITE) m.bb_b |= bit;
    });
    return m;
}

int cle_tri10(const uint8_t* jeu, int32_t sym) {
    int key = 0;
    for (int cell : TRI10_CELLS[sym]) key = 3 * key + (jeu[cell] & 3);
    return key;
}

uint32_t crc32(uint32_t crc, const uint8_t* buf, std::size_t len) {
    uint32_t c = crc ^ 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) c = (c >> 8) ^ CRC_TABLE[(c ^ buf[i]) & 0xFFu];
    return c ^ 0xFFFFFFFFu;
}

}  // namespace quorva
