"""The command ``show``: positions, their legal moves and every text format, without the engine."""

from __future__ import annotations

import argparse

from ..board import Board
from ..files import replacing
from .output import plural, report_skipped, side_line
from .reader import read_entries
from .table import EXIT_OK, EXIT_SKIPPED, EngineFactory, InputError

__all__ = ["run_show"]


def run_show(args: argparse.Namespace, engines: EngineFactory) -> int:
    entries, skipped = read_entries(args.positions, "position")
    report_skipped(skipped)
    if not entries:
        raise InputError(f"no position to show ({plural(len(skipped), 'line')} skipped)")
    if args.svg is not None:
        if len(entries) != 1:
            raise InputError(f"--svg draws one position; {len(entries)} were given")
        try:
            with replacing(args.svg) as out:
                out.write(entries[0].board._repr_svg_())
        except OSError as error:
            raise InputError(f"{args.svg}: {error.strerror or error}") from None
    for number, entry in enumerate(entries):
        if len(entries) > 1:
            print(("\n" if number else "") + f"{entry.label}:")
        _show(entry.board)
    return EXIT_SKIPPED if skipped else EXIT_OK


def _show(board: Board) -> None:
    print(board)
    print(side_line(board))
    moves = " ".join(str(move) for move in board.legal_moves) or "none (game over)"
    print(f"legal moves: {moves}")
    if board.is_game_over():
        print(f"final score: {board.final_score():+d} for Black")
    print(f"board string: {board.board_string()}")
    if board.root() == Board():
        print(f"transcript: {board.transcript() or '(start)'}")
    print(f"GGF: {board.ggf()}")
