"""Othello analysis from Python.

Two native modules do the work: ``brakkamod`` (the engine: exact and
win/draw/loss endgame solving, midgame search with a pattern network, move
classing) and ``quorvamod`` (stateless board utilities).  Both take the same
100-byte board.  This package is the front end over them:

- `Board`: a position, the side to move and the moves played, read from and
  written to the field's formats (board strings, OBF, transcripts, GGF),
  whose readers and writers are the pure functions of `brakka.formats`;
- `Engine`: the engine as a context manager, answering with typed results
  (`Exact`, `WinDrawLoss`, `Estimate` scores of `Move` objects);
- the ``brakka`` command (`brakka.cli`) and its NBoard adapter
  (`brakka.nboard`).

>>> board = Board("f5d6c3")
>>> board.legal_moves
[Move.from_name('D3'), Move.from_name('F3'), Move.from_name('F4'), Move.from_name('G5')]
"""

from __future__ import annotations

from .board import Board, IllegalMoveError, Outcome
from .engine import Engine, EngineError, Limit, data_dir, in_data_dir
from .formats import PositionError, Problem
from .move import BLACK, PASS, WHITE, Colour, Move, MoveList, Symmetry
from .results import Analysis, Estimate, Exact, MoveScore, Score, WinDrawLoss
from .svg import board_svg

__all__ = ["Board", "IllegalMoveError", "Outcome", "board_svg", "Engine", "EngineError", "Limit", "data_dir",
           "in_data_dir", "PositionError", "Problem", "BLACK", "WHITE", "PASS", "Colour", "Move", "MoveList",
           "Symmetry", "Analysis", "Estimate", "Exact", "MoveScore", "Score", "WinDrawLoss"]
