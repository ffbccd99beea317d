"""Building the opening book from game records.

1. Count: every position of every game up to `BuildSettings.max_ply` (ply =
   discs - 4) where the side to move plays a move, folded under the eight
   symmetries and seen from the side to move (`book.position_key`), with the
   games that reached it and how many of them the side to move won or drew.
   A game counts once for a position (discs only grow, so it cannot meet one
   twice).  Positions of at least `min_games` games make the book; since
   every game that reaches a position passed its predecessors, the book is
   closed towards the start.
2. Score: each book position gets every legal move valued, by an exact solve
   where it has at most `exact_empties` empty squares, otherwise by a
   selective search of fixed depth and confidence (no time limit, so the same
   position always gets the same values).  These run as a batch
   (`brakka.batch`), on this machine or on Ray.
3. Minimax through the book, deepest ply first: a move into a book position
   takes that position's score (negated, unless the opponent must pass), a
   move out of the book its own value, and the position the best of them.
   A solved position keeps its exact score, kind `EXACT` (the only kind the
   engine's searches use); the others get kind `SEARCHED`.
4. Write the library file, entries in canonical order, and the game counts
   beside it (`book.write_games`): the same games and settings give the same
   bytes.

The work folder keeps the count (per settings of the count) and every
position's values as a line of ``values.jsonl`` written as it comes, so a
stopped build resumes with the positions it lacks.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import pathlib
import time
import zlib
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field

from .batch import Executor, rate_text
from .board import Board
from .book import SEARCHED, games_path, key_masks, position_key, write_games
from .engine import Engine
from .files import replacing
from .library import EXACT, Entry, write_library
from .limits import DEFAULT_CONFIDENCE, MAX_SOLVE_EMPTIES
from .move import BLACK, PASS, Move

__all__ = ["BuildSettings", "BuildSummary", "count_positions", "build_book", "score_position", "PositionCount"]

Key = tuple[int, int]


@dataclass(frozen=True)
class BuildSettings:
    max_ply: int = 14            # positions with at most this many discs - 4
    min_games: int = 20          # reached by at least this many games
    depth: int = 12              # the selective search's depth
    confidence: float = DEFAULT_CONFIDENCE
    exact_empties: int = 24      # solved exactly with at most this many empty squares

    def __post_init__(self) -> None:
        if not 0 <= self.max_ply <= 59:
            raise ValueError(f"the ply limit is 0..59, not {self.max_ply}")
        if self.min_games < 1:
            raise ValueError(f"a book position is seen in at least 1 game, not {self.min_games}")
        if not 0 <= self.exact_empties <= MAX_SOLVE_EMPTIES:
            raise ValueError(f"exact solves take 0..{MAX_SOLVE_EMPTIES} empty squares, not {self.exact_empties}")

    def values_tag(self, empties: int) -> str:
        """What values a position of `empties` empty squares gets: the work folder's check that a
        stored value was made with the same settings."""
        return "exact" if empties <= self.exact_empties else f"{self.depth}@{self.confidence:g}"

    def stamp(self) -> int:
        """The library header's stamp: a fingerprint of the settings (the engine keeps it unread)."""
        return zlib.crc32(json.dumps(dataclasses.asdict(self), sort_keys=True).encode())


@dataclass
class PositionCount:
    games: int = 0
    wins: int = 0   # for the side to move
    draws: int = 0


@dataclass
class BuildSummary:
    games: int = 0
    positions: int = 0
    exact: int = 0
    searched_now: int = 0       # positions valued in this run (the others came from the work folder)
    per_ply: list[int] = field(default_factory=lambda: [0] * 60)
    seconds: float = 0.0
    score_seconds: float = 0.0
    bytes: int = 0

    def to_json(self) -> dict[str, object]:
        plies = {str(ply): count for ply, count in enumerate(self.per_ply) if count}
        return {"games": self.games, "positions": self.positions, "exact": self.exact,
                "searched_now": self.searched_now, "per_ply": plies, "seconds": round(self.seconds, 1),
                "score_seconds": round(self.score_seconds, 1), "bytes": self.bytes}


def count_positions(games: Iterable[Board], max_ply: int) -> tuple[int, dict[Key, PositionCount]]:
    """(games read, the count of each position up to `max_ply`) over the games, each a `Board` with
    the game's moves on its stack, played to the end (its final score is the result)."""
    counts: dict[Key, PositionCount] = {}
    read = 0
    for game in games:
        if not game.is_game_over():
            continue
        read += 1
        black_result = game.final_score()
        board = game.root()
        ply = 60 - board.empty_count()
        for move in game.move_stack:
            if ply > max_ply:
                break
            if not move.is_pass:
                result = black_result if board.turn is BLACK else -black_result
                count = counts.setdefault(position_key(board), PositionCount())
                count.games += 1
                count.wins += result > 0
                count.draws += result == 0
                ply += 1
            board.push(move)
    return read, counts


def score_position(engine: Engine, item: tuple[bytes, int, int, float, bool]) -> list[tuple[int, float]]:
    """(cell, value for the mover) of every legal move of a position: a batch job.  The item is the
    board's bytes, its side to move, the search depth and confidence, and whether to solve exactly."""
    cells, turn, depth, confidence, exact = item
    board = Board.from_bytes(cells, turn)
    if exact:
        analysis = engine.solve(board, complete=True)
    else:
        analysis = engine.analyse(board, depth, complete=True, selective=confidence)
    return [(entry.move.cell, float(entry.score.value)) for entry in analysis.moves]


def _board_of(key: Key) -> Board:
    """The canonical position of a key, Black to move (the library's view: the mover's discs)."""
    player, opponent = key_masks(key)
    squares = "".join("X" if player >> s & 1 else "O" if opponent >> s & 1 else "-" for s in range(64))
    return Board(squares + " X")


def _read_values(path: pathlib.Path) -> dict[str, tuple[str, list[tuple[int, float]]]]:
    """The values the work folder holds: key text -> (settings tag, (cell, value) pairs).  A line cut
    by a stopped run is left out."""
    stored: dict[str, tuple[str, list[tuple[int, float]]]] = {}
    try:
        lines = path.read_text().splitlines()
    except FileNotFoundError:
        return stored
    for line in lines:
        try:
            record = json.loads(line)
            stored[record["key"]] = (record["tag"], [(int(c), float(v)) for c, v in record["moves"]])
        except (ValueError, KeyError, TypeError):
            continue
    return stored


def _key_text(key: Key) -> str:
    return f"{key[0]:x}.{key[1]:x}"


def _load_counts(path: pathlib.Path, tag: str) -> tuple[int, dict[Key, PositionCount]] | None:
    try:
        stored = json.loads(path.read_text())
    except (OSError, ValueError):
        return None
    if stored.get("tag") != tag:
        return None
    counts = {(int(h, 16), int(l, 16)): PositionCount(*c) for h, l, *c in stored["positions"]}
    return int(stored["games"]), counts


def _save_counts(path: pathlib.Path, tag: str, games: int, counts: dict[Key, PositionCount]) -> None:
    rows = [[f"{k[0]:x}", f"{k[1]:x}", c.games, c.wins, c.draws] for k, c in sorted(counts.items())]
    with replacing(path) as out:
        json.dump({"tag": tag, "games": games, "positions": rows}, out)


def build_book(games: Callable[[], Iterable[Board]], output: str | os.PathLike[str], settings: BuildSettings,
               run: Executor, work: str | os.PathLike[str], sources: str = "",
               report: Callable[[str], None] = lambda line: None, every: float = 5.0) -> BuildSummary:
    """Build the book from `games` (called only when the work folder has no count of these `sources`
    and settings) into the library file `output` and its games file; see the module.  `report` gets
    progress lines, at most one every `every` seconds while positions are valued."""
    start = time.perf_counter()
    folder = pathlib.Path(work)
    folder.mkdir(parents=True, exist_ok=True)
    summary = BuildSummary()

    count_tag = json.dumps({"sources": sources, "max_ply": settings.max_ply, "min_games": settings.min_games})
    counted = _load_counts(folder / "counts.json", count_tag)
    if counted is None:
        report("counting the games' positions")
        read, everything = count_positions(games(), settings.max_ply)
        counted = read, {k: c for k, c in everything.items() if c.games >= settings.min_games}
        _save_counts(folder / "counts.json", count_tag, *counted)
    summary.games, counts = counted
    keys = sorted(counts, key=lambda k: (-(key_masks(k)[0] | key_masks(k)[1]).bit_count(), k))
    boards = {key: _board_of(key) for key in keys}
    report(f"{len(keys):,} positions from {summary.games:,} games")

    values_path = folder / "values.jsonl"
    stored = _read_values(values_path)
    values: dict[Key, list[tuple[int, float]]] = {}
    todo = []
    for key in keys:
        tag = settings.values_tag(boards[key].empty_count())
        known = stored.get(_key_text(key))
        if known is not None and known[0] == tag:
            values[key] = known[1]
        else:
            todo.append(key)
    if values:
        report(f"{len(values):,} positions valued already, {len(todo):,} to go")

    last = [0.0]

    def progress(done: int, total: int | None, seconds: float) -> None:
        if seconds - last[0] >= every or done == total:
            last[0] = seconds
            report(f"valuing positions: {rate_text(done, total, seconds)}")

    score_start = time.perf_counter()
    items = ((boards[k].to_bytes(), int(boards[k].turn), settings.depth, settings.confidence,
              boards[k].empty_count() <= settings.exact_empties) for k in todo)
    with open(values_path, "a") as out:
        for key, moves in zip(todo, run.map(score_position, items, progress, len(todo))):
            values[key] = moves
            tag = settings.values_tag(boards[key].empty_count())
            out.write(json.dumps({"key": _key_text(key), "tag": tag, "moves": moves}) + "\n")
            out.flush()
    summary.searched_now = len(todo)
    summary.score_seconds = time.perf_counter() - score_start

    scores = _minimax(keys, boards, values, settings)
    entries = []
    for key in sorted(keys):
        count, (score, kind) = counts[key], scores[key]
        player, opponent = key_masks(key)
        entries.append(Entry(player, opponent, score, kind, count.wins / count.games, count.draws / count.games))
        summary.per_ply[(player | opponent).bit_count() - 4] += 1
        summary.exact += kind == EXACT
    summary.positions = len(entries)
    write_library(output, entries, stamp=settings.stamp())
    # The library's entry order: by ply, then by key (the canonical masks sort as the keys do not).
    ordered = sorted(entries, key=lambda e: (e.ply, e.player, e.opponent))
    by_masks = {key_masks(k): counts[k].games for k in keys}
    write_games(games_path(output), [by_masks[(e.player, e.opponent)] for e in ordered])
    summary.bytes = pathlib.Path(output).stat().st_size
    summary.seconds = time.perf_counter() - start
    return summary


def _minimax(keys: list[Key], boards: dict[Key, Board], values: dict[Key, list[tuple[int, float]]],
             settings: BuildSettings) -> dict[Key, tuple[int, int]]:
    """(score, kind) of each book position, deepest first (`keys` is in that order); scores are
    rounded only once the minimax is done."""
    minimax: dict[Key, float] = {}
    scores: dict[Key, tuple[int, int]] = {}
    for key in keys:
        board = boards[key]
        if board.empty_count() <= settings.exact_empties:
            minimax[key] = max(value for _, value in values[key])
            scores[key] = (int(minimax[key]), EXACT)
            continue
        best = -math.inf
        for cell, value in values[key]:
            after = board.copy(stack=False)
            after.push(Move.from_cell(cell))
            sign = -1.0
            if after.must_pass() and not after.is_game_over():
                after.push(PASS)
                sign = 1.0
            child = position_key(after)
            if child in minimax:
                value = sign * minimax[child]
            best = max(best, value)
        minimax[key] = best
        scores[key] = (max(-64, min(64, round(best))), SEARCHED)
    return scores
