// Loading and looking up the opening library.
//
// Loading trusts nothing in the file: every count is checked against N, and N
// against the file size, before anything is allocated or read, so a damaged or
// hostile file ends in LIBRARY_DAMAGED and never in a read or write outside the
// blocks.  The checks, in order:
//   - at least the 24-byte header: N in 0..4,000,000 and the int32 at offset 8
//     equal to N x 26;
//   - the whole 984-byte header present;
//   - the file at least 984 + 26 N bytes long (bytes after that are ignored);
//   - the positive per-ply counts adding up to exactly N (plies with a count of
//     0 or less hold nothing);
//   - every record present, with a score in -64..64.
// Once the counts add up to N, each of the three blocks is one contiguous run
// in the file and in memory, ply after ply, so the keys are read in one go, the
// records in runs that keep their score and kind, and the per-ply addresses are
// prefix sums.  The new summary is built aside and
// published only when everything succeeded, so a failed load leaves the
// all-zero summary of the engine without library.
//
// Positions are looked up in their canonical orientation (engine/board/symmetry.hpp).
#include "engine/library/library.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/board/symmetry.hpp"
#include "engine/files/regular_file.hpp"

namespace brakka {

static_assert(std::endian::native == std::endian::little, "the library file is little-endian and read in place");

namespace {

constexpr int OFFSET_COUNT = 4;
constexpr int OFFSET_SIZE_FIELD = 8;
constexpr int OFFSET_STAMP = 16;
constexpr int OFFSET_COUNTS = 24;
constexpr int OFFSET_SEARCHABLE = 264;
constexpr int OFFSET_MIN = 504;
constexpr int OFFSET_MAX = 744;
constexpr int FIXED_HEADER_BYTES = 24;
static_assert(OFFSET_MAX + 4 * LIBRARY_PLIES == LIBRARY_HEADER_BYTES);
// A record of the file: float32 win share, float32 draw share, int8 score, uint8 kind.
constexpr size_t FILE_RECORD_BYTES = 10;
static_assert(2 * sizeof(uint64_t) + FILE_RECORD_BYTES == LIBRARY_BYTES_PER_ENTRY);
constexpr size_t RECORD_CHUNK = 1024;

constexpr bool keys_less(uint64_t a1, uint64_t a2, uint64_t b1, uint64_t b2) {
    return a1 < b1 || (a1 == b1 && a2 < b2);
}

void free_blocks(LibrarySummary& s) {
    std::free(s.firstKeys);
    std::free(s.secondKeys);
    std::free(s.records);
    s.firstKeys = nullptr;
    s.secondKeys = nullptr;
    s.records = nullptr;
}

// 64-byte aligned; aligned_alloc wants the size to be a multiple of the alignment.
void* allocate_block(size_t bytes) { return std::aligned_alloc(64, (bytes + 63) / 64 * 64); }

template <class T>
T read_at(const unsigned char* header, int offset) {
    T value;
    std::memcpy(&value, header + offset, sizeof value);
    return value;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads and checks an open library file into `out` (blocks owned by `out`
// even on failure, so the caller frees them either way).
int load_file(std::FILE* file, LibrarySummary& out) {
    if (std::fseek(file, 0, SEEK_END) != 0) return LIBRARY_DAMAGED;
    const long fileSize = std::ftell(file);
    if (fileSize < 0 || std::fseek(file, 0, SEEK_SET) != 0) return LIBRARY_DAMAGED;

    unsigned char header[LIBRARY_HEADER_BYTES];
    const size_t got = std::fread(header, 1, sizeof header, file);
    if (got < FIXED_HEADER_BYTES) return LIBRARY_DAMAGED;
    const int32_t n = read_at<int32_t>(header, OFFSET_COUNT);
    if (n < 0 || n > LIBRARY_MAX_ENTRIES) return LIBRARY_DAMAGED;
    if (read_at<int32_t>(header, OFFSET_SIZE_FIELD) != n * LIBRARY_BYTES_PER_ENTRY) return LIBRARY_DAMAGED;
    if (got < sizeof header) return LIBRARY_DAMAGED;
    if (fileSize < LIBRARY_HEADER_BYTES + int64_t{LIBRARY_BYTES_PER_ENTRY} * n) return LIBRARY_DAMAGED;

    out.stamp = read_at<int64_t>(header, OFFSET_STAMP);
    out.entryCount = n;
    std::memcpy(out.libraryCount, header + OFFSET_COUNTS, sizeof out.libraryCount);
    std::memcpy(out.librarySearchable, header + OFFSET_SEARCHABLE, sizeof out.librarySearchable);
    std::memcpy(out.libraryMin, header + OFFSET_MIN, sizeof out.libraryMin);
    std::memcpy(out.libraryMax, header + OFFSET_MAX, sizeof out.libraryMax);

    int64_t total = 0;
    for (const int32_t c : out.libraryCount) total += c > 0 ? c : 0;
    if (total != n) return LIBRARY_DAMAGED;
    if (n == 0) return LIBRARY_LOADED;

    const size_t entries = static_cast<size_t>(n);
    out.firstKeys = static_cast<uint64_t*>(allocate_block(entries * sizeof(uint64_t)));
    out.secondKeys = static_cast<uint64_t*>(allocate_block(entries * sizeof(uint64_t)));
    out.records = static_cast<LibraryEntry*>(allocate_block(entries * sizeof(LibraryEntry)));
    if (!out.firstKeys || !out.secondKeys || !out.records) return LIBRARY_NO_MEMORY;

    if (std::fread(out.firstKeys, sizeof(uint64_t), entries, file) != entries) return LIBRARY_DAMAGED;
    if (std::fread(out.secondKeys, sizeof(uint64_t), entries, file) != entries) return LIBRARY_DAMAGED;
    // The records pass through a buffer of whole records, of which the last two bytes stay.
    unsigned char chunk[RECORD_CHUNK][FILE_RECORD_BYTES];
    for (size_t done = 0; done < entries;) {
        const size_t count = std::min(entries - done, RECORD_CHUNK);
        if (std::fread(chunk, FILE_RECORD_BYTES, count, file) != count) return LIBRARY_DAMAGED;
        for (size_t i = 0; i < count; ++i) {
            LibraryEntry& e = out.records[done + i];
            e.score = static_cast<int8_t>(chunk[i][FILE_RECORD_BYTES - 2]);
            e.kind = chunk[i][FILE_RECORD_BYTES - 1];
            // A disc difference beyond 64 is no score: the searches would report it as exact.
            if (e.score < -64 || e.score > 64) return LIBRARY_DAMAGED;
        }
        done += count;
    }

    size_t start = 0;
    for (int ply = 0; ply < LIBRARY_PLIES; ++ply) {
        if (out.libraryCount[ply] <= 0) continue;
        out.plyFirstKeys[ply] = out.firstKeys + start;
        out.plySecondKeys[ply] = out.secondKeys + start;
        out.plyRecords[ply] = out.records + start;
        start += static_cast<size_t>(out.libraryCount[ply]);
    }
    return LIBRARY_LOADED;
}

}  // namespace

int library_load() { return library_load_from("BRAKKA.bib"); }

int library_load_from(const char* path) {
    library_release();
    FileOpening outcome;
    const std::unique_ptr<std::FILE, FileCloser> file(open_regular_file(path, outcome));
    if (!file) return outcome == FileOpening::Missing ? LIBRARY_LOADED : LIBRARY_DAMAGED;
    LibrarySummary loaded{};
    const int code = load_file(file.get(), loaded);
    if (code != LIBRARY_LOADED) {
        free_blocks(loaded);
        return code;
    }
    librarySummary = loaded;
    return LIBRARY_LOADED;
}

void library_release() {
    free_blocks(librarySummary);
    librarySummary = LibrarySummary{};
}

// Frees as well as clears, so that clearing over a loaded library cannot leak.
void library_clear() { library_release(); }

const LibraryEntry* library_lookup(uint64_t own, uint64_t other) {
    const int ply = std::popcount(own | other) - 4;
    if (ply < 0 || ply >= LIBRARY_PLIES) return nullptr;
    const int32_t count = librarySummary.libraryCount[ply];
    if (count <= 0) return nullptr;

    canonical_position(own, other);
    const uint64_t* first = librarySummary.plyFirstKeys[ply];
    const uint64_t* second = librarySummary.plySecondKeys[ply];
    if (keys_less(first[count - 1], second[count - 1], own, other) || keys_less(own, other, first[0], second[0]))
        return nullptr;
    int32_t lo = 0, hi = count;
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (keys_less(own, other, first[mid], second[mid]))
            hi = mid;
        else
            lo = mid;
    }
    return first[lo] == own && second[lo] == other ? &librarySummary.plyRecords[ply][lo] : nullptr;
}

}  // namespace brakka
