"""The ``brakka`` command.

Every subcommand and option is one row of `COMMANDS`; the argument parser and
``--help`` are both built from that table, so they cannot drift apart.  Every
command reads its positions, problems and games through the one reader
(`reader`): positions in any of the field's formats (board string, OBF line,
transcript, GGF game, or ``start``), lines of the game files, or files of
them one a line, compressed or not, whole or a range of lines (``-`` reads
standard input).

A line of a file that holds no usable entry (unreadable, a finished game,
too many empty squares to solve, no moves to review) is reported on standard
error as ``brakka: skipped FILE:LINE: reason`` and skipped; the rest is
worked on, and the summary counts what was skipped.

Exit status: 0 success, 1 a checked score was wrong, 2 bad command line or
bad input (one line on standard error, never a traceback), 3 the engine could
not start, 4 lines of an input file were skipped (the others were worked
on), 130 interrupted (Ctrl-C), 143 terminated (SIGTERM).  A signal never cuts
a line of ``--json`` output: the line in progress is finished first.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import sys
from collections.abc import Sequence

from ..engine import Engine
from ..formats import PositionError
from ..limits import MAX_DEPTH, MIN_DEPTH, EngineError
from . import book, options, review, table
from .analyse import run_analyse, run_solve, run_wld
from .interactive import run_nboard, run_play
from .output import Terminated, fail, whole_lines
from .show import run_show
from .table import (EXIT_ENGINE, EXIT_INPUT, EXIT_INTERRUPTED, EXIT_OK, EXIT_TERMINATED, PROGRAM, Command,
                    EngineFactory, InputError, Option)

ENGINE_VERSION: str | None
try:
    from .._engine import __version__ as ENGINE_VERSION  # a package built without it still shows positions
except ImportError:
    ENGINE_VERSION = None

__all__ = ["main", "COMMANDS", "build_parser", "Command", "Option", "InputError"]

COMMANDS: tuple[Command, ...] = (
    Command("solve", "exact final disc difference of the best move (or of every move), 2..32 empty squares",
            run_solve, (options.POSITIONS, options.COMPLETE, options.TIME, options.JSON, options.PROGRESS,
                        options.CLUSTER, *options.ENGINE),
            "Solve each position exactly: the best move and its final disc difference for the side to "
            "move (empty squares to the winner).  OBF lines with scores are checked."),
    Command("wld", "win, draw or loss of the position, 2..32 empty squares",
            run_wld, (options.POSITIONS, options.TIME, options.JSON, options.PROGRESS, *options.ENGINE),
            "Solve each position for win, draw or loss only (faster than an exact solve).  OBF lines with "
            "scores are checked."),
    Command("analyse", "midgame search: estimated values of the moves at a depth",
            run_analyse, (options.POSITIONS, options.SELECTIVE_DEPTH, options.SELECTIVE, options.FAST,
                          options.TIME, options.JSON,
                          options.PROGRESS, *options.ENGINE),
            "Search each position to a depth and list the moves with their estimated final disc "
            "difference for the side to move."),
    Command("review", review.SUMMARY, review.run_review, review.OPTIONS, review.DESCRIPTION),
    Command("book", book.SUMMARY, book.run_book, book.OPTIONS, book.DESCRIPTION),
    Command("show", "print positions, their legal moves and their text formats (no engine needed)",
            run_show, (Option(("positions",), f"positions in any format, {options.FILES} (default: the start "
                              "position)", {"nargs": "*", "default": ["start"], "metavar": "POSITION"}),
                       Option(("--svg",), "also draw the position as an SVG picture into FILE (legal moves and "
                              "the last move marked)", {"metavar": "FILE"}))),
    Command("play", "play a game against the engine in the terminal",
            run_play, (Option(("position",), "the position (any format, as above; default: the start position)",
                              {"nargs": "?", "default": "start", "metavar": "POSITION"}),
                       Option(("--colour", "--color"), "your colour: black (moves first), white, or none "
                              "to watch the engine play itself (default black)",
                              {"choices": ("black", "white", "none"), "default": "black"}),
                       Option(("--depth", "-d"), f"the engine's search depth, {MIN_DEPTH}..{MAX_DEPTH} "
                              "(default 10)", {"type": options.depth, "default": 10}),
                       Option(("--exact",), "the engine solves exactly from this many empty squares on, "
                              "and for win/draw/loss (then exactly) two squares before (default 18)",
                              {"type": options.empties, "default": 18}),
                       Option(("--clock",), "the engine's time for the game in minutes, for each side it "
                              "plays (default: no clock): each move gets its share of the time left, and a "
                              "solve the clock cuts short plays the best of what it proved and of a midgame "
                              "search", {"type": options.minutes, "metavar": "MINUTES"}),
                       *options.ENGINE),
            "Play from the start (or from a given position).  Type a move such as f5; 'hint' asks the "
            "engine, 'undo' takes back your last move, 'quit' ends the game.  Passes are played for you."),
    Command("nboard", "speak the NBoard protocol (version 2) on standard input and output",
            run_nboard, options.ENGINE,
            "Run as an engine for the NBoard GUI.  Searches run in a child process, so 'ping' and "
            "'quit' are answered at once even during a long search."),
)


def _version() -> str:
    try:
        package = importlib.metadata.version("brakka")
    except importlib.metadata.PackageNotFoundError:
        package = "(not installed)"
    engine = f"engine {ENGINE_VERSION}" if ENGINE_VERSION is not None else "engine module missing"
    return f"{PROGRAM} {package} ({engine})"


def build_parser() -> argparse.ArgumentParser:
    return table.build_parser(
        COMMANDS,
        description="Othello analysis: solve, analyse and play positions with the brakka engine.",
        epilog="exit status: 0 success, 1 a checked score was wrong, 2 bad input, 3 engine unavailable, "
               "4 lines of a file skipped, 130 interrupted, 143 terminated. "
               f"'{PROGRAM} COMMAND --help' describes a command.",
        version=_version())


def main(argv: Sequence[str] | None = None, *, engines: EngineFactory = Engine) -> int:
    """Run the command; `engines` makes the engine (tests hand in one over the test module)."""
    parser = build_parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv:
        parser.print_help()
        return EXIT_OK
    args = parser.parse_args(argv)
    try:
        with whole_lines():
            code: int = args.handler(args, engines)
        return code
    except (InputError, PositionError) as error:
        fail(str(error))
        return EXIT_INPUT
    except EngineError as error:
        fail(f"engine: {error}")
        return EXIT_ENGINE
    except KeyboardInterrupt:
        fail("interrupted")
        return EXIT_INTERRUPTED
    except Terminated:
        fail("terminated")
        return EXIT_TERMINATED
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, and keep the
        # interpreter from complaining again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
