"""The options several commands share, and the types of the numeric ones."""

from __future__ import annotations

import argparse
import contextlib
import functools
from collections.abc import Callable, Iterator
from typing import TypeVar

from ..batch import LOCAL_RAY, LocalExecutor, RayExecutor
from ..limits import (DEFAULT_CONFIDENCE, DEFAULT_DEPTH, MAX_CONFIDENCE, MAX_DEPTH, MAX_SELECTIVE_DEPTH,
                      MAX_SOLVE_EMPTIES, MIN_CONFIDENCE, MIN_DEPTH)
from .table import EngineFactory, InputError, Option

__all__ = ["depth", "selective_depth", "confidence", "empties", "seconds", "minutes", "DEFAULT_DEPTH", "FILES", "POSITIONS",
           "COMPLETE", "FAST", "DEPTH", "SELECTIVE_DEPTH", "SELECTIVE", "check_selective_depth", "TIME", "JSON",
           "LIBRARY", "THREADS", "HASH", "ENGINE", "engine_options", "PROGRESS", "CLUSTER", "batch"]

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


def selective_depth(text: str) -> int:
    """A search depth, MIN_DEPTH..MAX_SELECTIVE_DEPTH (above MAX_DEPTH with --selective only:
    `check_selective_depth`)."""
    value = _number(text, int)
    if not MIN_DEPTH <= value <= MAX_SELECTIVE_DEPTH:
        raise argparse.ArgumentTypeError(f"depth {value} is outside {MIN_DEPTH}..{MAX_SELECTIVE_DEPTH}")
    return value


def confidence(text: str) -> float:
    """The confidence of a selective search's cuts, MIN_CONFIDENCE..MAX_CONFIDENCE percent."""
    value = _number(text.rstrip("%"), float)
    if not MIN_CONFIDENCE <= value <= MAX_CONFIDENCE:
        raise argparse.ArgumentTypeError(f"confidence {text} is outside {MIN_CONFIDENCE:g}..{MAX_CONFIDENCE:g}%")
    return value


def check_selective_depth(args: argparse.Namespace) -> None:
    """Refuses a depth above MAX_DEPTH without --selective (a Namespace built by hand may lack it)."""
    if args.depth > MAX_DEPTH and getattr(args, "selective", None) is None:
        raise InputError(f"depth {args.depth} needs --selective (a full-width search goes to {MAX_DEPTH})")


def _whole_in(low: int, high: int, what: str) -> Callable[[str], int]:
    def whole(text: str) -> int:
        value = _number(text, int)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} {value} is outside {low}..{high}")
        return value
    return whole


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


def minutes(text: str) -> float:
    """A positive, finite number of minutes."""
    value = _number(text, float)
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of minutes")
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
SELECTIVE_DEPTH = Option(("--depth", "-d"),
                         f"search depth in plies, {MIN_DEPTH}..{MAX_DEPTH}, or up to {MAX_SELECTIVE_DEPTH} with "
                         f"--selective (default {DEFAULT_DEPTH})", {"type": selective_depth, "default": DEFAULT_DEPTH})
SELECTIVE = Option(("--selective",), "search selectively: a shallow search decides a node when its value lies far "
                   "outside the window; PERCENT is the confidence of those cuts, "
                   f"{MIN_CONFIDENCE:g}..{MAX_CONFIDENCE:g} (default {DEFAULT_CONFIDENCE:g}); depths then go up to "
                   f"{MAX_SELECTIVE_DEPTH}, and values show it as DEPTH@PERCENT%%",
                   {"type": confidence, "nargs": "?", "const": DEFAULT_CONFIDENCE, "metavar": "PERCENT"})
TIME = Option(("--time",), "stop each analysis after SECONDS and report what it found by then, marked as "
              "cut short (a solve searches as analyse does for part of the time first; cut short, it "
              "reports the moves it proved with their exact scores and the others with estimates)",
              {"type": seconds, "metavar": "SECONDS"})
JSON = Option(("--json",), "print JSON Lines instead of tables: one object per position as it is analysed, "
              "then the summary", {"action": "store_true"})
LIBRARY = Option(("--library",), "load the opening library BRAKKA.bib from the data folder",
                 {"action": "store_true"})
THREADS = Option(("--threads",), "search with N threads, 1..8, on any machine (1: every analysis repeats "
                 "exactly; default: one a logical processor, at most 8; fewer than 4 processors are refused)",
                 {"type": _whole_in(1, 8, "thread count"), "metavar": "N"})
HASH = Option(("--hash",), "MiB of search tables, 6..12288: the most slots, a power of two, that fit "
              "(default 768)", {"type": _whole_in(6, 12288, "table size"), "metavar": "MIB"})
# The options of every command that starts the engine.
ENGINE = (LIBRARY, THREADS, HASH)


def engine_options(args: argparse.Namespace) -> dict[str, object]:
    """The Engine keywords of the command line: the library, and the sizes only where given."""
    chosen: dict[str, object] = {"library": getattr(args, "library", False)}
    for option, keyword in (("threads", "threads"), ("hash", "table_mb")):
        if getattr(args, option, None) is not None:  # a Namespace built by hand may lack them
            chosen[keyword] = getattr(args, option)
    return chosen


PROGRESS = Option(("--progress",), "report progress on standard error (default: when there are several "
                  "positions)", {"action": argparse.BooleanOptionalAction})

CLUSTER = Option(("--cluster",), "work through the inputs on Ray, one engine per node (needs the cluster extra: "
                 "pip install 'brakka[cluster]'): on ADDRESS (ray://HOST:10001 or HOST:6379), or on a Ray started "
                 "on this machine when no address is given; results come in the order of the inputs",
                 {"nargs": "?", "const": LOCAL_RAY, "metavar": "ADDRESS"})


@contextlib.contextmanager
def batch(args: argparse.Namespace, engines: EngineFactory, **chosen: object
          ) -> Iterator[LocalExecutor | RayExecutor]:
    """The executor of a command's inputs: the engine of this process (started here, before any
    output), or with ``--cluster`` one engine per Ray node.  `chosen` overrides the engine keywords."""
    keywords = {**engine_options(args), **chosen}
    cluster = getattr(args, "cluster", None)  # a Namespace built by hand may lack it
    if cluster is None:
        with engines(**keywords) as engine:
            yield LocalExecutor(engine=engine)
        return
    with RayExecutor(None if cluster == LOCAL_RAY else cluster, functools.partial(engines, **keywords)) as run:
        yield run
