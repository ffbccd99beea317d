"""Game review: what every move of a game cost its player, in discs.

Each move is scored against the alternatives the player had.  From
`exact_from` empty squares on, every legal move is solved exactly, so the
loss of a move is the exact number of discs it gave away; before that, every
legal move is searched to the same depth, and the loss is the difference of
the estimates, to the hundredth of a disc (never below 0: a search can rate
the played move a shade above the one it lists first).  All scores are from the mover's point of view.

A forced pass is no choice and costs nothing, so it is not reviewed; moves
keep the number the field gives them, 61 minus the empty squares before the
move (the first move of a game is move 1, whatever passes came before).

The same module reads the files of games the command takes: one game a line,
as a transcript, a GGF game, or a line of the WTHOR-derived and Logistello
game files (the transcript followed by score fields), plain or compressed.
"""

from __future__ import annotations

import argparse
import bz2
import errno
import gzip
import lzma
import os
import re
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from . import arguments
from .board import Board
from .engine import MAX_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH, Engine, EngineError
from .formats import PositionError, parse_position
from .move import BLACK, WHITE, Colour, Move
from .results import Analysis, Estimate, Score

__all__ = ["MoveReview", "PlayerSummary", "GameReview", "review_game", "read_games", "run_review",
           "REVIEW_OPTIONS", "REVIEW_SUMMARY", "REVIEW_DESCRIPTION", "DEFAULT_DEPTH", "DEFAULT_EXACT_FROM",
           "WORST_COUNT"]

DEFAULT_DEPTH = 12
DEFAULT_EXACT_FROM = 20
WORST_COUNT = 3

# Called after each reviewed move with its rank among the moves to review, their count, and the review.
Progress = Callable[[int, int, "MoveReview"], None]


# ---------------------------------------------------------------------- results


@dataclass(frozen=True)
class MoveReview:
    """One move of a game, scored against the mover's alternatives.

    `ply` counts the entries of the board's move stack from its root, passes
    included (1 = the first); `number` is the move's number in the field's
    sense, 61 minus `empties` (the empty squares before the move).  Scores
    are the mover's; `loss` is ``best_score - score`` in discs, an int when
    `exact`, and `depth` is that of the search (None when exact).  When the
    played move is as good as any, it is also the `best_move`.
    """

    ply: int
    number: int
    colour: Colour
    move: Move
    score: Score
    best_move: Move
    best_score: Score
    loss: float
    exact: bool
    depth: int | None
    empties: int

    def to_json(self, game: str | None = None) -> dict[str, Any]:
        entry: dict[str, Any] = {} if game is None else {"game": game}
        entry.update({"ply": self.ply, "number": self.number, "player": self.colour.name.lower(),
                      "move": str(self.move), "empties": self.empties,
                      "kind": "exact" if self.exact else "estimate"})
        if self.depth is not None:
            entry["depth"] = self.depth
        entry.update({"score": _json_number(self.score.value), "best": str(self.best_move),
                      "best_score": _json_number(self.best_score.value), "loss": _json_number(self.loss)})
        return entry


@dataclass(frozen=True)
class PlayerSummary:
    """One player's reviewed moves: how many, the discs they lost in all, and the worst of them."""

    colour: Colour
    moves: int
    total_loss: float
    worst: tuple[MoveReview, ...]

    @property
    def mean_loss(self) -> float:
        return self.total_loss / self.moves if self.moves else 0.0

    def to_json(self) -> dict[str, Any]:
        return {"moves": self.moves, "total_loss": _json_number(self.total_loss),
                "mean_loss": _json_number(self.mean_loss),
                "worst": [{"number": m.number, "move": str(m.move), "best": str(m.best_move),
                           "loss": _json_number(m.loss)} for m in self.worst]}


@dataclass(frozen=True)
class GameReview:
    """The reviewed moves of a game in order (passes left out) and how they were scored.

    `final_score` is Black's final disc difference when the game is over, else
    None; `seconds` the engine's time for the whole review and `nodes` the
    positions it searched (None where the engine did not count).
    """

    moves: tuple[MoveReview, ...]
    exact_from: int
    depth: int
    final_score: int | None = None
    seconds: float = 0.0
    nodes: int | None = None

    @property
    def summaries(self) -> dict[Colour, PlayerSummary]:
        """Black's and White's summaries, in that order."""
        return {colour: _summary(colour, [m for m in self.moves if m.colour == colour])
                for colour in (BLACK, WHITE)}

    def summary_to_json(self, game: str | None = None) -> dict[str, Any]:
        entry: dict[str, Any] = {} if game is None else {"game": game}
        summary: dict[str, Any] = {"moves": len(self.moves), "exact_from": self.exact_from, "depth": self.depth}
        summary.update({colour.name.lower(): player.to_json() for colour, player in self.summaries.items()})
        summary.update({"final_score": self.final_score, "seconds": round(self.seconds, 4), "nodes": self.nodes})
        entry["summary"] = summary
        return entry

    def to_json(self, game: str | None = None) -> list[dict[str, Any]]:
        """JSON Lines objects: one per reviewed move, then the summary."""
        return [move.to_json(game) for move in self.moves] + [self.summary_to_json(game)]


def _summary(colour: Colour, moves: Sequence[MoveReview]) -> PlayerSummary:
    # Earlier moves first among equal losses: sorted() keeps the game order.
    worst = sorted((m for m in moves if m.loss > 0), key=lambda m: -m.loss)[:WORST_COUNT]
    return PlayerSummary(colour, len(moves), sum((m.loss for m in moves), 0), tuple(worst))


def _json_number(value: float) -> float | int:
    return value if isinstance(value, int) else round(value, 4)


# ---------------------------------------------------------------------- the review


def review_game(engine: Engine, board: Board, *, exact_from: int = DEFAULT_EXACT_FROM,
                depth: int = DEFAULT_DEPTH, progress: Progress | None = None) -> GameReview:
    """Review the moves from ``board.root()`` through ``board.move_stack``.

    Positions with at most `exact_from` (0..32) empty squares are solved
    exactly, the others searched to `depth` (2..16) plies.  `progress` is
    called after each reviewed move with (its rank, the number of moves to
    review, its `MoveReview`).
    """
    if isinstance(depth, bool) or not isinstance(depth, int) or not MIN_DEPTH <= depth <= MAX_DEPTH:
        raise ValueError(f"search depth {depth!r} is outside {MIN_DEPTH}..{MAX_DEPTH}")
    if isinstance(exact_from, bool) or not isinstance(exact_from, int) or not 0 <= exact_from <= MAX_SOLVE_EMPTIES:
        raise ValueError(f"exact solving from {exact_from!r} empty squares is outside 0..{MAX_SOLVE_EMPTIES}")
    played = board.move_stack
    total = sum(1 for move in played if not move.is_pass)
    position = board.root()
    reviews: list[MoveReview] = []
    seconds = 0.0
    nodes: int | None = None
    for ply, move in enumerate(played, 1):
        if not move.is_pass:
            empties = position.empty_count()
            exact = empties <= exact_from
            if exact:
                analysis = engine.solve(position, complete=True)
            else:
                analysis = engine.analyse(position, depth, complete=True)
            seconds += analysis.seconds
            if analysis.nodes is not None:
                nodes = (nodes or 0) + analysis.nodes
            review = _review_move(analysis, ply, position.turn, move, empties, exact)
            reviews.append(review)
            if progress is not None:
                progress(len(reviews), total, review)
        position.push(move)
    final = position.final_score() if position.is_game_over() else None
    return GameReview(tuple(reviews), exact_from, depth, final, seconds, nodes)


def _review_move(analysis: Analysis, ply: int, colour: Colour, move: Move, empties: int,
                 exact: bool) -> MoveReview:
    score = analysis.score_of(move)
    if score is None:
        raise EngineError(f"the engine did not score the played move {move} (move {61 - empties})")
    best = max(analysis.moves, key=lambda entry: entry.score.value)
    loss: float = best.score.value - score.value
    if not exact:
        # Estimates are printed to the hundredth of a disc, and differ below that by float
        # noise alone (the four symmetric first moves are not scored quite alike).
        loss = round(loss, 2)
    if loss <= 0:
        best_move, best_score, loss = move, score, 0 if exact else 0.0
    else:
        best_move, best_score = best.move, best.score
    depth = score.depth if isinstance(score, Estimate) else None
    return MoveReview(ply, 61 - empties, colour, move, score, best_move, best_score, loss, exact, depth, empties)


# ---------------------------------------------------------------------- reading games

# Score fields after the moves of a line of the game files ("<moves> <final> <theoretical> <year>").
_NUMBER_FIELD = re.compile(r"[+-]?\d+(?:\.\d+)?")
# FILE:N or FILE:N-M, the lines of a file as the labels name them.
_SELECTION = re.compile(r"^(?P<path>.+):(?P<first>\d+)(?:-(?P<last>\d+))?$")


@dataclass(frozen=True)
class Skipped:
    """A line that holds no game to review, and why."""

    label: str
    reason: str


def parse_game(text: str) -> Board:
    """A game in one line: a GGF game, or a transcript with the game files' score fields after it, if any.

    Raises `PositionError` for text that is no game, or a game without moves.
    """
    stripped = text.strip()
    if not stripped.startswith("("):
        fields = stripped.split()
        while fields and _NUMBER_FIELD.fullmatch(fields[-1]):
            fields.pop()
        stripped = " ".join(fields)
        if not stripped:
            raise PositionError("no moves to review")
    board = Board(parse_position(stripped))
    if not any(not move.is_pass for move in board.move_stack):
        raise PositionError("no moves to review: a position, not a game")
    return board


def read_games(source: str | os.PathLike[str], *, skipped: list[Skipped] | None = None) -> list[tuple[str, Board]]:
    """The games of a file, one a line, each labelled "FILE:LINE".

    `source` is a file (``.xz``, ``.gz`` and ``.bz2`` are read directly),
    ``-`` for standard input, ``FILE:N`` or ``FILE:N-M`` for some lines of a
    file, or else the text of games itself (labelled ``#1``, ``#2``, … by
    line).  Blank lines and lines starting with ``#`` or ``%`` are ignored.
    An unusable line raises `PositionError` naming it, unless a `skipped` list
    is given: then it is appended there and reading goes on.  A file that
    cannot be read (or a single line that names a missing file rather than a
    game) raises OSError, a broken compressed file ValueError.
    """
    games = []
    for label, line in _lines(source):
        try:
            games.append((label, parse_game(line)))
        except PositionError as error:
            text = os.fspath(source)
            if label == "#1" and text.strip() == line.strip() and _looks_like_a_file(text):
                raise FileNotFoundError(errno.ENOENT, "no such file", text) from None
            if skipped is None:
                raise PositionError(f"{label}: {error}") from None
            skipped.append(Skipped(label, str(error)))
    return games


def _looks_like_a_file(text: str) -> bool:
    return os.sep in text or re.search(r"\.[A-Za-z]\w*$", text.strip()) is not None


def _lines(source: str | os.PathLike[str]) -> Iterator[tuple[str, str]]:
    text = os.fspath(source)
    selection = _SELECTION.match(text)
    if text == "-":
        numbered: Iterable[tuple[int, str]] = enumerate(sys.stdin.read().splitlines(), 1)
        name = "stdin"
    elif os.path.isfile(text):
        numbered, name = enumerate(_read_file(text).splitlines(), 1), os.path.basename(text)
    elif selection is not None and os.path.isfile(selection["path"]):
        path = selection["path"]
        first = int(selection["first"])
        last = int(selection["last"] or first)
        if not 1 <= first <= last:
            raise ValueError(f"{text}: lines {first}-{last} are not a range of lines")
        lines = _read_file(path).splitlines()
        if last > len(lines):
            raise ValueError(f"{text}: the file has {len(lines)} line{'s' * (len(lines) != 1)}")
        numbered, name = ((n, lines[n - 1]) for n in range(first, last + 1)), os.path.basename(path)
    else:
        numbered, name = enumerate(text.splitlines(), 1), ""
    for number, line in numbered:
        if line.strip() and not line.lstrip().startswith(("#", "%")):
            yield (f"{name}:{number}" if name else f"#{number}"), line


def _read_file(path: str) -> str:
    opener = {".xz": lzma.open, ".lzma": lzma.open, ".gz": gzip.open, ".bz2": bz2.open}.get(
        os.path.splitext(path)[1].lower(), open)
    try:
        with opener(path, "rt", encoding="utf-8") as handle:
            text: str = handle.read()
            return text
    except gzip.BadGzipFile as error:  # an OSError, but a broken file rather than a missing one
        raise ValueError(f"{path}: {error}") from None
    except (lzma.LZMAError, EOFError, UnicodeDecodeError) as error:
        raise ValueError(f"{path}: {error}") from None


# ---------------------------------------------------------------------- the command

REVIEW_SUMMARY = "review a game: every move's value against the best one, and what each player lost"
REVIEW_DESCRIPTION = (
    "Score every move of each game against the mover's alternatives and report the discs it lost: "
    "exact from --exact empty squares on, by a search of --depth plies before.  Games are transcripts "
    "(f5d6c3...), GGF games, or files of them one a line, such as the WTHOR and Logistello game files "
    "(the moves, then score fields).  Forced passes are not reviewed.")


# (flags, help, argparse settings) rows: the fields of cli.Option, kept as plain tuples
# because cli imports this module to list the command.
REVIEW_OPTIONS: tuple[tuple[tuple[str, ...], str, dict[str, Any]], ...] = (
    (("positions",), "games (transcript such as f5d6c3..., GGF game) or files of them, one a line, "
     "the moves optionally followed by score fields as in the WTHOR and Logistello game files (positions "
     "without moves are skipped); .xz, .gz and .bz2 files are read directly; FILE:N or FILE:N-M reviews "
     "lines N to M of a file; '-' reads standard input",
     {"nargs": "+", "metavar": "GAME"}),
    (("--depth", "-d"), "search depth in plies for the moves before exact solving starts, "
     f"{MIN_DEPTH}..{MAX_DEPTH} (default {DEFAULT_DEPTH})", {"type": arguments.depth, "default": DEFAULT_DEPTH}),
    (("--exact",), f"solve exactly from this many empty squares on, 0..{MAX_SOLVE_EMPTIES} "
     f"(default {DEFAULT_EXACT_FROM})", {"type": arguments.empties, "default": DEFAULT_EXACT_FROM}),
    (("--json",), "print JSON Lines instead of tables: one object per move as it is reviewed, a summary "
     "per game, then the summary of the run", {"action": "store_true"}),
    (("--progress",), "report each reviewed move on standard error (default: on)",
     {"action": argparse.BooleanOptionalAction}),
    (("--library",), "load the opening library BRAKKA.bib from the data folder", {"action": "store_true"}),
)


def run_review(args: argparse.Namespace, engines: Callable[..., Engine]) -> int:
    """The ``review`` command: `args` holds positions, depth, exact, json, progress and library;
    `engines` makes the engine (called with the keyword `library`)."""
    from .cli import EXIT_OK, EXIT_SKIPPED, PROGRAM, InputError, _print_json_line, _Progress

    games, skipped = _gather(args.positions, InputError)
    for line in skipped:
        print(f"{PROGRAM}: skipped {line.label}: {line.reason}", file=sys.stderr)
    if not games:
        raise InputError(f"no game to review ({len(skipped)} line{'s' * (len(skipped) != 1)} skipped)")
    # A game takes minutes: progress by default, on a terminal or not, as the other commands.
    wanted = args.progress if args.progress is not None else True
    reviews = []
    with engines(library=args.library) as engine:
        for label, board in games:
            progress = _Progress(sum(1 for move in board.move_stack if not move.is_pass), wanted)

            def report(rank: int, total: int, move: MoveReview, label: str = label,
                       progress: Any = progress) -> None:
                if args.json:
                    progress.clear()
                    _print_json_line(move.to_json(label))
                progress.show(rank, f"{label} move {move.number} {move.move}")

            try:
                review = review_game(engine, board, exact_from=args.exact, depth=args.depth, progress=report)
            finally:
                progress.clear()
            reviews.append(review)
            if args.json:
                _print_json_line(review.summary_to_json(label))
            else:
                _print_game(label, board, review)
    if args.json:
        for line in skipped:
            _print_json_line({"game": line.label, "skipped": line.reason})
        _print_json_line({"command": "review", "summary": {
            "games": len(reviews), "moves": sum(len(review.moves) for review in reviews),
            "skipped": len(skipped), "seconds": round(sum(review.seconds for review in reviews), 4)}})
    elif len(reviews) > 1 or skipped:
        line = f"{len(reviews)} game{'s' * (len(reviews) != 1)} reviewed"
        if skipped:
            line += f"; {len(skipped)} line{'s' * (len(skipped) != 1)} skipped"
        print(line)
    return EXIT_SKIPPED if skipped else EXIT_OK


def _gather(arguments: Sequence[str], input_error: type[Exception]) -> tuple[list[tuple[str, Board]], list[Skipped]]:
    """Every game named on the command line, read before any review starts.

    A bad game given on the command line is an error; a bad line of a file is
    skipped, so that one line does not cost the rest.
    """
    games: list[tuple[str, Board]] = []
    skipped: list[Skipped] = []
    for index, argument in enumerate(arguments, 1):
        selection = _SELECTION.match(argument)
        if argument == "-" or os.path.isfile(argument) or (selection and os.path.isfile(selection["path"])):
            found: list[Skipped] = []
            try:
                read = read_games(argument, skipped=found)
            except OSError as error:
                raise input_error(f"{argument}: {error.strerror or error}") from None
            except ValueError as error:  # its message names the file
                raise input_error(str(error)) from None
            if not read and not found:
                raise input_error(f"{argument}: no game in this file")
            games += read
            skipped += found
            continue
        try:
            games.append((f"#{index}", parse_game(argument)))
        except PositionError as error:
            if _looks_like_a_file(argument):
                raise input_error(f"{argument}: no such file") from None
            raise input_error(f"#{index}: {error}") from None
    return games, skipped


# ---------------------------------------------------------------------- tables


def _loss_text(loss: float) -> str:
    return f"{loss:d}" if isinstance(loss, int) else f"{loss:.2f}"


def _print_game(label: str, board: Board, review: GameReview) -> None:
    marked = {id(m) for player in review.summaries.values() for m in player.worst}
    count = len(review.moves)
    print(f"{label}: {count} move{'s' * (count != 1)} reviewed; exact from {review.exact_from} empty squares, "
          f"search to depth {review.depth} before")
    print(f"{'no.':>4}  {'player':<6} {'move':<4} {'score':>7}  {'best':<4} {'best':>7} {'loss':>6}  how")
    by_ply = {m.ply: m for m in review.moves}
    colour = board.root().turn
    for ply, move in enumerate(board.move_stack, 1):
        m = by_ply.get(ply)
        if m is None:
            print(f"{'':>4}  {str(colour):<6} pass (forced)")
        else:
            how = "exact" if m.exact else f"d{m.depth}"
            mark = "  *" if id(m) in marked else ""
            print(f"{m.number:>4}  {str(m.colour):<6} {str(m.move):<4} {str(m.score):>7}  "
                  f"{str(m.best_move):<4} {str(m.best_score):>7} {_loss_text(m.loss):>6}  {how}{mark}")
        colour = colour.opponent
    if marked:
        print(f"* among the player's {WORST_COUNT} largest losses")
    for player in review.summaries.values():
        line = (f"{player.colour}: {player.moves} move{'s' * (player.moves != 1)}, total loss "
                f"{_loss_text(player.total_loss)}, mean {player.mean_loss:.2f}")
        if player.worst:
            line += "; worst: " + ", ".join(f"{m.number}. {m.move} (best {m.best_move}) {_loss_text(m.loss)}"
                                            for m in player.worst)
        print(line)
    if review.final_score is not None:
        score = review.final_score
        winner = "draw" if score == 0 else f"{'Black' if score > 0 else 'White'} wins"
        print(f"final score: {score:+d} ({winner})")
    searched = f", {review.nodes:,} nodes ({review.nodes / review.seconds / 1e6:.1f} M nodes/s)" \
        if review.nodes and review.seconds > 0 else ""
    print(f"engine time {review.seconds:.1f} s{searched}")
    print()
