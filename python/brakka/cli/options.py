"""The options several commands share, and the types of the numeric ones."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import TypeVar

from ..limits import MAX_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH
from .table import Option

__all__ = ["depth", "empties", "seconds", "DEFAULT_DEPTH", "FILES", "POSITIONS", "COMPLETE", "FAST", "DEPTH",
           "TIME", "JSON", "LIBRARY", "PROGRESS"]

DEFAULT_DEPTH = 12
_N = TypeVar("_N", int, float)


def _number(text: str, kind: Callable[[str], _N]) -> _N:
    try:
        return kind(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None


def depth(text: str) -> int:
    """A search depth, MIN_DEPTH..MAX_DEPTH."""
    value = _number(text, int)
    if not MIN_DEPTH <= value <= MAX_DEPTH:
        raise argparse.ArgumentTypeError(f"depth {value} is outside {MIN_DEPTH}..{MAX_DEPTH}")
    return value


def empties(text: str) -> int:
    """A number of empty squares the solvers take, 0..MAX_SOLVE_EMPTIES."""
    count = _number(text, int)
    if not 0 <= count <= MAX_SOLVE_EMPTIES:
        raise argparse.ArgumentTypeError(f"{count} is outside 0..{MAX_SOLVE_EMPTIES}")
    return count


def seconds(text: str) -> float:
    """A positive, finite number of seconds."""
    value = _number(text, float)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


FILES = ("or files of them, one a line (.xz, .gz and .bz2 files are read directly; FILE:N or FILE:N-M takes "
         "lines N to M of a file); '-' reads standard input")
POSITIONS = Option(("positions",), "positions (board string, OBF line, transcript such as f5d6c3, GGF game, "
                   f"game file line, or 'start') {FILES}", {"nargs": "+", "metavar": "POSITION"})
COMPLETE = Option(("--complete",), "score every legal move, not only the best one and those met on the way",
                  {"action": "store_true"})
FAST = Option(("--fast",), "drop clearly worse moves between iterations: faster, and only the moves the final "
              "iteration scored are listed (default: every move is searched to the depth)",
              {"action": "store_true"})
DEPTH = Option(("--depth", "-d"),
               f"search depth in plies, {MIN_DEPTH}..{MAX_DEPTH} (default {DEFAULT_DEPTH})",
               {"type": depth, "default": DEFAULT_DEPTH})
TIME = Option(("--time",), "stop each analysis after SECONDS and report what it found by then, marked as "
              "cut short (a solve cut short reports its presearch's estimates)",
              {"type": seconds, "metavar": "SECONDS"})
JSON = Option(("--json",), "print JSON Lines instead of tables: one object per position as it is analysed, "
              "then the summary", {"action": "store_true"})
LIBRARY = Option(("--library",), "load the opening library BRAKKA.bib from the data folder",
                 {"action": "store_true"})
PROGRESS = Option(("--progress",), "report progress on standard error (default: when there are several "
                  "positions)", {"action": argparse.BooleanOptionalAction})
