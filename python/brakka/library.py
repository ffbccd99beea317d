"""The engine's opening library file "BRAKKA.bib": its writer and its reader.

The library holds positions with their scores, once per class of the eight
board symmetries.  The file is little-endian:

    offset   0  int32        tag, not interpreted by the engine
             4  int32        N, number of entries (at most 4,000,000)
             8  int32        N * 26
            12  int32        reserved, not interpreted
            16  int64        stamp, kept by the engine but not interpreted
            24  int32[60]    entries per ply (ply = discs - 4)
           264  int32[60]    searchable: the searches consult a ply only when positive
           504  float32[60]  lowest score stored at the ply
           744  float32[60]  highest score stored at the ply
           984  uint64[N]    first keys: discs of the side to move
                uint64[N]    second keys: discs of the other side
                10 bytes[N]  records: float32 win share, float32 draw share,
                             int8 score, uint8 kind (100 = exact score)

Keys, then records, are grouped by ply 0..59 and sorted within a ply by
(first key, second key) as unsigned integers; both keys are taken in the
canonical orientation, the symmetric image whose squares A1, B1, ..., H8 read
smallest with 2 for a disc of the side to move, 1 for the other side, 0 for
empty.  Masks use bit s for square s: A1 = 0, H1 = 7, A2 = 8, ..., H8 = 63.

`encode_library` / `write_library` build such a file from any list of
`Entry`; `decode_library` / `read_library` apply the engine loader's checks
and return a `Library`; `library_problems` lists what the engine does not check
but a correct file must hold (canonical keys, order, plies, summaries).
The book (`brakka.book`) writes and reads its file here, and training/library_file.py runs
`main` on a file to print its summary and problems.  Standard library, `files` and the utility
module `quorvamod`, whose canonical key gives the canonical orientation.
"""

from __future__ import annotations

import struct
import sys
from dataclasses import dataclass, field
import os
from collections.abc import Iterable
from typing import Optional

import quorvamod

from .files import replacing

__all__ = ["PLIES", "MAX_ENTRIES", "HEADER_BYTES", "BYTES_PER_ENTRY", "EXACT", "FILE_NAME", "Entry", "Library",
           "LibraryFormatError", "canonical_position", "encode_library", "write_library", "decode_library",
           "read_library", "library_problems", "main"]

PLIES = 60
MAX_ENTRIES = 4_000_000
HEADER_BYTES = 984
BYTES_PER_ENTRY = 26
EXACT = 100
FILE_NAME = "BRAKKA.bib"

_MASK64 = (1 << 64) - 1
_FIXED_HEADER = struct.Struct("<iiiiq")
_ARRAYS = struct.Struct("<60i60i60f60f")
_RECORD = struct.Struct("<ffbB")
assert _FIXED_HEADER.size + _ARRAYS.size == HEADER_BYTES
assert 16 + _RECORD.size == BYTES_PER_ENTRY


class LibraryFormatError(ValueError):
    """The bytes are not a library file the engine would load."""


@dataclass(frozen=True)
class Entry:
    """One position of the library, seen from the side to move."""

    player: int  # discs of the side to move
    opponent: int  # discs of the other side
    score: int  # final disc difference for the side to move, -64..64
    kind: int = EXACT  # 100: the score is exact; the searches ignore other kinds
    win: float = 0.0  # win share of the side to move, carried only
    draw: float = 0.0  # draw share, carried only

    @property
    def ply(self) -> int:
        return (self.player | self.opponent).bit_count() - 4


@dataclass
class Library:
    """A decoded library file: header fields, per-ply summaries, entries by ply in file order."""

    tag: int
    entry_count: int
    reserved: int
    stamp: int
    counts: list[int]
    searchable: list[int]
    minima: list[float]
    maxima: list[float]
    plies: list[list[Entry]] = field(default_factory=lambda: [[] for _ in range(PLIES)])

    def entries(self) -> list[Entry]:
        return [e for ply in self.plies for e in ply]

    def lookup(self, player: int, opponent: int) -> Optional[Entry]:
        """The stored entry of the position in any orientation, whatever its kind, or None."""
        ply = (player | opponent).bit_count() - 4
        if not 0 <= ply < PLIES:
            return None
        key = canonical_position(player, opponent)
        stored = self.plies[ply]
        lo, hi = 0, len(stored)
        while lo < hi:
            mid = (lo + hi) // 2
            if (stored[mid].player, stored[mid].opponent) < key:
                lo = mid + 1
            else:
                hi = mid
        if lo < len(stored) and (stored[lo].player, stored[lo].opponent) == key:
            return stored[lo]
        return None


# ---------------------------------------------------------------- canonical orientation

# Bit i of a byte as byte i of a little-endian word: a row of masks as a row of cells.
_SPREAD = [int.from_bytes(bytes((b >> i) & 1 for i in range(8)), "little") for b in range(256)]


def _board(player: int, opponent: int) -> bytes:
    """The 100-byte board with the player's discs as Black (2), the opponent's as White (1)."""
    rows = [(2 * _SPREAD[player >> 8 * r & 0xFF] + _SPREAD[opponent >> 8 * r & 0xFF]).to_bytes(8, "little")
            for r in range(8)]
    return b"\x04" * 11 + b"\x04\x04".join(rows) + b"\x04" * 11


def canonical_position(player: int, opponent: int) -> tuple[int, int]:
    """The canonical image of a position (the lowest symmetry number among equal readings),
    as the engine canonicalises its lookups: the utility module's canonical key, whose
    reading puts 2 for Black where this one puts 2 for the player."""
    return quorvamod.BITBOARDS_CLE(quorvamod.CLE_UNIQUE(_board(player, opponent)))


# ---------------------------------------------------------------- writing


def _check_entry(e: Entry) -> None:
    if not (0 <= e.player <= _MASK64 and 0 <= e.opponent <= _MASK64) or e.player & e.opponent:
        raise ValueError(f"masks must be disjoint 64-bit masks: {e.player:#x}, {e.opponent:#x}")
    if not 0 <= e.ply < PLIES:
        raise ValueError(f"a library position holds 4 to 63 discs, not {e.ply + 4}")
    if not -64 <= e.score <= 64:
        raise ValueError(f"score {e.score} outside -64..64")
    if not 0 <= e.kind <= 255:
        raise ValueError(f"kind {e.kind} outside 0..255")


def encode_library(entries: Iterable[Entry], *, stamp: int = 0, tag: int = 0, reserved: int = 0) -> bytes:
    """The file bytes of a library holding `entries`, each stored in canonical orientation.

    Raises ValueError for an invalid entry, for two entries of the same
    position (in any orientation) and for more than 4,000,000 entries.
    Searchable is the number of exact entries at the ply; the score range
    covers every entry of the ply (0.0 to 0.0 at an empty ply).
    """
    plies: list[dict[tuple[int, int], Entry]] = [{} for _ in range(PLIES)]
    for e in entries:
        _check_entry(e)
        key = canonical_position(e.player, e.opponent)
        if key in plies[e.ply]:
            raise ValueError(f"position stored twice: {e.player:#018x} {e.opponent:#018x}")
        plies[e.ply][key] = e
    n = sum(len(p) for p in plies)
    if n > MAX_ENTRIES:
        raise ValueError(f"{n} entries, at most {MAX_ENTRIES}")

    ordered = [sorted(p.items()) for p in plies]
    counts = [len(p) for p in ordered]
    searchable = [sum(e.kind == EXACT for _, e in p) for p in ordered]
    minima = [float(min((e.score for _, e in p), default=0)) for p in ordered]
    maxima = [float(max((e.score for _, e in p), default=0)) for p in ordered]

    out = bytearray(_FIXED_HEADER.pack(tag, n, n * BYTES_PER_ENTRY, reserved, stamp))
    out += _ARRAYS.pack(*counts, *searchable, *minima, *maxima)
    flat = [item for p in ordered for item in p]
    out += struct.pack(f"<{n}Q", *(key[0] for key, _ in flat))
    out += struct.pack(f"<{n}Q", *(key[1] for key, _ in flat))
    for _, e in flat:
        out += _RECORD.pack(e.win, e.draw, e.score, e.kind)
    return bytes(out)


def write_library(path: str | os.PathLike[str], entries: Iterable[Entry], *, stamp: int = 0, tag: int = 0,
                  reserved: int = 0) -> int:
    """Writes the library file whole (a failed write leaves the file that was there); returns the
    number of entries."""
    data = encode_library(entries, stamp=stamp, tag=tag, reserved=reserved)
    with replacing(path, binary=True) as f:
        f.write(data)
    count: int = _FIXED_HEADER.unpack_from(data)[1]
    return count


# ---------------------------------------------------------------- reading


def decode_library(data: bytes) -> Library:
    """Parses library bytes with exactly the checks the engine makes when loading.

    Bytes after the last record are ignored, as the engine ignores them.
    Raises LibraryFormatError for anything the engine would refuse.
    """
    if len(data) < _FIXED_HEADER.size:
        raise LibraryFormatError(f"header short: {len(data)} bytes")
    tag, n, size_field, reserved, stamp = _FIXED_HEADER.unpack_from(data)
    if not 0 <= n <= MAX_ENTRIES:
        raise LibraryFormatError(f"entry count {n} outside 0..{MAX_ENTRIES}")
    if size_field != n * BYTES_PER_ENTRY:
        raise LibraryFormatError(f"size field {size_field} is not {n} x {BYTES_PER_ENTRY}")
    if len(data) < HEADER_BYTES:
        raise LibraryFormatError(f"summaries short: {len(data)} bytes")
    if len(data) < HEADER_BYTES + n * BYTES_PER_ENTRY:
        raise LibraryFormatError(f"{len(data)} bytes cannot hold {n} entries")
    arrays = _ARRAYS.unpack_from(data, _FIXED_HEADER.size)
    counts, searchable = list(arrays[0:60]), list(arrays[60:120])
    minima, maxima = list(arrays[120:180]), list(arrays[180:240])
    if sum(c for c in counts if c > 0) != n:
        raise LibraryFormatError(f"per-ply counts do not add up to {n}")

    first = struct.unpack_from(f"<{n}Q", data, HEADER_BYTES)
    second = struct.unpack_from(f"<{n}Q", data, HEADER_BYTES + 8 * n)
    records = list(_RECORD.iter_unpack(data[HEADER_BYTES + 16 * n : HEADER_BYTES + BYTES_PER_ENTRY * n]))
    if any(not -64 <= record[2] <= 64 for record in records):
        raise LibraryFormatError("a score outside -64..64")
    library = Library(tag, n, reserved, stamp, counts, searchable, minima, maxima)
    start = 0
    for ply, count in enumerate(counts):
        for i in range(start, start + max(count, 0)):
            win, draw, score, kind = records[i]
            library.plies[ply].append(Entry(first[i], second[i], score, kind, win, draw))
        start += max(count, 0)
    return library


def read_library(path: str | os.PathLike[str]) -> Library:
    with open(path, "rb") as f:
        return decode_library(f.read())


def library_problems(library: Library) -> list[str]:
    """What a correct file must hold beyond the loader's checks; empty when all holds."""
    problems = []
    for ply, stored in enumerate(library.plies):
        keys = [(e.player, e.opponent) for e in stored]
        for e in stored:
            if e.ply != ply:
                problems.append(f"ply {ply}: {e.player:#x} {e.opponent:#x} holds {e.ply + 4} discs")
            if e.player & e.opponent:
                problems.append(f"ply {ply}: {e.player:#x} {e.opponent:#x} overlap")
            if canonical_position(e.player, e.opponent) != (e.player, e.opponent):
                problems.append(f"ply {ply}: {e.player:#x} {e.opponent:#x} not in canonical orientation")
        if any(a >= b for a, b in zip(keys, keys[1:])):
            problems.append(f"ply {ply}: keys not in strictly ascending order")
        if stored and not library.minima[ply] <= min(e.score for e in stored):
            problems.append(f"ply {ply}: lowest score {library.minima[ply]} above a stored score")
        if stored and not library.maxima[ply] >= max(e.score for e in stored):
            problems.append(f"ply {ply}: highest score {library.maxima[ply]} below a stored score")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(f"usage: {argv[0]} LIBRARY_FILE", file=sys.stderr)
        return 2
    try:
        library = read_library(argv[1])
    except (OSError, LibraryFormatError) as error:
        print(f"{argv[1]}: {error}", file=sys.stderr)
        return 1
    print(f"{argv[1]}: {library.entry_count} entries, stamp {library.stamp}")
    for ply in range(PLIES):
        if library.counts[ply] > 0:
            print(
                f"  ply {ply:2}: {library.counts[ply]} entries, searchable {library.searchable[ply]},"
                f" scores {library.minima[ply]:g}..{library.maxima[ply]:g}"
            )
    problems = library_problems(library)
    for problem in problems:
        print(f"  problem: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
