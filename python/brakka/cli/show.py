"""The command ``show``: positions, their legal moves and every text format, without the engine."""

from __future__ import annotations

import argparse
from collections.abc import Iterable

from ..board import Board
from ..files import replacing
from .output import plural, report_skipped, side_line
from .reader import Entry, read_entries
from .table import EXIT_OK, EXIT_SKIPPED, EngineFactory, InputError

__all__ = ["run_show"]


def run_show(args: argparse.Namespace, engines: EngineFactory) -> int:
    entries = read_entries(args.positions, "position", report=report_skipped)
    if entries.total == 0:
        raise InputError(f"no position to show ({plural(entries.skipped, 'line')} skipped)")
    positions: Iterable[Entry] = (entry for entry in entries if isinstance(entry, Entry))
    if args.svg is not None:
        if entries.total != 1:
            given = "more" if entries.total is None else entries.total
            raise InputError(f"--svg draws one position; {given} were given")
        (only,) = positions
        try:
            with replacing(args.svg) as out:
                out.write(only.board._repr_svg_())
        except OSError as error:
            raise InputError(f"{args.svg}: {error.strerror or error}") from None
        positions = (only,)
    shown = 0
    for entry in positions:
        if entries.total != 1:
            print(("\n" if shown else "") + f"{entry.label}:")
        _show(entry.board)
        shown += 1
    if not shown:  # an input too long to read ahead, without a usable line
        raise InputError(f"no position to show ({plural(entries.skipped, 'line')} skipped)")
    return EXIT_SKIPPED if entries.skipped else EXIT_OK


def _show(board: Board) -> None:
    print(board)
    print(side_line(board))
    if not board.is_game_over():  # the side line gave the final score
        print(f"legal moves: {' '.join(str(move) for move in board.legal_moves) or 'none: a pass'}")
    print(f"board string: {board.board_string()}")
    if board.root() == Board():
        print(f"transcript: {board.transcript() or '(start)'}")
    print(f"GGF: {board.ggf()}")
