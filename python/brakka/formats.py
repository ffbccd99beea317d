"""The field's text formats for positions and games.

- Board string: the 64 squares A1, B1, …, H8 (row by row from the top) as
  ``X`` Black, ``O`` White, ``-`` empty, then the side to move, ``X`` or
  ``O``; whitespace is ignored.  Readers also accept the other letters in use
  (``*``/``x``/``b``/``B`` Black, ``o``/``0``/``w``/``W`` White, ``.`` empty).
- OBF, the problem lines of Edax and the FFO endgame suites: a board string,
  ``;``, then optionally ``MOVE:score;`` pairs giving the exact final disc
  difference of each move for the side to move, best first.  ``%`` starts a
  comment.
- Transcript: the moves from the start position as square names, ``f5d6c3``;
  only a game from the start position has one.  Passes are not written; a
  reader inserts one wherever the side to move has no legal move and the next
  move belongs to the opponent.  ``PA``/``PS``/``--`` are also read as
  explicit passes.
- GGF (Generic Game Format, used by GGS and by NBoard's ``set game``):
  ``(;GM[Othello]…BO[8 <64 squares> <side>]B[F5]W[D6/1.2/0.5]…;)`` with ``*``
  Black, ``O`` White, ``-`` empty.  Passes are written ``PA``; readers accept
  them missing too.

Every reader raises `PositionError` (a ValueError) with a one-line message
that names what is wrong.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from dataclasses import dataclass

from .board import BORDER, PLAYING_CELLS, Board
from .move import BLACK, PASS, WHITE, Colour, Move

__all__ = ["PositionError", "Problem", "parse_position", "parse_board_string", "format_board_string",
           "parse_obf", "format_obf", "parse_transcript", "format_transcript", "parse_ggf", "format_ggf"]


class PositionError(ValueError):
    """Text that is not a position, or a game with an illegal move."""


_CELL_OF_CHAR = {**dict.fromkeys("Xx*bB", 2), **dict.fromkeys("Oo0wW", 1), **dict.fromkeys("-._", 0)}
_SIDE_OF_CHAR = {**dict.fromkeys("Xx*bB", BLACK), **dict.fromkeys("Oo0wW", WHITE)}


def parse_position(text: str) -> Board:
    """A position in whichever format `text` is: GGF, OBF, board string, transcript, or "start"."""
    stripped = text.strip()
    if not stripped or stripped.lower() == "start":
        return Board()
    if stripped.startswith("("):
        return parse_ggf(stripped)
    if ";" in stripped:
        return parse_obf(stripped).board
    compact = "".join(stripped.split())
    if len(compact) >= 64 and not any(char in "12345678" for char in compact):
        return parse_board_string(stripped)  # a transcript that long has row digits
    return parse_transcript(stripped)


# ---------------------------------------------------------------------- board strings


def _squares_to_cells(squares: str, what: str) -> bytes:
    if len(squares) != 64:
        raise PositionError(f"{what} has {len(squares)} squares, not 64")
    cells = bytearray([BORDER] * 100)
    for square, char in enumerate(squares):
        value = _CELL_OF_CHAR.get(char)
        if value is None:
            raise PositionError(f"{what}: {char!r} (square {square + 1}) is not X, O or -")
        cells[PLAYING_CELLS[square]] = value
    return bytes(cells)


def _side(char: str, what: str) -> Colour:
    side = _SIDE_OF_CHAR.get(char)
    if side is None:
        raise PositionError(f"{what}: the side to move is {char!r}, not X or O")
    return side


def parse_board_string(text: str) -> Board:
    compact = "".join(text.split())
    if len(compact) == 64:
        raise PositionError("board string: the side to move (X or O) is missing after the 64 squares")
    if len(compact) != 65:
        raise PositionError(f"board string: {len(compact)} characters, "
                            "expected 64 squares and the side to move")
    cells = _squares_to_cells(compact[:64], "board string")
    return Board._from_cells(cells, _side(compact[64], "board string"))


def _squares_text(board: Board, black: str, white: str) -> str:
    cells = board.to_bytes()
    return "".join(("-", white, black)[cells[cell]] for cell in PLAYING_CELLS)


def format_board_string(board: Board) -> str:
    return f"{_squares_text(board, 'X', 'O')} {board.turn.letter}"


# ---------------------------------------------------------------------- OBF


@dataclass(frozen=True)
class Problem:
    """One OBF line: the position and the exact scores it lists (best first)."""

    board: Board
    scores: tuple[tuple[Move, int], ...]

    @property
    def best_score(self) -> int | None:
        return max((score for _, score in self.scores), default=None)

    @property
    def best_moves(self) -> frozenset[Move]:
        best = self.best_score
        return frozenset(move for move, score in self.scores if score == best)

    def score_of(self, move: Move) -> int | None:
        return next((score for listed, score in self.scores if listed == move), None)


def parse_obf(line: str) -> Problem:
    body = line.split("%", 1)[0].strip()
    parts = body.split(";")
    if len(parts) < 2:
        raise PositionError("OBF: expected the board string followed by ';'")
    board = parse_board_string(parts[0])
    scores = []
    for part in parts[1:]:
        part = part.strip()
        if not part:
            continue
        name, colon, value = part.partition(":")
        if not colon:
            raise PositionError(f"OBF: {part!r} is not MOVE:score")
        try:
            move = Move.from_name(name)
            score = int(value.strip())
        except ValueError:
            raise PositionError(f"OBF: {part!r} is not MOVE:score") from None
        if not -64 <= score <= 64:
            raise PositionError(f"OBF: score {score} of {move} is outside -64..64")
        scores.append((move, score))
    return Problem(board, tuple(scores))


def format_obf(board: Board, scores: Iterable[tuple[Move, int]] = ()) -> str:
    """An OBF line; `scores` are (move, exact score) pairs written as listed."""
    pairs = "".join(f" {move}:{score:+d};" for move, score in scores)
    return f"{format_board_string(board)};{pairs}"


# ---------------------------------------------------------------------- transcripts


def _replay(board: Board, moves: Iterable[tuple[Move, Colour | None, str]], what: str) -> Board:
    """Push moves in order, inserting the passes the text left out.

    Each move comes with the colour the text gives it (None when the format
    does not say) and a label for error messages.
    """
    for number, (move, colour, label) in enumerate(moves, 1):
        if (colour is not None and colour != board.turn) or (colour is None and not move.is_pass):
            if board.must_pass():
                board.push(PASS)
        if colour is not None and colour != board.turn:
            raise PositionError(f"{what}: move {number} ({label}) is played by {colour} "
                                f"but {board.turn} is to move")
        if not board.is_legal(move):
            if board.is_game_over():
                reason = "the game is over"
            elif move.is_pass:
                reason = f"{board.turn} has legal moves"
            else:
                reason = f"not a legal move for {board.turn}"
            raise PositionError(f"{what}: move {number} ({label}) is illegal: {reason}")
        board.push(move)
    return board


def parse_transcript(text: str) -> Board:
    compact = "".join(text.replace(",", " ").split())
    if len(compact) % 2:
        raise PositionError(f"transcript {text.strip()!r}: odd number of characters "
                            "(moves are two characters each, e.g. f5d6c3)")
    moves = []
    for at in range(0, len(compact), 2):
        pair = compact[at:at + 2]
        try:
            moves.append((Move.from_name(pair), None, pair))
        except ValueError:
            raise PositionError(f"transcript: {pair!r} at character {at + 1} is not a square name") from None
    return _replay(Board(), moves, "transcript")


def format_transcript(board: Board) -> str:
    """The moves from the start position in lower case, passes left out as the field writes them.

    A transcript does not say where the game starts: readers replay it from
    the start position.  The moves of a game from any other root would replay
    into another game or none, so such a board raises ValueError.
    """
    if board.root() != Board():
        raise ValueError("a transcript replays from the start position, and this game starts from "
                         f"another ({format_board_string(board.root())}): write it as GGF, which "
                         "records its starting position")
    return "".join(move.name.lower() for move in board.move_stack if not move.is_pass)


# ---------------------------------------------------------------------- GGF

# A tag name is only tried where a run of capitals starts: a match can only
# span the whole run, and trying it again from inside the run would make a long
# run cost its length squared.
_GGF_TAG_NAME = re.compile(r"(?<![A-Z])[A-Z]+\[")


def _ggf_tags(text: str) -> list[tuple[str, str]] | None:
    """The NAME[value] pairs of the first ``(;`` ... ``;)`` game in `text`, in order; None without a game.

    A game runs to the first ``;)`` after its ``(;``, and a value to its first
    ``]``.  GGF comes from outside (a GUI's ``set game``, files), so this scan
    takes time linear in the text whatever it holds; backtracking patterns
    read the rest of the text again from every ``(;`` or every capital.
    """
    opening = text.find("(;")
    if opening < 0:
        return None
    closing = text.find(";)", opening + 2)
    if closing < 0:
        return None
    tags = []
    at, end = opening + 2, closing
    while (name := _GGF_TAG_NAME.search(text, at, end)) is not None:
        close = text.find("]", name.end(), end)
        if close < 0:
            break  # no value is closed from here on
        tags.append((text[name.start():name.end() - 1], text[name.end():close]))
        at = close + 1
    return tags


def parse_ggf(text: str) -> Board:
    """The first game of a GGF text, replayed from its BO position."""
    tags = _ggf_tags(text)
    if tags is None:
        raise PositionError("GGF: no game of the form (;...;)")
    values = dict(tags)
    if values.get("GM", "Othello").lower() != "othello":
        raise PositionError(f"GGF: the game is {values['GM']!r}, not Othello")
    board = Board()
    if "BO" in values:
        fields = values["BO"].split()
        if len(fields) < 3 or fields[0] != "8":
            raise PositionError(f"GGF: BO[{values['BO']}] is not an 8x8 board and a side to move")
        cells = _squares_to_cells("".join(fields[1:-1]), "GGF board")
        board = Board._from_cells(cells, _side(fields[-1], "GGF board"))
    moves = []
    for tag, value in tags:
        if tag not in ("B", "W"):
            continue
        name = value.split("/", 1)[0].strip()
        try:
            move = Move.from_name(name)
        except ValueError:
            raise PositionError(f"GGF: {tag}[{value}] is not a move") from None
        moves.append((move, BLACK if tag == "B" else WHITE, f"{tag}[{name}]"))
    return _replay(board, moves, "GGF")


def _tag_value(text: str) -> str:
    return text.replace("[", "(").replace("]", ")")


def format_ggf(board: Board, *, black: str = "?", white: str = "?", place: str = "brakka",
               date: str | None = None) -> str:
    """The game from its root as one GGF line; passes are written ``PA``."""
    root = board.root()
    parts = ["(;GM[Othello]", f"PC[{_tag_value(place)}]"]
    if date is not None:
        parts.append(f"DT[{_tag_value(date)}]")
    result = f"{board.final_score():+.2f}" if board.is_game_over() else "?"
    parts.append(f"PB[{_tag_value(black)}]PW[{_tag_value(white)}]RE[{result}]TY[8]")
    squares = _squares_text(root, "*", "O")
    parts.append(f"BO[8 {squares} {'*' if root.turn is BLACK else 'O'}]")
    side = root.turn
    for move in board.move_stack:
        parts.append(f"{'B' if side is BLACK else 'W'}[{move}]")
        side = side.opponent
    parts.append(";)")
    return "".join(parts)
