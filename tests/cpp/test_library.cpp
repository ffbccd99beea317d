// Opening library: the loader's checks on whole files and damaged ones, the
// canonical orientation against a square-by-square reference, and lookups of
// stored positions in every orientation.  Library files are built here, from a
// plain writer that canonicalises with the reference, so the loader is checked
// against an independent picture of the format; one small file written by the
// Python tool (tests/data/library_fixture.bib) checks that the two writers agree.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/board/symmetry.hpp"
#include "engine/library/library.hpp"
#include "tests/cpp/check.hpp"

using namespace brakka;

namespace {

// ---------------------------------------------------------------- reference

// Each symmetry reads the board line by line: the first square read, the step
// along a line and the step to the next line, as (column, row) offsets.
struct ReadingRule {
    // Square where the first line starts, as column 0..7 (A..H) and row 0..7 (1..8); a square's
    // index is 8 * row + column, so A1 is 0 and H8 is 63.
    int column, row;
    // Step from one square to the next along a line; in every rule below exactly one of the two is
    // nonzero.
    int alongColumn, alongRow;
    // Step from one line's first square to the next line's first square, always perpendicular to
    // the step along the line.
    int acrossColumn, acrossRow;
};
// Rule 0 reads the board as it stands; the other seven are its reflections and rotations, and
// their indices are the symmetry numbers s used throughout these tests and expected back from
// canonical_image.
constexpr ReadingRule READING_RULES[8] = {
    {0, 0, +1, 0, 0, +1},   // A1 B1 .. H1, A2 ..
    {7, 0, -1, 0, 0, +1},   // H1 G1 .. A1, H2 ..
    {7, 0, 0, +1, -1, 0},   // H1 H2 .. H8, G1 ..
    {7, 7, 0, -1, -1, 0},   // H8 H7 .. H1, G8 ..
    {7, 7, -1, 0, 0, -1},   // H8 G8 .. A8, H7 ..
    {0, 7, +1, 0, 0, -1},   // A8 B8 .. H8, A7 ..
    {0, 7, 0, -1, +1, 0},   // A8 A7 .. A1, B8 ..
    {0, 0, 0, +1, +1, 0},   // A1 A2 .. A8, B1 ..
};

using Reading = std::array<int, 64>;

// The squares in the order symmetry s reads them.
std::array<int, 64> reading_squares(int s) {
    const ReadingRule& r = READING_RULES[s];
    std::array<int, 64> out{};
    // Fills out[8 * line + k] with the square read k-th on that line; for s = 1, out[0] = 7 (H1),
    // out[1] = 6 (G1) and out[8] = 15 (H2).
    for (int line = 0; line < 8; ++line)
        for (int k = 0; k < 8; ++k) {
            const int column = r.column + k * r.alongColumn + line * r.acrossColumn;
            const int row = r.row + k * r.alongRow + line * r.acrossRow;
            out[8 * line + k] = 8 * row + column;
        }
    return out;
}

Reading reference_reading(uint64_t own, uint64_t other, int s) {
    Reading out{};
    const std::array<int, 64> squares = reading_squares(s);
    // Codes each square 2 for own, 1 for other and 0 for empty, so comparing two readings as
    // arrays is lexicographic from the first square read: the smallest reading meets empty
    // squares, then the other side's discs, earliest.
    for (int i = 0; i < 64; ++i) out[i] = (own >> squares[i] & 1) ? 2 : (other >> squares[i] & 1) ? 1 : 0;
    return out;
}

// Puts the i-th value of the reading on square i, so the result is the position moved by the
// symmetry: square squares[i] of the input lands on square i.
std::pair<uint64_t, uint64_t> image_of(const Reading& reading) {
    uint64_t own = 0, other = 0;
    for (int i = 0; i < 64; ++i) {
        if (reading[i] == 2) own |= uint64_t{1} << i;
        if (reading[i] == 1) other |= uint64_t{1} << i;
    }
    return {own, other};
}

std::pair<uint64_t, uint64_t> reference_image(uint64_t own, uint64_t other, int s) {
    return image_of(reference_reading(own, other, s));
}

std::pair<uint64_t, uint64_t> reference_canonical(uint64_t own, uint64_t other) {
    Reading best = reference_reading(own, other, 0);
    for (int s = 1; s < 8; ++s) {
        const Reading r = reference_reading(own, other, s);
        // Strict comparison keeps the lowest symmetry among equal readings; equal readings give
        // equal images, so the result is the same either way. A lone disc on A1 is read first by
        // rule 0 and last by rule 4, so it ends on H8.
        if (r < best) best = r;
    }
    return image_of(best);
}

// Disjoint masks with `discs` discs, each randomly the mover's or the other's.
std::pair<uint64_t, uint64_t> random_position(std::mt19937_64& rng, int discs) {
    std::array<int, 64> squares{};
    for (int i = 0; i < 64; ++i) squares[i] = i;
    // Shuffling and taking the first `discs` squares gives distinct squares, so the two masks
    // never overlap; `discs` may be anything from 0 to 64.
    std::shuffle(squares.begin(), squares.end(), rng);
    uint64_t own = 0, other = 0;
    for (int i = 0; i < discs; ++i) (rng() & 1 ? own : other) |= uint64_t{1} << squares[i];
    return {own, other};
}

// ---------------------------------------------------------------- plain writer

struct TestEntry {
    // Written as the first and second key blocks; build_library replaces them with their canonical
    // image.
    uint64_t own, other;
    // One signed byte in the file; sample_entries draws -64..64, and the damaged-file cases expect
    // 65 and -128 to be refused.
    int8_t score;
    uint8_t kind;
    // With score and kind these make a 10-byte record, which together with two 8-byte keys gives
    // the 26 bytes per entry that the size field counts.
    float win, draw;
};

template <class T>
void put(std::vector<unsigned char>& bytes, size_t offset, T value) {
    // Grows the buffer first, so writing at bytes.size() appends; memcpy stores the value's bytes
    // in native order.
    if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <class T>
T get(const std::vector<unsigned char>& bytes, size_t offset) {
    // No size check: offset + sizeof(T) must lie within bytes, as it does for the header offsets
    // the tests read.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The file image of `entries` (distinct positions), canonicalised by the reference.
std::vector<unsigned char> build_library(std::vector<TestEntry> entries, int64_t stamp = 0) {
    // Canonicalising first stores every key as the loader must find it, whatever orientation a
    // lookup arrives in.
    for (TestEntry& e : entries) std::tie(e.own, e.other) = reference_canonical(e.own, e.other);
    // Ply counts discs beyond the four of the start, so 4 discs is ply 0 and 63 discs is ply 59,
    // the last of the 60 summary slots.
    const auto ply_of = [](const TestEntry& e) { return std::popcount(e.own | e.other) - 4; };
    // Sorted by ply, then own key, then other key, the order the Python fixture test checks within
    // each ply.
    std::sort(entries.begin(), entries.end(), [&](const TestEntry& a, const TestEntry& b) {
        return std::tuple(ply_of(a), a.own, a.other) < std::tuple(ply_of(b), b.own, b.other);
    });
    const auto n = static_cast<int32_t>(entries.size());
    // The header starts zeroed; bytes 0 to 3 and 12 to 15 are never written and stay zero.
    std::vector<unsigned char> bytes(LIBRARY_HEADER_BYTES, 0);
    put<int32_t>(bytes, 4, n);
    put<int32_t>(bytes, 8, n * 26);
    put<int64_t>(bytes, 16, stamp);
    // Four arrays of 60 four-byte values follow at 24, 264, 504 and 744, each 240 bytes long, so
    // the header ends at byte 984, the size of an empty library.
    for (int ply = 0; ply < 60; ++ply) {
        int32_t count = 0, exact = 0;
        float low = 0, high = 0;
        for (const TestEntry& e : entries) {
            if (ply_of(e) != ply) continue;
            // The first entry at a ply sets both bounds and later ones widen them; a ply without
            // entries keeps 0 and 0.
            low = count == 0 ? e.score : std::min<float>(low, e.score);
            high = count == 0 ? e.score : std::max<float>(high, e.score);
            ++count;
            // Only LIBRARY_EXACT entries count here; entries of other kinds are still stored and
            // looked up.
            exact += e.kind == LIBRARY_EXACT;
        }
        put<int32_t>(bytes, 24 + 4 * ply, count);
        put<int32_t>(bytes, 264 + 4 * ply, exact);
        put<float>(bytes, 504 + 4 * ply, low);
        put<float>(bytes, 744 + 4 * ply, high);
    }
    // The blocks follow the header one after another (all first keys, all second keys, then the
    // records), in the same sorted order, so entry i has index i in all three.
    for (const TestEntry& e : entries) put(bytes, bytes.size(), e.own);
    for (const TestEntry& e : entries) put(bytes, bytes.size(), e.other);
    for (const TestEntry& e : entries) {
        put(bytes, bytes.size(), e.win);
        put(bytes, bytes.size(), e.draw);
        put(bytes, bytes.size(), e.score);
        put(bytes, bytes.size(), e.kind);
    }
    return bytes;
}

// Distinct random positions over many plies, a few of kinds other than exact,
// plus the start position, whose symmetric images tie.
std::vector<TestEntry> sample_entries(uint32_t seed, int count) {
    std::mt19937_64 rng(seed);
    // Holds canonical forms, so two images of one position are never both added; build_library
    // expects distinct positions.
    std::set<std::pair<uint64_t, uint64_t>> seen;
    std::vector<TestEntry> entries;
    const auto add = [&](uint64_t own, uint64_t other) {
        if (!seen.insert(reference_canonical(own, other)).second) return;
        // rng() % 129 - 64 spans -64..64.
        const auto score = static_cast<int8_t>(static_cast<int>(rng() % 129) - 64);
        // About one entry in eight gets kind 1 instead of exact, so lookups are also checked on
        // kinds the searches would skip.
        const auto kind = static_cast<uint8_t>(rng() % 8 == 0 ? 1 : LIBRARY_EXACT);
        entries.push_back({own, other, score, kind, static_cast<float>(rng() % 100) / 100.0f, 0.25f});
    };
    // The start position (own E4 and D5, other D4 and E5) is always entry 0, which the
    // missing-file test relies on.
    add(0x0000000810000000ULL, 0x0000001008000000ULL);
    while (static_cast<int>(entries.size()) < count) {
        // 4 to 23 discs, so plies 0 to 19; plies 20 to 59 stay empty, which the damaged-file test
        // needs in order to find an empty ply.
        const auto [own, other] = random_position(rng, 4 + static_cast<int>(rng() % 20));
        add(own, other);
    }
    return entries;
}

struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::vector<unsigned char>& bytes) {
        static int serial = 0;
        // The pid and a per-process serial keep names apart between runs and between files alive
        // at the same time, such as the good and the damaged file in one case.
        path = std::filesystem::temp_directory_path() /
               ("brakka_library_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".bib");
        // The stream closes when the constructor returns, so the file is complete before load
        // reads it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Removes only the file; a library loaded from it stays held until it is released or replaced.
    ~TempFile() { std::filesystem::remove(path); }
    // Loads into the global library state, replacing whatever was held before.
    int load() const { return library_load_from(path.c_str()); }
};

bool summary_is_empty() {
    const LibrarySummary& s = librarySummary;
    // Every count, bound and pointer zero is the state that release, clear, a refused file and a
    // missing file must leave.
    bool empty = s.entryCount == 0 && s.stamp == 0 && !s.firstKeys && !s.secondKeys && !s.records;
    for (int ply = 0; ply < 60; ++ply)
        empty = empty && s.libraryCount[ply] == 0 && s.librarySearchable[ply] == 0 && s.libraryMin[ply] == 0 &&
                s.libraryMax[ply] == 0 && !s.plyFirstKeys[ply] && !s.plySecondKeys[ply] && !s.plyRecords[ply];
    return empty;
}

// Every stored key pair, looked up in each of its eight images, finds its own record.
void check_all_stored_found() {
    for (int ply = 0; ply < 60; ++ply)
        for (int32_t i = 0; i < libraryCount[ply]; ++i) {
            const uint64_t own = librarySummary.plyFirstKeys[ply][i];
            const uint64_t other = librarySummary.plySecondKeys[ply][i];
            for (int s = 0; s < 8; ++s) {
                const auto [o, x] = reference_image(own, other, s);
                // Compares addresses: the lookup must return the loaded record itself, the one at
                // the same index as its keys.
                CHECK(library_lookup(o, x) == &librarySummary.plyRecords[ply][i]);
            }
        }
}

// Header offsets of the fields the corruptions touch.
constexpr size_t N_OFFSET = 4, SIZE_OFFSET = 8, COUNTS_OFFSET = 24;

}  // namespace

// ---------------------------------------------------------------- canonical orientation

TEST_CASE("library: canonical_position matches the reference for every image") {
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 3000; ++trial) {
        // Disc counts from 0 to 64, so empty and full boards are included.
        auto [own, other] = random_position(rng, static_cast<int>(rng() % 65));
        if (trial % 4 == 0) {  // symmetric positions, where several readings tie
            // ORs in the mask's image under one of the seven non-identity symmetries (1 + trial %
            // 7 is 1..7); masking other with ~own keeps the two disjoint.
            own |= reference_image(own, 0, 1 + trial % 7).first;
            other = (other | reference_image(other, 0, 1 + trial % 7).first) & ~own;
        }
        const auto expected = reference_canonical(own, other);
        // canonical_position rewrites its arguments in place and must give the same pair from each
        // of the eight orientations.
        for (int s = 0; s < 8; ++s) {
            auto [o, x] = reference_image(own, other, s);
            canonical_position(o, x);
            CHECK(o == expected.first && x == expected.second);
        }
    }
}

TEST_CASE("symmetry: canonical_image of byte values is the smallest reading, the lowest symmetry among equal ones") {
    // Any byte per square, as the utility module's boards may hold: eight planes, or
    // two while every value is below 4; some positions symmetric, so that readings tie.
    std::mt19937_64 rng(20240612);
    for (int trial = 0; trial < 3000; ++trial) {
        std::array<int, 64> values{};
        // Cycles the value ranges: 0..255 needs eight planes, while 0..3 and 0..2 fit in two.
        const int top = trial % 3 == 0 ? 256 : trial % 3 == 1 ? 4 : 3;
        // About a third of the squares get a value, so readings often share long prefixes.
        for (int& v : values) v = rng() % 3 == 0 ? static_cast<int>(rng() % top) : 0;
        if (trial % 5 == 0) {
            const std::array<int, 64> squares = reading_squares(1 + trial % 7);
            // Takes the larger of each square and its image under one symmetry and copies it back,
            // so that readings under that symmetry often tie.
            for (int i = 0; i < 64; ++i) values[i] = std::max(values[i], values[squares[i]]);
            for (int i = 0; i < 64; ++i) values[squares[i]] = values[i];
        }
        int expectedSymmetry = 0;
        Reading best{};
        for (int s = 0; s < 8; ++s) {
            Reading r{};
            const std::array<int, 64> squares = reading_squares(s);
            for (int i = 0; i < 64; ++i) r[i] = values[squares[i]];
            // s == 0 seeds best; strict < keeps the lowest symmetry among equal readings, which is
            // the index canonical_image must return.
            if (s == 0 || r < best) {
                best = r;
                expectedSymmetry = s;
            }
        }
        const auto planes_of = [](const auto& v, auto& planes) {
            const int n = static_cast<int>(planes.size());
            for (int i = 0; i < 64; ++i)
                for (int bit = 0; bit < n; ++bit) planes[n - 1 - bit] |= uint64_t{(static_cast<unsigned>(v[i]) >> bit) & 1u} << i;
        };
        std::array<uint64_t, 8> planes{}, expected{};
        planes_of(values, planes);
        planes_of(best, expected);
        // canonical_image returns the symmetry it chose and rewrites the planes in place into the
        // canonical image.
        CHECK_EQ(canonical_image(planes), expectedSymmetry);
        CHECK(planes == expected);
        // Values below 4 fit in two planes, so the two-plane form is checked on the same board.
        if (top <= 4) {
            std::array<uint64_t, 2> two{}, twoExpected{};
            planes_of(values, two);
            planes_of(best, twoExpected);
            CHECK_EQ(canonical_image(two), expectedSymmetry);
            CHECK(two == twoExpected);
        }
    }
    // Each symmetry moves the squares as its reading says.
    for (int s = 0; s < 8; ++s) {
        const std::array<int, 64> squares = reading_squares(s);
        // symmetry_image must move the square read i-th to square i, as image_of does.
        for (int i = 0; i < 64; ++i) CHECK_EQ(symmetry_image(s, uint64_t{1} << squares[i]), uint64_t{1} << i);
    }
}

TEST_CASE("library: canonical_position known answers") {
    struct Case {
        uint64_t own, other, canonicalOwn, canonicalOther;
    };
    // Each answer is the reading that meets empty squares first, so the discs end up on the
    // squares read last.
    const Case cases[] = {
        {0, 0, 0, 0},
        {uint64_t{1} << 0, 0, uint64_t{1} << 63, 0},     // a lone disc goes to H8, the last square read
        {0, uint64_t{1} << 9, 0, uint64_t{1} << 54},     // B2 -> G7
        {~uint64_t{0}, 0, ~uint64_t{0}, 0},
        {0x00000000000000FFULL, 0, 0xFF00000000000000ULL, 0},   // row 1 -> row 8
        {0x0101010101010101ULL, 0, 0xFF00000000000000ULL, 0},   // column A -> row 8
        // the start position is its own canonical image (its readings tie in pairs)
        {0x0000000810000000ULL, 0x0000001008000000ULL, 0x0000000810000000ULL, 0x0000001008000000ULL},
    };
    for (const Case& c : cases) {
        uint64_t own = c.own, other = c.other;
        canonical_position(own, other);
        CHECK_EQ(own, c.canonicalOwn);
        CHECK_EQ(other, c.canonicalOther);
    }
}

// ---------------------------------------------------------------- loader

TEST_CASE("library: a valid file loads its header, summaries and blocks") {
    // 400 distinct entries from seed 7; every byte of the stamp is nonzero, so a wrong offset or
    // width would show.
    const std::vector<TestEntry> entries = sample_entries(7, 400);
    const TempFile file(build_library(entries, 0x0123456789ABCDEFLL));
    REQUIRE(file.load() == LIBRARY_LOADED);
    CHECK_EQ(librarySummary.entryCount, 400);
    CHECK_EQ(librarySummary.stamp, int64_t{0x0123456789ABCDEFLL});
    int32_t total = 0;
    for (int ply = 0; ply < 60; ++ply) {
        int32_t count = 0, exact = 0;
        // The bounds start outside -64..64 so that the first score sets both; they are compared
        // only at plies that hold entries.
        float low = 64, high = -64;
        for (const TestEntry& e : entries)
            if (std::popcount(e.own | e.other) - 4 == ply) {
                ++count;
                exact += e.kind == LIBRARY_EXACT;
                low = std::min<float>(low, e.score);
                high = std::max<float>(high, e.score);
            }
        CHECK_EQ(libraryCount[ply], count);
        CHECK_EQ(librarySearchable[ply], exact);
        if (count > 0) {
            CHECK_EQ(libraryMin[ply], low);
            CHECK_EQ(libraryMax[ply], high);
        }
        total += libraryCount[ply];
    }
    // The per-ply counts must add up to every entry.
    CHECK_EQ(total, 400);
    library_release();
    // Release must leave the same empty state as a library that was never loaded.
    CHECK(summary_is_empty());
}

TEST_CASE("library: damaged files are refused and leave no library") {
    const std::vector<unsigned char> valid = build_library(sample_entries(11, 50));
    const size_t size = valid.size();
    // End of the first key block: the header followed by 50 eight-byte keys.
    const size_t keys = LIBRARY_HEADER_BYTES + 50 * 8;
    int firstPly = 0;  // a ply holding entries, for count corruptions
    while (get<int32_t>(valid, COUNTS_OFFSET + 4 * firstPly) <= 0) ++firstPly;
    int emptyPly = 0;
    while (get<int32_t>(valid, COUNTS_OFFSET + 4 * emptyPly) > 0) ++emptyPly;
    // Byte offsets of those two plies' counts.
    const size_t firstCount = COUNTS_OFFSET + 4 * firstPly, emptyCount = COUNTS_OFFSET + 4 * emptyPly;

    using Bytes = std::vector<unsigned char>;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        int expected;
    };
    // The first three cases must still load: bytes after the records and a negative count at a ply
    // without entries are accepted. The score cases write the second-to-last byte, the score of
    // the last record, whose last byte is its kind.
    const Case cases[] = {
        {"intact", [](Bytes&) {}, LIBRARY_LOADED},
        {"extra bytes after the records", [](Bytes& b) { b.resize(b.size() + 13, 0xAB); }, LIBRARY_LOADED},
        {"negative count at an empty ply", [&](Bytes& b) { put<int32_t>(b, emptyCount, -5); }, LIBRARY_LOADED},
        {"empty file", [](Bytes& b) { b.clear(); }, LIBRARY_DAMAGED},
        {"fixed header short", [](Bytes& b) { b.resize(23); }, LIBRARY_DAMAGED},
        {"summary arrays short", [](Bytes& b) { b.resize(600); }, LIBRARY_DAMAGED},
        {"N above 4,000,000",
         [](Bytes& b) { put<int32_t>(b, N_OFFSET, 4'000'001), put<int32_t>(b, SIZE_OFFSET, 4'000'001 * 26); },
         LIBRARY_DAMAGED},
        {"N negative", [](Bytes& b) { put<int32_t>(b, N_OFFSET, -1), put<int32_t>(b, SIZE_OFFSET, -26); },
         LIBRARY_DAMAGED},
        {"size field not N x 26", [](Bytes& b) { put<int32_t>(b, SIZE_OFFSET, 50 * 26 + 1); }, LIBRARY_DAMAGED},
        {"first keys short", [&](Bytes& b) { b.resize(keys - 3); }, LIBRARY_DAMAGED},
        {"second keys short", [&](Bytes& b) { b.resize(keys + 50 * 8 - 8); }, LIBRARY_DAMAGED},
        {"records short by one byte", [&](Bytes& b) { b.resize(size - 1); }, LIBRARY_DAMAGED},
        {"counts add up to N - 1, file one entry shorter",
         [&](Bytes& b) { put<int32_t>(b, firstCount, get<int32_t>(b, firstCount) - 1), b.resize(size - 26); },
         LIBRARY_DAMAGED},
        {"counts add up to N - 1", [&](Bytes& b) { put<int32_t>(b, firstCount, get<int32_t>(b, firstCount) - 1); },
         LIBRARY_DAMAGED},
        {"counts add up to N + 1", [&](Bytes& b) { put<int32_t>(b, emptyCount, 1); }, LIBRARY_DAMAGED},
        {"count beyond the file", [&](Bytes& b) { put<int32_t>(b, emptyCount, 0x7FFFFFFF); }, LIBRARY_DAMAGED},
        {"a score of 65", [&](Bytes& b) { b[size - 2] = 65; }, LIBRARY_DAMAGED},
        {"a score of -128", [&](Bytes& b) { b[size - 2] = 0x80; }, LIBRARY_DAMAGED},
        {"N larger than the file",
         [](Bytes& b) { put<int32_t>(b, N_OFFSET, 4'000'000), put<int32_t>(b, SIZE_OFFSET, 4'000'000 * 26); },
         LIBRARY_DAMAGED},
    };
    // The intact file, loaded again before each case.
    const TempFile good(valid);
    for (const Case& c : cases) {
        // A fresh copy per case, so the damage never accumulates.
        Bytes bytes = valid;
        c.damage(bytes);
        REQUIRE(good.load() == LIBRARY_LOADED);  // a failed load must also drop the library held before
        const TempFile file(bytes);
        const int code = file.load();
        // Every case runs on the same line, so the failure message names the case.
        if (code != c.expected) check::fail(__FILE__, __LINE__, std::string("case: ") + c.name);
        // A file that loads must also find every stored key from all eight orientations.
        if (code == LIBRARY_LOADED) {
            check_all_stored_found();
        } else if (!summary_is_empty()) {
            check::fail(__FILE__, __LINE__, std::string("library left after: ") + c.name);
        }
    }
    library_release();
}

TEST_CASE("library: an empty library and a missing file load as no library") {
    {
        const std::vector<unsigned char> bytes = build_library({});
        // The header alone: 24 bytes of fixed fields and four per-ply arrays of 240 bytes each.
        CHECK_EQ(bytes.size(), size_t{984});
        const TempFile file(bytes);
        CHECK_EQ(file.load(), LIBRARY_LOADED);
        std::vector<unsigned char> shorter = bytes;
        shorter.resize(shorter.size() - 1);
        // A file one byte short of the header is refused even when it holds no entries.
        CHECK_EQ(TempFile(shorter).load(), LIBRARY_DAMAGED);
    }
    const TempFile some(build_library(sample_entries(3, 20)));
    REQUIRE(some.load() == LIBRARY_LOADED);
    const std::filesystem::path missing = std::filesystem::temp_directory_path() / "brakka_no_such_library.bib";
    std::filesystem::remove(missing);
    // A missing file is not an error: it loads as no library and drops the one loaded just before.
    CHECK_EQ(library_load_from(missing.c_str()), LIBRARY_LOADED);
    CHECK(summary_is_empty());
    // Entry 0 of sample_entries is always the start position.
    const auto start = sample_entries(3, 1)[0];
    CHECK(library_lookup(start.own, start.other) == nullptr);
    // library_clear must leave the same empty state.
    library_clear();
    CHECK(summary_is_empty());
}

TEST_CASE("library: a name that is no regular file or cannot be opened is a damaged library") {
    // No FIFO here: a plain open() of one waits for a writer, so a regression would hang
    // the run.  The Python tests try one in a subprocess with a timeout.
    namespace fs = std::filesystem;
    const TempFile valid(build_library(sample_entries(3, 20)));
    // One folder per process, emptied first so that leftovers from an earlier run with the same
    // pid do not make the directory and link creation fail.
    const fs::path folder = fs::temp_directory_path() / ("brakka_library_names_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        int expected;
        bool loaded;  // a library is held afterwards
    };
    // A dangling link behaves like a missing file (loaded, with nothing held), while a link to a
    // valid library is followed and loads that library.
    const Case cases[] = {
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, LIBRARY_DAMAGED, false},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, LIBRARY_DAMAGED, false},
        // Cannot be opened by anyone, root included (whom a missing read permission does not stop).
        {"link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, LIBRARY_DAMAGED, false},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(folder / "nothing", p); }, LIBRARY_LOADED, false},
        {"link to a library", [&](const fs::path& p) { fs::create_symlink(valid.path, p); }, LIBRARY_LOADED, true},
    };
    int serial = 0;
    for (const Case& c : cases) {
        // Each case gets its own name inside the folder.
        const fs::path path = folder / ("BRAKKA" + std::to_string(serial++) + ".bib");
        c.make(path);
        // A library is held before each case, so the check below sees whether the name released
        // it.
        REQUIRE(valid.load() == LIBRARY_LOADED);  // what a failed load must release
        const int code = library_load_from(path.c_str());
        // `loaded` says whether a library must be held afterwards, so the summary must be empty
        // exactly when `loaded` is false.
        if (code != c.expected || summary_is_empty() == c.loaded)
            check::fail(__FILE__, __LINE__, std::string("case: ") + c.name);
    }
    library_release();
    fs::remove_all(folder);
}

// ---------------------------------------------------------------- lookup

TEST_CASE("library: lookup finds stored positions in every orientation and misses others") {
    // 600 entries from seed 42, spread over plies 0 to 19.
    const std::vector<TestEntry> entries = sample_entries(42, 600);
    const TempFile file(build_library(entries));
    REQUIRE(file.load() == LIBRARY_LOADED);

    std::set<std::pair<uint64_t, uint64_t>> stored;
    for (const TestEntry& e : entries) {
        // stored holds canonical forms, which decide whether any later position counts as known.
        stored.insert(reference_canonical(e.own, e.other));
        for (int s = 0; s < 8; ++s) {
            const auto [own, other] = reference_image(e.own, e.other, s);
            const LibraryEntry* found = library_lookup(own, other);
            REQUIRE(found != nullptr);
            CHECK_EQ(found->score, e.score);
            CHECK_EQ(found->kind, e.kind);  // found whatever the kind: the searches filter on it
        }
    }

    std::mt19937_64 rng(99);
    int misses = 0;
    for (int trial = 0; trial < 5000; ++trial) {
        // Random positions of 0 to 64 discs; a hit is expected only when one of their images was
        // stored.
        const auto [own, other] = random_position(rng, static_cast<int>(rng() % 65));
        const bool known = stored.count(reference_canonical(own, other)) != 0;
        CHECK_EQ(library_lookup(own, other) != nullptr, known);
        misses += !known;
    }
    // Most random positions must miss, so the loop checks misses and not only hits.
    CHECK(misses > 4000);
    for (const TestEntry& e : entries) {  // colours swapped: usually another position
        // Swapping the masks gives a different position in general, which is found only if it too
        // was stored.
        const bool known = stored.count(reference_canonical(e.other, e.own)) != 0;
        CHECK_EQ(library_lookup(e.other, e.own) != nullptr, known);
    }
    CHECK(library_lookup(0x7, 0) == nullptr);             // three discs: no ply
    CHECK(library_lookup(~uint64_t{0}, 0) == nullptr);    // ply 60
    library_release();
    // After release no lookup finds anything, even a position that was stored.
    CHECK(library_lookup(entries[0].own, entries[0].other) == nullptr);
}

TEST_CASE("library: the file written by the Python tool loads and is canonical and sorted") {
    const std::filesystem::path fixture =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "library_fixture.bib";
    REQUIRE(std::filesystem::exists(fixture));
    REQUIRE(library_load_from(fixture.c_str()) == LIBRARY_LOADED);
    REQUIRE(librarySummary.entryCount > 0);
    for (int ply = 0; ply < 60; ++ply)
        for (int32_t i = 0; i < libraryCount[ply]; ++i) {
            const uint64_t own = librarySummary.plyFirstKeys[ply][i];
            const uint64_t other = librarySummary.plySecondKeys[ply][i];
            // Each stored pair must sit in the block of its own ply.
            CHECK_EQ(std::popcount(own | other) - 4, ply);
            // Keys must already be canonical, as build_library writes them.
            CHECK(reference_canonical(own, other) == std::make_pair(own, other));
            if (i > 0) {
                const uint64_t prevOwn = librarySummary.plyFirstKeys[ply][i - 1];
                const uint64_t prevOther = librarySummary.plySecondKeys[ply][i - 1];
                // Strictly increasing (own, other) pairs within a ply: sorted as build_library
                // sorts, with no key repeated.
                CHECK(std::make_pair(prevOwn, prevOther) < std::make_pair(own, other));
            }
        }
    // Lookups from every orientation must find the fixture's records as well.
    check_all_stored_found();
    library_release();
}
