"""The command ``review``: every move of each game against the mover's alternatives, as it goes.

Games come through the one reader like every command's positions (the game
files' lines included); a position without moves is no game, and is skipped.
Each reviewed move is reported as it comes (progress on standard error, or a
JSON Lines object with ``--json``); then each game's table or summary, and a
last line for the whole run.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from ..board import Board
from ..engine import Engine, Limit
from ..limits import MAX_DEPTH, MAX_SELECTIVE_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH
from ..results import Estimate
from ..review import DEFAULT_DEPTH, DEFAULT_EXACT_FROM, WORST_COUNT, GameReview, MoveReview, review_game
from . import options
from .output import Progress, plural, print_json_line, report_skipped
from .reader import Entry, Skipped, read_entries
from .table import EXIT_OK, EXIT_SKIPPED, EngineFactory, InputError, Option

__all__ = ["run_review", "no_moves", "SUMMARY", "DESCRIPTION", "OPTIONS"]

SUMMARY = "review a game: every move's value against the best one, and what each player lost"
DESCRIPTION = (
    "Score every move of each game against the mover's alternatives and report the discs it lost: "
    "exact from --exact empty squares on, by a search of --depth plies before.  Games are transcripts "
    "(f5d6c3...), GGF games, or files of them one a line, such as the WTHOR and Logistello game files "
    "(the moves, then score fields).  Forced passes are not reviewed.")
OPTIONS = (
    Option(("positions",), "games (transcript such as f5d6c3..., GGF game, or a line of the WTHOR and Logistello "
           f"game files: the moves, then score fields) {options.FILES}; positions without moves are skipped",
           {"nargs": "+", "metavar": "GAME"}),
    Option(("--depth", "-d"), "search depth in plies for the moves before exact solving starts, "
           f"{MIN_DEPTH}..{MAX_DEPTH}, or up to {MAX_SELECTIVE_DEPTH} with --selective (default {DEFAULT_DEPTH})",
           {"type": options.selective_depth, "default": DEFAULT_DEPTH}),
    options.SELECTIVE,
    Option(("--exact",), f"solve exactly from this many empty squares on, 0..{MAX_SOLVE_EMPTIES} "
           f"(default {DEFAULT_EXACT_FROM})", {"type": options.empties, "default": DEFAULT_EXACT_FROM}),
    Option(("--time",), "stop each position's analysis after SECONDS: a solve cut short scores the moves with "
           "what it proved and a midgame search, and the loss is then an estimate",
           {"type": options.seconds, "metavar": "SECONDS"}),
    Option(("--json",), "print JSON Lines instead of tables: one object per move as it is reviewed, a summary "
           "per game, then the summary of the run", {"action": "store_true"}),
    Option(("--progress",), "report each reviewed move on standard error (default: on)",
           {"action": argparse.BooleanOptionalAction}),
    options.CLUSTER,
    *options.ENGINE,
)


MoveReport = Callable[[int, int, MoveReview], None]


@dataclass(frozen=True)
class _Settings:
    exact_from: int
    depth: int
    limit: Limit | None
    selective: bool | float


def _reporter(game: Entry, args: argparse.Namespace, wanted: bool) -> MoveReport:
    """Each reviewed move of `game` as it comes: a JSON line with --json, and the progress line."""
    label = game.label
    progress = Progress(sum(1 for move in game.board.move_stack if not move.is_pass), wanted)

    def report(rank: int, total: int, move: MoveReview) -> None:
        if args.json:
            progress.clear()
            print_json_line(move.to_json(label))
        progress.show(rank, f"{label} move {move.number} {move.move}")
        if rank == total:
            progress.clear()

    return report


def _review_entry(engine: Engine, item: tuple[_Settings, Entry | Skipped, MoveReport | None]
                  ) -> tuple[Entry | Skipped, GameReview | None]:
    """A batch job: the game with its review (None for a skipped line)."""
    settings, game, report = item
    if isinstance(game, Skipped):
        return game, None
    return game, review_game(engine, game.board, exact_from=settings.exact_from, depth=settings.depth,
                             progress=report, limit=settings.limit, selective=settings.selective)


def no_moves(board: Board) -> str | None:
    """Why the board is no game to review, or None."""
    if not any(not move.is_pass for move in board.move_stack):
        return "no moves to review: a position, not a game"
    return None


def run_review(args: argparse.Namespace, engines: EngineFactory) -> int:
    """The ``review`` command: `args` holds positions, depth, exact, json, progress and library;
    `engines` makes the engine (called with the keyword `library`)."""
    games = read_entries(args.positions, "game", no_moves, report_skipped)
    if games.total == 0:
        raise InputError(f"no game to review ({plural(games.skipped, 'line')} skipped)")
    # A game takes minutes: progress by default, on a terminal or not, as the other commands.
    wanted = args.progress if args.progress is not None else True
    seconds_limit = getattr(args, "time", None)  # a Namespace built by hand may lack it
    limit = Limit(time=seconds_limit) if seconds_limit is not None else None
    options.check_selective_depth(args)
    selective = getattr(args, "selective", None)
    reviewed = moves = 0
    seconds = 0.0
    settings = _Settings(args.exact, args.depth, limit, selective if selective is not None else False)
    # On this process's engine each move is reported as it is reviewed; on Ray, each game's moves come
    # with the game (a node's progress cannot reach this process).
    on_ray = getattr(args, "cluster", None) is not None
    finished = Progress(games.total, wanted)
    with options.batch(args, engines) as run:
        def items() -> Iterator[tuple[_Settings, Entry | Skipped, MoveReport | None]]:
            for game in games:
                yield settings, game, None if on_ray or isinstance(game, Skipped) else _reporter(game, args, wanted)

        for game, review in run.map(_review_entry, items()):
            if isinstance(game, Skipped):
                if args.json:
                    print_json_line({"game": game.label, "skipped": game.reason})
                continue
            assert review is not None
            label, board = game.label, game.board
            if on_ray:
                finished.show(reviewed + 1, f"{label}: {plural(len(review.moves), 'move')} reviewed")
                finished.clear()
                if args.json:
                    for move in review.moves:
                        print_json_line(move.to_json(label))
            reviewed += 1
            moves += len(review.moves)
            seconds += review.seconds
            if args.json:
                print_json_line(review.summary_to_json(label))
            else:
                _print_game(label, board, review)
    if not reviewed:  # an input too long to read ahead, without a usable line
        raise InputError(f"no game to review ({plural(games.skipped, 'line')} skipped)")
    if args.json:
        print_json_line({"command": "review", "summary": {
            "games": reviewed, "moves": moves, "skipped": games.skipped, "seconds": round(seconds, 4)}})
    elif reviewed > 1 or games.skipped:
        summary = f"{plural(reviewed, 'game')} reviewed"
        if games.skipped:
            summary += f"; {plural(games.skipped, 'line')} skipped"
        print(summary)
    return EXIT_SKIPPED if games.skipped else EXIT_OK


def _loss_text(loss: float) -> str:
    return f"{loss:d}" if isinstance(loss, int) else f"{loss:.2f}"


def _print_game(label: str, board: Board, review: GameReview) -> None:
    marked = {id(m) for player in review.summaries.values() for m in player.worst}
    print(f"{label}: {plural(len(review.moves), 'move')} reviewed; exact from {review.exact_from} empty squares, "
          f"search to depth {review.depth} before")
    print(f"{'no.':>4}  {'player':<6} {'move':<4} {'score':>7}  {'best':<4} {'best':>7} {'loss':>6}  how")
    by_ply = {m.ply: m for m in review.moves}
    colour = board.root().turn
    for ply, move in enumerate(board.move_stack, 1):
        m = by_ply.get(ply)
        if m is None:
            print(f"{'':>4}  {str(colour):<6} pass (forced)")
        else:
            how = ("exact" if m.exact else f"d{m.score.depth_label}" if isinstance(m.score, Estimate)
                   else f"d{m.depth}" if m.depth is not None else "proven")
            mark = "  *" if id(m) in marked else ""
            print(f"{m.number:>4}  {str(m.colour):<6} {str(m.move):<4} {str(m.score):>7}  "
                  f"{str(m.best_move):<4} {str(m.best_score):>7} {_loss_text(m.loss):>6}  {how}{mark}")
        colour = colour.opponent
    if marked:
        print(f"* among the player's {WORST_COUNT} largest losses")
    for player in review.summaries.values():
        line = (f"{player.colour}: {plural(player.moves, 'move')}, total loss "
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
