"""The command ``book``: the opening book's moves of positions, or ``book build`` to make the book.

``brakka book POSITION...`` lists each position's book moves with the games
that played them, their win/draw/loss shares and scores from the mover's
side, and the kind of each score (``exact`` or ``search``); it reads the
library file alone and starts no engine.  ``brakka book build GAMES...``
builds a library file from game files (`brakka.book_build`): resumable from
its work folder, progress with rate and time left on standard error, and,
with ``--cluster``, its searches on Ray.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Iterator

from ..board import Board
from ..book import Book, BookEntry, BookMove, LibraryFormatError, kind_name
from ..book_build import BuildSettings, build_book
from ..engine import LIBRARY_NAME, data_dir
from ..move import Move
from ..limits import DEFAULT_CONFIDENCE, MAX_SELECTIVE_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH
from . import options
from .output import plural, print_json_line, report_skipped
from .reader import Entry, Skipped, read_entries
from .review import no_moves
from .table import EXIT_OK, EXIT_SKIPPED, PROGRAM, EngineFactory, InputError, Option

__all__ = ["run_book", "SUMMARY", "DESCRIPTION", "OPTIONS", "BUILD"]

BUILD = "build"
# The lines shown from the start position unless told: the field's named openings are this long or longer.
LINE_PLIES, LINE_COUNT = 6, 12
_DEFAULTS = BuildSettings()
SUMMARY = "the opening book's moves of a position (games, win/draw/loss, score), or 'book build' to make a book"
DESCRIPTION = (
    "List each position's moves into the opening book: the games that played each, the mover's win, draw and "
    "loss shares in them, and its score from the mover's side (exact, or from selective searches minimaxed "
    f"through the book).  '{PROGRAM} book build GAMES...' builds a book from game files instead (the WTHOR "
    "and Logistello files: one game a line), resumable from its work folder.")
OPTIONS = (
    Option(("positions",), f"positions in any format {options.FILES} (default: the start position); or "
           f"'{BUILD}' followed by game files", {"nargs": "*", "default": ["start"], "metavar": "POSITION"}),
    Option(("--book",), f"the library file to read or write (default: the shipped {LIBRARY_NAME} to read, "
           f"{LIBRARY_NAME} in the current directory to build)", {"metavar": "FILE"}),
    Option(("--json",), "print JSON Lines: one object per position with its book moves",
           {"action": "store_true"}),
    Option(("--lines",), f"also list the most played book lines of N moves from each position (default "
           f"{LINE_PLIES} from the start position, none elsewhere; 0: none)",
           {"type": options._whole_in(0, 60, "line length"), "metavar": "N"}),
    Option(("--ply",), f"build: positions up to this ply, discs - 4 (default {_DEFAULTS.max_ply})",
           {"type": options._whole_in(0, 59, "ply"), "default": _DEFAULTS.max_ply}),
    Option(("--min-games",), f"build: positions reached by at least N games (default {_DEFAULTS.min_games})",
           {"type": options._whole_in(1, 10**9, "game count"), "default": _DEFAULTS.min_games, "metavar": "N"}),
    Option(("--depth", "-d"), f"build: depth of the selective searches, {MIN_DEPTH}..{MAX_SELECTIVE_DEPTH} "
           f"(default {_DEFAULTS.depth})", {"type": options.selective_depth, "default": _DEFAULTS.depth}),
    Option(("--selective",), f"build: confidence of the searches' cuts in percent (default {DEFAULT_CONFIDENCE:g})",
           {"type": options.confidence, "default": _DEFAULTS.confidence, "metavar": "PERCENT"}),
    Option(("--exact",), f"build: solve positions with at most this many empty squares exactly, the only "
           f"scores the engine's searches use, 0..{MAX_SOLVE_EMPTIES} (default {_DEFAULTS.exact_empties})",
           {"type": options.empties, "default": _DEFAULTS.exact_empties}),
    Option(("--work",), "build: the folder of the build's work, from which a stopped build resumes "
           "(default: book-work)", {"default": "book-work", "metavar": "DIR"}),
    options.CLUSTER, options.THREADS, options.HASH,
)


def run_book(args: argparse.Namespace, engines: EngineFactory) -> int:
    if args.positions and args.positions[0] == BUILD:
        return _build(args, engines)
    path = args.book if args.book is not None else data_dir() / LIBRARY_NAME
    try:
        book = Book.load(path)
    except FileNotFoundError:
        raise InputError(f"no opening book: {path} not found") from None
    except (OSError, LibraryFormatError) as error:
        raise InputError(f"{path}: not a library the engine loads: {error}") from None
    entries = read_entries(args.positions, "position", report=report_skipped)
    shown = 0
    for entry in entries:
        if isinstance(entry, Skipped):
            if args.json:
                print_json_line({"position": entry.label, "skipped": entry.reason})
            continue
        moves = book.moves(entry.board) if not entry.board.is_game_over() else []
        plies = args.lines if args.lines is not None else LINE_PLIES if entry.board == Board() else 0
        lines = book.lines(entry.board, plies, LINE_COUNT) if plies else []
        if args.json:
            here = book.entry(entry.board)
            record = {"position": entry.label, "board": entry.board.board_string(), "in_book": here is not None,
                      "moves": [move.to_json() for move in moves]}
            if lines:
                record["lines"] = [{"moves": "".join(str(m).lower() for m in line), "games": reached.games,
                                    "score": reached.score, "kind": kind_name(reached.kind)} for line, reached in lines]
            print_json_line(record)
        else:
            if shown:
                print()
            _print_position(entry.label, entry.board, book, moves)
            _print_lines(entry.board, lines)
        shown += 1
    if not shown:
        raise InputError(f"no position to look up ({plural(entries.skipped, 'line')} skipped)")
    return EXIT_SKIPPED if entries.skipped else EXIT_OK


def _share(value: float) -> str:
    return f"{100 * value:.1f}%"


def _print_position(label: str, board: Board, book: Book, moves: list[BookMove]) -> None:
    name = (board.transcript() or "start") if board.root() == Board() else label
    print(f"{name}: {board.turn} to move")
    here = book.entry(board)
    if here is not None:
        games = f"{here.games:,} games, " if here.games is not None else ""
        print(f"in the book: {games}{board.turn} wins {_share(here.win)}, draws {_share(here.draw)}, "
              f"loses {_share(here.loss)}; score {here.score:+d} ({kind_name(here.kind)})")
    if not moves:
        print("no book move")
        return
    print(f"{'move':>4} {'games':>9} {'win':>6} {'draw':>6} {'loss':>6} {'score':>5}  kind")
    for move in moves:
        games = f"{move.games:,}" if move.games is not None else "-"
        # Moves into one position (up to symmetry) are one line: its games are counted once.
        same = f"{'':{7 - len(kind_name(move.kind))}}(= {' '.join(map(str, move.same))})" if move.same else ""
        print(f"{str(move.move):>4} {games:>9} {_share(move.win):>6} {_share(move.draw):>6} {_share(move.loss):>6} "
              f"{move.score:>+5d}  {kind_name(move.kind)}{same}")


def _print_lines(board: Board, lines: list[tuple[tuple[Move, ...], BookEntry]]) -> None:
    """The most played lines, each with its games and the score of where it leads, for the side to move
    at `board` (a score after an odd number of moves is the other side's, turned)."""
    if not lines:
        return
    print(f"most played lines ({board.turn}'s score at their end):")
    for line, reached in lines:
        games = f"{reached.games:,}" if reached.games is not None else "-"
        score = reached.score if len(line) % 2 == 0 else -reached.score
        print(f"  {''.join(str(move).lower() for move in line):<{2 * len(line) + 2}} {games:>9} games  "
              f"{score:+d} ({kind_name(reached.kind)})")


def _build(args: argparse.Namespace, engines: EngineFactory) -> int:
    files = args.positions[1:]
    if not files:
        raise InputError(f"'{BUILD}' needs game files (one game a line, such as the WTHOR and Logistello files)")
    for name in files:
        if not os.path.isfile(name.rsplit(":", 1)[0]) and name != "-":
            raise InputError(f"{name}: no such file")
    settings = BuildSettings(args.ply, args.min_games, args.depth, args.selective, args.exact)
    output = args.book if args.book is not None else LIBRARY_NAME
    skipped = [0]

    def skip(line: Skipped) -> None:
        skipped[0] += 1
        report_skipped(line)

    def games() -> Iterator[Board]:
        for entry in read_entries(files, "game", no_moves, skip):
            if isinstance(entry, Entry):
                yield entry.board

    def report(line: str) -> None:
        print(f"{PROGRAM}: {line}", file=sys.stderr, flush=True)

    sources = json.dumps([[name, os.path.getsize(name) if os.path.isfile(name) else None] for name in files])
    with options.batch(args, engines, library=False) as run:
        summary = build_book(games, output, settings, run, args.work, sources, report)
    print(json.dumps({"book": str(output), "settings": vars(settings), **summary.to_json()}))
    return EXIT_SKIPPED if skipped[0] else EXIT_OK
