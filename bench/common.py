"""Shared helpers of the Python benchmarks: engine set-up through the package's
engine module and its test-only hook (so the thread count can be chosen), positions from the public game records,
and the record each benchmark prints."""

from __future__ import annotations

import json
import lzma
import os
import pathlib
import platform
import random
import statistics
import subprocess
import sys

import quorvamod as q

ROOT = pathlib.Path(__file__).resolve().parent.parent
SHARED_DATA = ROOT.parent / "shared" / "data"
BLACK, WHITE = 2, 1


def commit() -> str:
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine() -> dict:
    return {"cpu": platform.processor() or platform.machine(), "logical_processors": os.cpu_count(),
            "python": platform.python_version()}


def record(name: str, **fields) -> str:
    return json.dumps({"benchmark": name, "commit": commit(), "machine": machine(), **fields}, indent=1)


def start_board() -> bytearray:
    board = bytearray(4 if i % 10 in (0, 9) or i < 10 or i > 90 else 0 for i in range(100))
    board[44] = board[55] = WHITE
    board[45] = board[54] = BLACK
    return board


def weights_dir() -> pathlib.Path:
    """A folder holding brakkamod.dat: the current one, the installed package's, else a build's."""
    if (pathlib.Path.cwd() / "brakkamod.dat").exists():
        return pathlib.Path.cwd()
    try:
        import brakka
        if (brakka.data_dir() / "brakkamod.dat").exists():
            return brakka.data_dir()
    except ImportError:
        pass
    for candidate in sorted(ROOT.glob("build/*/brakkamod.dat")) + sorted(ROOT.glob("build/**/brakkamod.dat")):
        return candidate.parent
    raise SystemExit("no brakkamod.dat found: install the package (make run) or build it first")


SPLITS = ("search", "pooled")


def init_engine(threads: int, split: str | None = None):
    """Initialises the engine of the package's module brakka._engine, told by its test-only
    hooks to see `threads` logical processors and, when `split` is given, to split them
    between searching and evaluating as it says ("search": every thread searches, "pooled":
    with the evaluation pool; None keeps the build's default, for builds without the hook)."""
    from brakka import _engine as engine
    engine._set_test_processors(threads)
    if split is not None:
        engine._set_test_split(split == "pooled")
    engine.init(weights_dir() / "brakkamod.dat")
    return engine


def game_positions(count: int, min_discs: int, max_discs: int, seed: int = 1) -> list[tuple[bytes, int]]:
    """Positions (board, side to move) from WTHOR tournament games, one per game,
    at a disc count drawn in [min_discs, max_discs]; the side to move has a move."""
    rng = random.Random(seed)
    with lzma.open(SHARED_DATA / "games-wthor.txt.xz", "rt") as games:
        lines = [line.split()[0] for line in games if len(line.split()[0]) == 120]
    rng.shuffle(lines)
    positions = []
    for moves in lines:
        target = rng.randint(min_discs, max_discs)
        board = start_board()
        side = BLACK
        for move in q.LISTE_COUPS(moves, 60):
            if q.NOMBRE_PIONS(board, BLACK) + q.NOMBRE_PIONS(board, WHITE) >= target:
                break
            if not q.JOUER_COUP(board, move, side):
                side ^= 3
                q.JOUER_COUP(board, move, side)
            side ^= 3
        if q.COINCE(board, side):
            continue
        positions.append((bytes(board), side))
        if len(positions) == count:
            break
    return positions


def median(values):
    return statistics.median(values) if values else None


def obf_position(line: str) -> tuple[bytes, int, dict[int, int]]:
    """(board, side, {cell: score}) of an OBF line."""
    parts = line.split(";")
    squares, side = parts[0].split()
    board = bytearray(4 if i % 10 in (0, 9) or i < 10 or i > 90 else 0 for i in range(100))
    for i, ch in enumerate(squares):
        board[10 * (i // 8 + 1) + i % 8 + 1] = {"X": BLACK, "O": WHITE, "-": 0}[ch]
    scores = {}
    for item in parts[1:]:
        item = item.strip()
        if item:
            move, score = item.split(":")
            scores[10 * int(move[1]) + ord(move[0].upper()) - 64] = int(score)
    return bytes(board), BLACK if side == "X" else WHITE, scores


if __name__ == "__main__":
    sys.exit("a library of the benchmarks, not a benchmark")
