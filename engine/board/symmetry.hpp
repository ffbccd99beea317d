// The eight symmetries of the square on bitboards, and the canonical image of a position:
// the one orientation in which a position and its seven images are stored and compared
// (the opening library's keys, the utility module's canonical keys).  This is the one
// implementation of it for both.
//
// Symmetry s reads the squares in the order
//   0  A1 B1 .. H1, A2 ..     1  H1 G1 .. A1, H2 ..     2  H1 H2 .. H8, G1 ..
//   3  H8 H7 .. H1, G8 ..     4  H8 G8 .. A8, H7 ..     5  A8 B8 .. H8, A7 ..
//   6  A8 A7 .. A1, B8 ..     7  A1 A2 .. A8, B1 ..
// and image s of a position holds at square i the i-th square of that reading: 1 is the
// mirror within each row, 5 the mirror of the rows (a byte swap), 4 the half turn, 7 the
// transpose on A1-H8, and 2, 3, 6 the remaining turns and reflections.  The utility
// module's TABLE_SYMETRIES numbers them the same way (utility/keys.cpp checks it).
//
// A position is given as bit planes of a value per square, the most significant plane
// first: (own, other) reads 2 for a disc of the side to move, 1 for the other side, 0 for
// empty; a board of bytes gives up to eight planes.  The canonical image is the image
// whose squares A1, B1, ..., H8 read smallest, the lowest symmetry number among equal
// readings.  Two images first differ at the lowest bit where any of their planes differ,
// and the one whose value is smaller there reads smaller: at the most significant plane
// that differs on that square, it lacks the bit.
//
// Everything here is inline, so that the engine core (built for AVX2) and the utility
// module (plain x86-64) each compile it for their own processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace brakka {

namespace symmetry_detail {

// Square 8r + c goes to 8r + (7 - c).
constexpr uint64_t mirror_rows(uint64_t x) {
    constexpr uint64_t k1 = 0x5555555555555555ULL, k2 = 0x3333333333333333ULL, k4 = 0x0f0f0f0f0f0f0f0fULL;
    x = ((x >> 1) & k1) | ((x & k1) << 1);
    x = ((x >> 2) & k2) | ((x & k2) << 2);
    x = ((x >> 4) & k4) | ((x & k4) << 4);
    return x;
}

// Square 8r + c goes to 8(7 - r) + c.
constexpr uint64_t mirror_columns(uint64_t x) { return __builtin_bswap64(x); }

// Square 8r + c goes to 8c + r: three delta swaps, 4x4 blocks, then 2x2, then single squares.
constexpr uint64_t transpose(uint64_t x) {
    constexpr uint64_t k4 = 0x0f0f0f0f00000000ULL, k2 = 0x3333000033330000ULL, k1 = 0x5500550055005500ULL;
    uint64_t t = k4 & (x ^ (x << 28));
    x ^= t ^ (t >> 28);
    t = k2 & (x ^ (x << 14));
    x ^= t ^ (t >> 14);
    t = k1 & (x ^ (x << 7));
    x ^= t ^ (t >> 7);
    return x;
}

// Image s of a mask, from the mask and its transpose.
constexpr uint64_t image_of(int s, uint64_t x, uint64_t transposed) {
    switch (s) {
        case 1: return mirror_rows(x);
        case 2: return mirror_columns(transposed);
        case 3: return mirror_columns(mirror_rows(transposed));
        case 4: return mirror_columns(mirror_rows(x));
        case 5: return mirror_columns(x);
        case 6: return mirror_rows(transposed);
        case 7: return transposed;
        default: return x;
    }
}

// True when image a reads smaller than image b.
template <std::size_t N>
constexpr bool reads_smaller(const std::array<uint64_t, N>& a, const std::array<uint64_t, N>& b) {
    uint64_t differ = 0;
    for (std::size_t k = 0; k < N; ++k) differ |= a[k] ^ b[k];
    const uint64_t square = differ & (0 - differ);
    for (std::size_t k = 0; k < N; ++k)
        if (((a[k] ^ b[k]) & square) != 0) return (b[k] & square) != 0;
    return false;
}

}  // namespace symmetry_detail

// Image s (0..7) of a mask of squares.
constexpr uint64_t symmetry_image(int s, uint64_t mask) {
    return symmetry_detail::image_of(s, mask, symmetry_detail::transpose(mask));
}

// Replaces the planes of a position by its canonical image; returns the symmetry number
// of that image.
template <std::size_t N>
constexpr int canonical_image(std::array<uint64_t, N>& planes) {
    using namespace symmetry_detail;
    std::array<uint64_t, N> transposed{};
    for (std::size_t k = 0; k < N; ++k) transposed[k] = transpose(planes[k]);
    std::array<uint64_t, N> best = planes;
    int bestSymmetry = 0;
    // Symmetries 1..7 in order, each image compared with the best so far.
    const auto consider = [&]<int S>(std::integral_constant<int, S>) {
        std::array<uint64_t, N> image{};
        for (std::size_t k = 0; k < N; ++k) image[k] = image_of(S, planes[k], transposed[k]);
        if (reads_smaller(image, best)) {
            best = image;
            bestSymmetry = S;
        }
    };
    [&]<int... S>(std::integer_sequence<int, S...>) {
        (consider(std::integral_constant<int, S + 1>{}), ...);
    }(std::make_integer_sequence<int, 7>{});
    planes = best;
    return bestSymmetry;
}

// Replaces (own, other) by the canonical image of the position.
inline void canonical_position(uint64_t& own, uint64_t& other) {
    std::array<uint64_t, 2> planes{own, other};
    canonical_image(planes);
    own = planes[0];
    other = planes[1];
}

}  // namespace brakka
