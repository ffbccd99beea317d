// The opening library: an optional table of positions with exact scores, read
// once from "BRAKKA.bib" and looked up inside the search trees.
//
// File layout (little-endian): a 984-byte header holding N, the entry count of
// each ply 0..59 and three per-ply summaries, then N first keys (uint64), N
// second keys (uint64) and N 10-byte records, each block grouped by ply.  Within
// a ply the entries are sorted by (first key, second key) as unsigned 64-bit
// integers, the first key being the discs of the side to move and the second
// those of the other side, both in the canonical orientation of the position
// (canonical_position, engine/board/symmetry.hpp).  A lookup is therefore one
// canonicalisation and one binary search in one ply's keys.
//
// Lifetime: loaded by engine initialisation, read-only during analyses (search
// threads look up concurrently without locks), released at termination.  The
// all-zero summary is the state without library: every count is 0, so no
// lookup finds anything.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

inline constexpr int LIBRARY_PLIES = 60;
inline constexpr int32_t LIBRARY_MAX_ENTRIES = 4'000'000;
inline constexpr int LIBRARY_HEADER_BYTES = 984;
inline constexpr int LIBRARY_BYTES_PER_ENTRY = 26;   // two uint64 keys and a 10-byte record
inline constexpr uint8_t LIBRARY_EXACT = 100;         // the only kind the searches use

// Load results, as the engine's error codes.
inline constexpr int LIBRARY_LOADED = 0;    // also: no file of that name, the engine runs without library
inline constexpr int LIBRARY_DAMAGED = 6;
inline constexpr int LIBRARY_NO_MEMORY = 8;

// What the engine keeps of one 10-byte record of the file: its last two bytes.  The
// record's first eight bytes (two float32 win and draw shares) are read and passed over:
// no analysis uses them.
struct LibraryEntry {
    int8_t score;                 // final disc difference for the side to move
    uint8_t kind;                 // LIBRARY_EXACT: the score is exact; the searches ignore other kinds
};
static_assert(sizeof(LibraryEntry) == 2 && alignof(LibraryEntry) == 1);

// Everything the engine keeps of a loaded library.  The three blocks are owned
// here (allocated by library_load_from, freed by library_release); the per-ply
// addresses point into them and are null for plies without entries.
struct LibrarySummary {
    int64_t stamp;                              // header int64, kept as read
    int32_t entryCount;                         // N
    int32_t libraryCount[LIBRARY_PLIES];        // entries per ply; <= 0 means none
    int32_t librarySearchable[LIBRARY_PLIES];   // searches consult a ply only when positive
    float libraryMin[LIBRARY_PLIES];            // lowest score stored for the ply
    float libraryMax[LIBRARY_PLIES];            // highest score stored for the ply
    uint64_t* firstKeys;
    uint64_t* secondKeys;
    LibraryEntry* records;
    const uint64_t* plyFirstKeys[LIBRARY_PLIES];
    const uint64_t* plySecondKeys[LIBRARY_PLIES];
    const LibraryEntry* plyRecords[LIBRARY_PLIES];
};

inline constinit LibrarySummary librarySummary{};

// The per-ply summaries the searches test before a lookup, by ply = discs - 4.
inline constexpr const int32_t (&librarySearchable)[LIBRARY_PLIES] = librarySummary.librarySearchable;
inline constexpr const float (&libraryMin)[LIBRARY_PLIES] = librarySummary.libraryMin;
inline constexpr const float (&libraryMax)[LIBRARY_PLIES] = librarySummary.libraryMax;
inline constexpr const int32_t (&libraryCount)[LIBRARY_PLIES] = librarySummary.libraryCount;

// Loads "BRAKKA.bib" from the current directory.  Returns LIBRARY_LOADED (also
// when there is no file of that name: no library), LIBRARY_DAMAGED for a name that
// is no regular file or cannot be opened (engine/files/regular_file.hpp) and for a file
// that fails any check (sizes, counts, a score outside -64..64), LIBRARY_NO_MEMORY when a
// block cannot be allocated.  Any library held before is released first; a failed load
// leaves no library.
int library_load();
int library_load_from(const char* path);

// Both leave the engine without library: the blocks are freed (when held) and
// the summary zeroed.  Safe to call at any time outside an analysis.
void library_clear();
void library_release();

// The stored record of the position (own = side to move), in any orientation,
// or nullptr.  Does not look at the kind: callers use only LIBRARY_EXACT.
// Positions with fewer than 4 or more than 63 discs are never found.
const LibraryEntry* library_lookup(uint64_t own, uint64_t other);

// The library's exact score for a position, when the library covers its ply
// and (for window searches) the ply's score range overlaps the window.
inline bool library_exact(Bitboards position, bool checkWindow, float alpha, float beta, float& score) {
    const int ply = std::popcount(position.player | position.opponent) - 4;
    if (ply < 0 || ply >= LIBRARY_PLIES || librarySearchable[ply] <= 0) return false;
    if (checkWindow && !(alpha < libraryMax[ply] && beta > libraryMin[ply])) return false;
    const LibraryEntry* entry = library_lookup(position.player, position.opponent);
    if (entry == nullptr || entry->kind != LIBRARY_EXACT) return false;
    score = static_cast<float>(entry->score);
    return true;
}

}  // namespace brakka
