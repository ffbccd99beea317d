"""The opening book: the positions of the library file "BRAKKA.bib" as an explorer shows them.

The library file (`brakka.library`) stores per position, for the side to
move, a win share and a draw share from the games that reached it, a score
(final disc difference) and its kind: `EXACT` (100) for an exact solve, the
only kind the engine's searches use, or `SEARCHED` for the value of
selective searches minimaxed through the book, which only the explorer
shows.  The number of games behind each entry has no place in the library's
records, so the book keeps it beside the file, in "BRAKKA.games": a 4-byte
tag, the entry count N (uint32) and N uint32 counts in the library's entry
order, little-endian.  Without that file the explorer shows no game counts.

`Book.moves(board)` lists the moves of a position that lead to book
positions: games, win/draw/loss shares and score from the mover's side.  A
move after which the opponent must pass leads to the position after the
pass, stored with the same side to move.  `position_key` is the one
canonical key of a position for the library (the eight symmetries folded,
seen from the side to move), which the builder counts games by.
"""

from __future__ import annotations

import bisect
import os
import pathlib
import struct
from dataclasses import dataclass

import quorvamod

from .board import Board
from .files import replacing
from .library import EXACT, PLIES, Library, LibraryFormatError, read_library
from .move import BLACK, PASS, Move

__all__ = ["Book", "BookMove", "BookEntry", "SEARCHED", "EXACT", "GAMES_SUFFIX", "position_key", "key_masks",
           "kind_name", "games_path", "write_games", "read_games", "LibraryFormatError"]

# The kind of a score from selective searches minimaxed through the book: shown, never searched on.
SEARCHED = 1
GAMES_SUFFIX = ".games"
_GAMES_TAG = b"BKG1"
_GAMES_HEADER = struct.Struct("<4sI")
_SWAP_COLOURS = bytes.maketrans(b"\x01\x02", b"\x02\x01")
_F5 = Move.from_name("F5")


def kind_name(kind: int) -> str:
    return "exact" if kind == EXACT else "search" if kind == SEARCHED else f"kind {kind}"


def position_key(board: Board) -> tuple[int, int]:
    """The library's canonical key of the position with its side to move (the utility module's
    canonical key of the board with the mover's discs as Black's)."""
    cells = board.to_bytes()
    if board.turn is not BLACK:
        cells = cells.translate(_SWAP_COLOURS)
    high, low = quorvamod.CLE_UNIQUE(cells)
    return high, low


def key_masks(key: tuple[int, int]) -> tuple[int, int]:
    """(discs of the side to move, discs of the other side) of a canonical key: the library's keys."""
    player, opponent = quorvamod.BITBOARDS_CLE(key)
    return player, opponent


def games_path(library: str | os.PathLike[str]) -> pathlib.Path:
    return pathlib.Path(library).with_suffix(GAMES_SUFFIX)


def write_games(path: str | os.PathLike[str], counts: list[int]) -> bytes:
    """The games file's bytes for `counts` (in the library's entry order), written to `path`."""
    data = _GAMES_HEADER.pack(_GAMES_TAG, len(counts)) + struct.pack(f"<{len(counts)}I", *counts)
    with replacing(path, binary=True) as out:
        out.write(data)
    return data


def read_games(path: str | os.PathLike[str], entries: int) -> list[int] | None:
    """The game counts of a library of `entries` entries, None when the file is missing or belongs
    to another library (the explorer then shows no counts rather than wrong ones)."""
    try:
        data = pathlib.Path(path).read_bytes()
    except OSError:
        return None
    if len(data) != _GAMES_HEADER.size + 4 * entries:
        return None
    tag, count = _GAMES_HEADER.unpack_from(data)
    if tag != _GAMES_TAG or count != entries:
        return None
    return list(struct.unpack_from(f"<{entries}I", data, _GAMES_HEADER.size))


@dataclass(frozen=True)
class BookEntry:
    """A book position, for its side to move: games (None: not known), shares and score."""

    games: int | None
    win: float
    draw: float
    score: int
    kind: int

    @property
    def loss(self) -> float:
        return max(0.0, 1.0 - self.win - self.draw)


@dataclass(frozen=True)
class BookMove:
    """A move into the book, seen from the side that plays it, with the other moves that lead to the
    same position (in another orientation): one position, its games counted once."""

    move: Move
    games: int | None
    win: float
    draw: float
    loss: float
    score: int  # final disc difference for the mover
    kind: int
    same: tuple[Move, ...] = ()  # the moves that transpose into it, in square order

    @property
    def exact(self) -> bool:
        return self.kind == EXACT

    @property
    def all_moves(self) -> tuple[Move, ...]:
        """The move and those that transpose into it."""
        return (self.move, *self.same)

    def to_json(self) -> dict[str, object]:
        return {"move": str(self.move), "games": self.games, "win": round(self.win, 4), "draw": round(self.draw, 4),
                "loss": round(self.loss, 4), "score": self.score, "kind": kind_name(self.kind),
                "same": [str(move) for move in self.same]}


class Book:
    """A library file read for exploring; lookups by `position_key`."""

    def __init__(self, library: Library, games: list[int] | None = None) -> None:
        self.library = library
        self._keys: list[list[tuple[int, int]]] = [[(e.player, e.opponent) for e in ply] for ply in library.plies]
        self._games: list[list[int]] | None = None
        if games is not None:
            self._games, start = [], 0
            for ply in library.plies:
                self._games.append(games[start:start + len(ply)])
                start += len(ply)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Book:
        """The book of a library file, with the game counts of its games file when it has one.
        Raises OSError, or `LibraryFormatError` for a file the engine would refuse."""
        library = read_library(path)
        return cls(library, read_games(games_path(path), library.entry_count))

    def __len__(self) -> int:
        return self.library.entry_count

    def entry(self, board: Board) -> BookEntry | None:
        """The position's entry for its side to move, or None when it is not in the book."""
        if board.must_pass() and not board.is_game_over():
            board = board.copy(stack=False)
            board.push(PASS)
        key = key_masks(position_key(board))
        ply = (key[0] | key[1]).bit_count() - 4
        if not 0 <= ply < PLIES:
            return None
        keys = self._keys[ply]
        at = bisect.bisect_left(keys, key)
        if at == len(keys) or keys[at] != key:
            return None
        stored = self.library.plies[ply][at]
        games = self._games[ply][at] if self._games is not None else None
        return BookEntry(games, stored.win, stored.draw, stored.score, stored.kind)

    def moves(self, board: Board) -> list[BookMove]:
        """The moves of `board` into book positions, most played first (then best score, then square).
        Moves that lead to the same position up to symmetry (the four first moves, say) are one
        `BookMove`: F5 where it is one of them, as the field writes its games, else the first in
        square order, naming the others in `same`."""
        found: dict[tuple[int, int], list[Move]] = {}
        entries: dict[tuple[int, int], tuple[BookEntry, bool]] = {}
        for move in board.legal_moves:
            if move.is_pass:
                continue
            after = board.copy(stack=False)
            after.push(move)
            if after.is_game_over():
                continue
            passes = after.must_pass()  # stored after the pass, for the mover again
            if passes:
                after.push(PASS)
            key = position_key(after)
            if key not in entries:
                entry = self.entry(after)
                if entry is None:
                    continue
                entries[key] = (entry, passes)
            found.setdefault(key, []).append(move)
        result = []
        for key, moves in found.items():
            entry, passes = entries[key]
            moves.sort(key=lambda m: (m != _F5, m.square or 0))
            first, same = moves[0], tuple(moves[1:])
            if passes:
                result.append(BookMove(first, entry.games, entry.win, entry.draw, entry.loss, entry.score, entry.kind,
                                       same))
            else:
                result.append(BookMove(first, entry.games, entry.loss, entry.draw, entry.win, -entry.score, entry.kind,
                                       same))
        result.sort(key=lambda m: (-(m.games or 0), -m.score, m.move.square or 0))
        return result

    def lines(self, board: Board, plies: int, count: int) -> list[tuple[tuple[Move, ...], BookEntry]]:
        """The `count` most played book lines of `plies` moves from `board`: (moves, the entry of the
        position they reach), most games first.  Lines reaching the same position (in any orientation)
        are one, and keep the move `moves` names (F5 of the four first moves, as the field writes its
        games)."""
        reached: dict[tuple[int, int], tuple[tuple[Move, ...], Board]] = {}
        frontier: list[tuple[tuple[Move, ...], Board]] = [((), board)]
        for _ in range(plies):
            following: list[tuple[tuple[Move, ...], Board]] = []
            for line, position in frontier:
                for move in self.moves(position):
                    after = position.copy(stack=False)
                    after.push(move.move)
                    if after.must_pass() and not after.is_game_over():
                        after.push(PASS)
                    key = position_key(after)
                    if key not in reached:
                        reached[key] = (line + (move.move,), after)
                        following.append(reached[key])
            frontier = following
        found = [(line, entry) for line, position in frontier if (entry := self.entry(position)) is not None]
        found.sort(key=lambda item: -(item[1].games or 0))
        return found[:count]

    def best_move(self, board: Board) -> BookMove | None:
        """The book move to play: the best score, the most games among equals.  None outside the
        book, and None when the position's own score says a move off the book is better."""
        best = max(self.moves(board), key=lambda m: (m.score, m.games or 0), default=None)
        here = self.entry(board)
        if best is None or (here is not None and best.score < here.score):
            return None
        return best
