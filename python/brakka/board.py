"""The position and its history: `Board`.

A `Board` is the 100-byte board both native modules take (cell 10 * row +
column, 0 empty, 1 White, 2 Black, 4 on the border), the side to move, and the
moves that led there from a root position.  The rules come from `quorvamod`
(legal moves, playing a move, symmetries); this class adds what the utility
module leaves to its caller: whose turn it is, explicit passes, undo, the end
of the game and the final score.

Passes are explicit moves here.  When the side to move has no legal move but
the opponent has, `legal_moves` is `[PASS]` and the pass must be pushed like
any move; when neither side can move the game is over and `legal_moves` is
empty.  A board replays a game read from text (`formats`) move by move,
inserting the passes the format leaves implicit (transcripts), so a board read
from any format has the same move stack.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

import quorvamod

from .formats import (Game, Position, PositionError, format_board_string, format_ggf, format_obf,
                      format_transcript, parse_board_string, parse_ggf, parse_obf, parse_position,
                      parse_transcript)
from .move import (BLACK, BORDER, PASS, PLAYING_CELLS, START_CELLS, WHITE, Colour, Move, MoveList, Symmetry,
                   as_move, square_to_cell)
from .svg import board_svg

__all__ = ["Board", "IllegalMoveError", "Outcome", "START_CELLS"]


class IllegalMoveError(ValueError):
    """A move that the side to move cannot play."""


@dataclass(frozen=True)
class Outcome:
    """How a finished game ended: the winner (None for a draw) and the final disc counts.

    The counts are the field's final score: the empty squares left when
    neither side can move go to the winner (split evenly in a draw), so they
    always add up to 64, as in the published game records.
    """

    winner: Colour | None
    black: int
    white: int

    @property
    def score(self) -> int:
        """Black's final discs minus White's (`Board.final_score`)."""
        return self.black - self.white

    def result(self) -> str:
        """The final disc count, Black's first: ``"40-24"``, ``"32-32"``."""
        return f"{self.black}-{self.white}"


_BORDER_CELLS = tuple(cell for cell in range(100) if cell not in PLAYING_CELLS)


def _checked_cells(cells: bytes) -> bytes:
    """A record's 100-byte board, refused with a `PositionError` unless its border cells hold 4 and its
    playing cells 0, 1 or 2.

    The readers make only such boards, but a record can be made by hand; and the engine
    modules count every cell holding 0 as an empty square, border cells included, so a
    border of zeros would reach them as a position of too many empty squares.
    """
    if len(cells) != 100:
        raise PositionError(f"a position's board holds 100 bytes, not {len(cells)}")
    for cell in _BORDER_CELLS:
        if cells[cell] != BORDER:
            raise PositionError(f"cell {cell} is on the border of the 100-byte board and holds {cells[cell]}, "
                                f"not {BORDER}: border cells hold {BORDER} (Board.from_bytes reads the 64 "
                                "playing cells alone)")
    for cell in PLAYING_CELLS:
        if cells[cell] not in (0, 1, 2):
            raise PositionError(f"cell {cell} holds {cells[cell]}: playing cells hold 0, 1 or 2")
    return cells


class Board:
    """An Othello position, the side to move, and the moves played from a root.

    ``Board()`` is the start position; ``Board(text)`` reads a board string
    (64 squares A1..H8 of ``X``/``O``/``-`` and the side to move), an OBF line,
    a transcript such as ``f5d6c3`` or a GGF game, whichever `text` is; it
    also takes what the readers of `formats` return (a `Position`, a `Game`).
    Anything else raises TypeError (`from_bytes` reads the native board).

    `turn` is the side to move, a `Colour`; colours have no truth value, so
    test it with ``board.turn is BLACK``.

    Boards compare equal when their discs and side to move are equal,
    whatever their histories.  A board changes as moves are pushed, so it is
    not hashable (as in python-chess); `key` gives a hashable key of the
    position.
    """

    def __init__(self, position: str | Position | Game | None = None) -> None:
        if position is not None and not isinstance(position, (str, Position, Game)):
            raise TypeError(f"Board() reads a position from text (board string, OBF, transcript, GGF), "
                            f"not {type(position).__name__}; Board.from_bytes reads the 100-byte board")
        self._cells = bytearray(START_CELLS)
        self.turn = BLACK
        self._root: tuple[bytes, Colour] = (START_CELLS, BLACK)
        # (move, cells before it, side before it) for every move pushed.
        self._stack: list[tuple[Move, bytes, Colour]] = []
        if isinstance(position, str):
            position = parse_position(position)
        if position is not None:
            self._adopt(Board._from_record(position))

    # ------------------------------------------------------------------ construction

    @classmethod
    def from_bytes(cls, data: bytes | bytearray, turn: Colour | int = BLACK) -> Board:
        """A board from the native modules' 100-byte board and the side to move.

        Only the 64 playing cells are read; each must hold 0, 1 or 2.
        """
        if len(data) < 89:
            raise ValueError(f"a board holds 100 bytes, not {len(data)}")
        cells = bytearray([BORDER] * 100)
        for cell in PLAYING_CELLS:
            value = data[cell]
            if value not in (0, 1, 2):
                raise ValueError(f"cell {cell} holds {value}: playing cells hold 0, 1 or 2")
            cells[cell] = value
        return cls._from_cells(bytes(cells), Colour(turn))

    @classmethod
    def _from_cells(cls, cells: bytes, turn: Colour) -> Board:
        board = cls.__new__(cls)
        board._cells = bytearray(cells)
        board.turn = turn
        board._root = (bytes(cells), turn)
        board._stack = []
        return board

    @classmethod
    def _from_record(cls, record: Position | Game) -> Board:
        """The board of a text format's record: a position, or a game's root with its moves replayed."""
        if isinstance(record, Position):
            return cls._from_cells(_checked_cells(record.cells), record.turn)
        board = cls._from_cells(_checked_cells(record.root.cells), record.root.turn)
        board._replay(record)
        return board

    def _replay(self, game: Game) -> None:
        """Push a game's written moves in order, inserting the passes the text left out."""
        for number, written in enumerate(game.moves, 1):
            move, colour = written.move, written.colour
            if (colour is not None and colour != self.turn) or (colour is None and not move.is_pass):
                if self.must_pass():
                    self.push(PASS)
            if colour is not None and colour != self.turn:
                raise PositionError(f"{game.source}: move {number} ({written.label}) is played by {colour} "
                                    f"but {self.turn} is to move")
            if not self.is_legal(move):
                if self.is_game_over():
                    reason = "the game is over"
                elif move.is_pass:
                    reason = f"{self.turn} has legal moves"
                else:
                    reason = f"not a legal move for {self.turn}"
                raise PositionError(f"{game.source}: move {number} ({written.label}) is illegal: {reason}")
            self.push(move)

    @classmethod
    def from_string(cls, text: str) -> Board:
        """A board string: 64 squares A1, B1, …, H8 then the side to move."""
        return cls._from_record(parse_board_string(text))

    @classmethod
    def from_obf(cls, line: str) -> Board:
        """The position of an OBF problem line (its scores are read by `formats.parse_obf`)."""
        return cls._from_record(parse_obf(line).board)

    @classmethod
    def from_transcript(cls, text: str) -> Board:
        """The start position followed by the moves of a transcript such as ``f5d6c3``."""
        return cls._from_record(parse_transcript(text))

    @classmethod
    def from_ggf(cls, text: str) -> Board:
        """The position at the end of a GGF game, with its moves on the stack."""
        return cls._from_record(parse_ggf(text))

    def _adopt(self, other: Board) -> None:
        self._cells = other._cells
        self.turn = other.turn
        self._root = other._root
        self._stack = other._stack

    def copy(self, stack: bool = True) -> Board:
        """An independent copy; with ``stack=False`` the copy's root is the current position."""
        if not stack:
            return Board._from_cells(bytes(self._cells), self.turn)
        board = Board._from_cells(self._root[0], self._root[1])
        board._cells = bytearray(self._cells)
        board.turn = self.turn
        board._stack = list(self._stack)
        return board

    def root(self) -> Board:
        """The position the move stack starts from."""
        return Board._from_cells(*self._root)

    # ------------------------------------------------------------------ squares and counts

    def to_bytes(self) -> bytes:
        """The native modules' 100-byte board (border cells 4)."""
        return bytes(self._cells)

    def piece_at(self, square: int) -> Colour | None:
        value = self._cells[square_to_cell(square)]
        return Colour(value) if value else None

    def disc_count(self, colour: Colour | int) -> int:
        return quorvamod.NOMBRE_PIONS(self._cells, int(colour))

    def empty_count(self) -> int:
        return sum(1 for cell in PLAYING_CELLS if not self._cells[cell])

    # ------------------------------------------------------------------ moves

    def _moves_of(self, colour: Colour) -> list[int]:
        return quorvamod.LISTE_JOUABLES(self._cells, int(colour))

    @property
    def legal_moves(self) -> MoveList:
        """The moves of the side to move.

        Its squares in increasing order; ``[PASS]`` when it must pass; ``[]``
        when the game is over.  A `MoveList`: a list of `Move` in which names
        can be looked up too, ``"d3" in board.legal_moves``.
        """
        cells = self._moves_of(self.turn)
        if cells:
            return MoveList(Move.from_cell(cell) for cell in cells)
        return MoveList([PASS] if self._moves_of(self.turn.opponent) else [])

    def is_legal(self, move: Move | str) -> bool:
        move = as_move(move)
        if move.is_pass:
            return self.must_pass()
        return bool(quorvamod.JOUABLE(self._cells, move.cell, int(self.turn)))

    def flips(self, move: Move | str) -> list[Move]:
        """The squares whose discs the move turns over, in increasing order.

        A pass turns nothing over; a move the side to move cannot play raises
        `IllegalMoveError`, as `push` does.
        """
        move = as_move(move)
        if not self.is_legal(move):
            raise IllegalMoveError(self._illegal_message(move))
        if move.is_pass:
            return []
        # The utility module plays moves but does not report what they turned:
        # play it on a copy and read the difference.
        after = bytearray(self._cells)
        quorvamod.JOUER_COUP(after, move.cell, int(self.turn))
        return [Move(square) for square, cell in enumerate(PLAYING_CELLS)
                if self._cells[cell] and after[cell] != self._cells[cell]]

    def must_pass(self) -> bool:
        """The side to move has no legal move while the opponent has one."""
        return not self._moves_of(self.turn) and bool(self._moves_of(self.turn.opponent))

    def is_game_over(self) -> bool:
        """Neither side can move (a full board included)."""
        return not self._moves_of(self.turn) and not self._moves_of(self.turn.opponent)

    def push(self, move: Move | str) -> None:
        """Play a move of the side to move (a square name or the pass ``"PA"`` also do)."""
        move = as_move(move)
        before = bytes(self._cells)
        if move.is_pass:
            if not self.must_pass():
                raise IllegalMoveError(self._illegal_message(move))
        elif not quorvamod.JOUER_COUP(self._cells, move.cell, int(self.turn)):
            raise IllegalMoveError(self._illegal_message(move))
        self._stack.append((move, before, self.turn))
        self.turn = self.turn.opponent

    def _illegal_message(self, move: Move) -> str:
        if self.is_game_over():
            return f"{move} is not legal: the game is over"
        if move.is_pass:
            return f"{self.turn} cannot pass: it has legal moves"
        return f"{move} is not a legal move for {self.turn}"

    def push_all(self, moves: Iterable[Move | str]) -> None:
        for move in moves:
            self.push(move)

    def pop(self) -> Move:
        """Take back the last move and return it."""
        if not self._stack:
            raise IndexError("pop from a board without moves")
        move, cells, turn = self._stack.pop()
        self._cells[:] = cells
        self.turn = turn
        return move

    def peek(self) -> Move:
        if not self._stack:
            raise IndexError("peek at a board without moves")
        return self._stack[-1][0]

    @property
    def move_stack(self) -> MoveList:
        """The moves from the root, passes included (a `MoveList`, as `legal_moves`)."""
        return MoveList(entry[0] for entry in self._stack)

    def ply(self) -> int:
        return len(self._stack)

    # ------------------------------------------------------------------ end of game

    def final_score(self) -> int:
        """Black's discs minus White's, the empty squares going to the side ahead.

        This is the score of a finished game (the field's rule, as in the
        published game files); on a game in progress it is the score the game
        would have if it stopped now.
        """
        black, white = self.disc_count(BLACK), self.disc_count(WHITE)
        difference = black - white
        empties = 64 - black - white
        if difference > 0:
            return difference + empties
        if difference < 0:
            return difference - empties
        return 0

    def winner(self) -> Colour | None:
        """The winner of a finished game (None for a draw or a game in progress)."""
        if not self.is_game_over():
            return None
        score = self.final_score()
        return BLACK if score > 0 else WHITE if score < 0 else None

    def outcome(self) -> Outcome | None:
        """How the game ended, or None while either side can still move."""
        if not self.is_game_over():
            return None
        score = self.final_score()
        return Outcome(self.winner(), (64 + score) // 2, (64 - score) // 2)

    def result(self) -> str:
        """The final disc count Black-White as the field writes it (``"40-24"``), ``"*"`` before the end.

        The empty squares go to the winner, so the two counts add up to 64
        (`Outcome.result`); ``"*"`` marks an unfinished game as in python-chess.
        """
        outcome = self.outcome()
        return "*" if outcome is None else outcome.result()

    # ------------------------------------------------------------------ keys

    def key(self, *, up_to_symmetry: bool = True) -> int:
        """A hashable key of the position: its discs and the side to move.

        By default the eight symmetric images of a position share their key
        (the utility module's canonical key, that of the smallest image), as
        opening books want.  Results that name
        squares, such as an `Analysis`, differ between the images: key them
        with ``up_to_symmetry=False``, the key of this very image.  Equal
        boards have equal keys either way, and different positions different
        keys.

        The int is the utility module's key (K1, K2), two base-3 numbers below
        3**32, read as ``(K1 * 3**32 + K2) * 2``, plus 1 when White is to move.
        """
        key = quorvamod.CLE_UNIQUE if up_to_symmetry else quorvamod.CLE_SIMPLE
        high, low = key(self._cells)
        return (high * 3**32 + low) * 2 + (self.turn is WHITE)

    # ------------------------------------------------------------------ symmetries

    def transform(self, symmetry: Symmetry | int) -> Board:
        """The game seen under a symmetry: root and every move turned alike.

        Four symmetries map the start position onto itself (the identity, the
        half turn and the two diagonal reflections): a game from the start
        stays one, with a transcript.  The quarter turns and the mirrors
        exchange the start position's colours, so their image starts from
        another position: `ggf` records it, `transcript` refuses it.
        """
        symmetry = Symmetry(symmetry)
        root = bytearray(self._root[0])
        quorvamod.SYMETRIE_JEU(root, int(symmetry))
        board = Board._from_cells(bytes(root), self._root[1])
        for move in self.move_stack:
            board.push(move.transform(symmetry))
        return board

    # ------------------------------------------------------------------ text

    def __str__(self) -> str:
        """The board as the utility module prints it: "x" Black, "o" White, row 1 on top."""
        lines = ["  A B C D E F G H"]
        for row in range(1, 9):
            cells = self._cells[10 * row + 1:10 * row + 9]
            lines.append(f"{row}" + "".join(" " + ".ox"[value] for value in cells))
        return "\n".join(lines)

    def board_string(self) -> str:
        return format_board_string(self)

    def obf(self) -> str:
        return format_obf(self)

    def transcript(self) -> str:
        """The moves from the start position, ``f5d6c3``, passes left out.

        A transcript always replays from the start position with Black to
        move: a board whose root is another position (one read from a board
        string or OBF, a copy with ``stack=False``, a quarter-turned game)
        raises ValueError; its `ggf` keeps the root.
        """
        root = self.root()
        if root != Board():
            raise ValueError("a transcript replays from the start position, and this game starts from "
                             f"another ({root.board_string()}): write it as GGF, which "
                             "records its starting position")
        return format_transcript(self.move_stack)

    def ggf(self, *, black: str = "?", white: str = "?", place: str = "brakka", date: str | None = None) -> str:
        """The game from its root as one GGF line, with the given tags; passes are written ``PA``."""
        result = f"{self.final_score():+.2f}" if self.is_game_over() else "?"
        return format_ggf(self.root(), self.move_stack, result=result, black=black, white=white, place=place,
                          date=date)

    def __repr__(self) -> str:
        return f"Board({self.board_string()!r})"

    def __eq__(self, other: object) -> bool:
        """Same discs and same side to move (the histories may differ)."""
        if not isinstance(other, Board):
            return NotImplemented
        return self._cells == other._cells and self.turn == other.turn

    __hash__ = None  # type: ignore[assignment]  # mutable: see `key`

    def _repr_pretty_(self, printer: Any, cycle: bool) -> None:  # IPython
        printer.text(str(self))

    def _repr_svg_(self) -> str:  # Jupyter
        return board_svg(self, last_move=self.peek() if self._stack else None)

