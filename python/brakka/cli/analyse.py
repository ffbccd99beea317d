"""The commands ``solve``, ``wld`` and ``analyse``: the engine on each position, a table or JSON Lines.

OBF lines that list scores are checked against the engine's answer, and a
file of many positions ends with a summary as the field's engines print it.
One position alone gets a detailed table of its moves (``analyse`` gives every
position that table: its lines are about the moves, not one score); with
``--json`` every position is one JSON object on its own line, written as soon
as it is analysed (JSON Lines), and a last line holds the summary.  A finished
game has nothing to search: its final score is the exact answer.
"""

from __future__ import annotations

import argparse
import functools
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from ..board import Board
from ..engine import Engine, Limit
from ..formats import Problem
from ..limits import MAX_SOLVE_EMPTIES
from ..move import BLACK, Move
from ..results import Analysis, Estimate, Exact, Score
from . import options
from .output import Progress, game_over_line, nodes_text, plural, print_json_line, report_skipped, side_line
from .reader import Entry, Skipped, read_entries
from .table import EXIT_OK, EXIT_SKIPPED, EXIT_WRONG, EngineFactory, InputError

__all__ = ["run_solve", "run_wld", "run_analyse"]


@dataclass
class Outcome:
    entry: Entry
    analysis: Analysis
    errors: list[str] | None  # None: nothing to check against
    complete: bool = False  # every move was asked for: the rows list them all


@dataclass
class Tally:
    """What the summary counts of the positions analysed so far (the analyses themselves are not kept)."""

    positions: int = 0
    checked: int = 0
    wrong: int = 0
    seconds: float = 0.0
    nodes: int | None = None  # None while no analysis counted its nodes

    def add_finished(self) -> None:
        self.positions += 1

    def add(self, outcome: Outcome) -> None:
        self.positions += 1
        self.seconds += outcome.analysis.seconds
        if outcome.errors is not None:
            self.checked += 1
            self.wrong += bool(outcome.errors)
        if outcome.analysis.nodes is not None:
            self.nodes = (self.nodes or 0) + outcome.analysis.nodes


def run_solve(args: argparse.Namespace, engines: EngineFactory) -> int:
    return _analyse_positions("solve", args, engines)


def run_wld(args: argparse.Namespace, engines: EngineFactory) -> int:
    return _analyse_positions("wld", args, engines)


def run_analyse(args: argparse.Namespace, engines: EngineFactory) -> int:
    return _analyse_positions("analyse", args, engines)


def _sign(value: float) -> int:
    return (value > 0) - (value < 0)


def _word(outcome: int) -> str:
    return {1: "win", 0: "draw", -1: "loss"}[outcome]


def _listed_moves(entry: Entry) -> tuple[int, int]:
    """(moves the entry's line lists that are legal, legal moves)."""
    assert entry.problem is not None
    legal = entry.board.legal_moves
    return sum(1 for move in legal if entry.problem.score_of(move) is not None), len(legal)


def _check(kind: str, analysis: Analysis, entry: Entry) -> list[str] | None:
    """What is wrong with the answer against the scores the entry's line lists ([] if nothing; None if
    there is nothing to check).

    A line may list some moves only (the FFO suites list the best move alone): then a move it
    does not list is not checked, and the best score found must only reach the best one it
    lists, as a move it does not list may do better.  A line that lists every move gives the
    best score itself.
    """
    problem = entry.problem
    if problem is None or kind == "analyse" or analysis.cut_short:
        return None
    top = problem.best_score
    assert top is not None
    listed, legal = _listed_moves(entry)
    best = analysis.best

    def value(score: int) -> int:
        """A listed score as the solver answers: an outcome (+1/0/-1) for win/draw/loss, else discs."""
        return _sign(score) if kind == "wld" else score

    errors = []
    if listed == legal and best.score.value != value(top):
        expected = _word(value(top)) if kind == "wld" else f"{top:+d}"
        errors.append(f"{'' if kind == 'wld' else 'score '}{best.score} instead of {expected}")
    elif best.score.value < value(top):
        moves = " ".join(sorted(map(str, problem.best_moves)))
        errors.append(f"{'' if kind == 'wld' else 'score '}{best.score}, but the line lists {moves} {top:+d}")
    for scored in analysis.moves[1 if errors else 0:]:
        score = problem.score_of(scored.move)
        if score is not None and value(score) != scored.score.value:
            expected = _word(value(score)) if kind == "wld" else f"{score:+d}"
            errors.append(f"{scored.move} {scored.score} instead of {expected}")
    return errors


def _unusable(kind: str, board: Board) -> str | None:
    """Why the command `kind` cannot analyse the position, or None."""
    if kind != "analyse" and board.empty_count() > MAX_SOLVE_EMPTIES:
        return f"{board.empty_count()} empty squares; solving takes at most {MAX_SOLVE_EMPTIES}"
    return None


@dataclass(frozen=True)
class _Request:
    """What the command asks of the engine for each position."""

    kind: str
    complete: bool
    limit: Limit | None
    depth: int
    selective: float | None


def _analyse_entry(engine: Engine, item: tuple[_Request, Entry | Skipped]
                   ) -> tuple[Entry | Skipped, Analysis | None]:
    """A batch job: the entry with its analysis, None for a skipped line or a finished game."""
    request, entry = item
    if isinstance(entry, Skipped) or entry.board.is_game_over():
        return entry, None
    board, limit = entry.board, request.limit
    if request.kind == "solve":
        return entry, engine.solve(board, complete=request.complete, limit=limit)
    if request.kind == "wld":
        return entry, engine.wld(board, limit=limit)
    if request.selective is not None:
        return entry, engine.analyse(board, request.depth, complete=request.complete, limit=limit,
                                     selective=request.selective)
    # Analysers without selective searches serve the others.
    return entry, engine.analyse(board, request.depth, complete=request.complete, limit=limit)


def _analyse_positions(kind: str, args: argparse.Namespace, engines: EngineFactory) -> int:
    entries = read_entries(args.positions, "position", functools.partial(_unusable, kind), report_skipped)
    if entries.total == 0:
        raise InputError(f"no position to analyse ({plural(entries.skipped, 'line')} skipped)")
    progress = Progress(entries.total, args.progress)
    detailed = (entries.total == 1 or kind == "analyse") and not args.json
    labelled = detailed and entries.total != 1
    complete = getattr(args, "complete", False) if kind != "analyse" else not args.fast
    limit = Limit(time=args.time) if args.time is not None else None
    selective = getattr(args, "selective", None) if kind == "analyse" else None
    if kind == "analyse":
        options.check_selective_depth(args)
    tally = Tally()
    request = _Request(kind, complete, limit, args.depth if kind == "analyse" else 0, selective)

    def items() -> Iterator[tuple[_Request, Entry | Skipped]]:
        # Shown as each position goes to an engine: on Ray, a few ahead of the results.
        handed = 0
        for entry in entries:
            if isinstance(entry, Entry):
                handed += 1
                progress.show(handed, entry.label)
            yield request, entry

    with options.batch(args, engines) as run:
        if not detailed and not args.json:
            _print_row_header()
        for entry, analysis in run.map(_analyse_entry, items()):
            if isinstance(entry, Skipped):
                if args.json:
                    print_json_line({"position": entry.label, "skipped": entry.reason})
                continue
            if labelled:
                progress.clear()
                print(("\n" if tally.positions else "") + f"{entry.label}:")
            if analysis is None:
                tally.add_finished()
                progress.clear()
                _print_finished(kind, entry, args.json, detailed)
                continue
            outcome = Outcome(entry, analysis, _check(kind, analysis, entry),
                              complete=kind == "solve" and complete)
            tally.add(outcome)
            progress.clear()
            if args.json:
                print_json_line(_json_position(outcome))
            elif detailed:
                _print_detail(kind, outcome)
            else:
                _print_row(outcome)
    if not tally.positions:  # an input too long to read ahead, without a usable line
        raise InputError(f"no position to analyse ({plural(entries.skipped, 'line')} skipped)")
    if args.json:
        print_json_line({"command": kind, "summary": _json_summary(tally, entries.skipped)})
    elif not detailed or labelled or entries.skipped:
        if labelled:
            print()
        _print_summary(tally, entries.skipped)
    if tally.wrong:
        return EXIT_WRONG
    return EXIT_SKIPPED if entries.skipped else EXIT_OK


def _print_finished(kind: str, entry: Entry, json: bool, detailed: bool) -> None:
    """A finished game: its final score, from the view of the side the position names to move."""
    board = entry.board
    discs = board.final_score() * (1 if board.turn is BLACK else -1)
    score = _word(_sign(discs)) if kind == "wld" else f"{discs:+d}"
    if json:
        print_json_line({"position": entry.label, "board": board.board_string(), "empties": board.empty_count(),
                         "kind": "wld" if kind == "wld" else "exact", "game_over": True,
                         "result": board.result(), "score": _sign(discs) if kind == "wld" else discs})
    elif detailed:
        print(board)
        print(game_over_line(board))
        print(f"final score: {score} for {board.turn} (no move is left to {kind})")
    else:
        print(f"{entry.label:<16} {board.empty_count():>7} {board.turn.letter:>4} {'--':>4} {score:>7} "
              f"{'':>8}  {'-':<5} {0.0:>8.2f} {'-':>14}    {game_over_line(board)}")


def _expected_text(kind: str, problem: Problem | None, move: Move) -> str:
    listed = problem.score_of(move) if problem is not None else None
    if listed is None:
        return ""
    return _word(_sign(listed)) if kind == "wld" else f"{listed:+d}"


def _what(kind: str, analysis: Analysis) -> str:
    score = analysis.score
    if analysis.cut_short and kind != "analyse":
        proven = sum(not isinstance(scored.score, Estimate) for scored in analysis)
        return (f"solve cut short by the limit, {proven} of {plural(len(analysis), 'move')} proven, the others "
                "estimated by a search")
    if analysis.cut_short:
        depth = f" at depth {score.depth_label}" if isinstance(score, Estimate) else ""
        return f"search cut short by the time limit{depth}"
    if kind == "solve":
        return "exact solve"
    if kind == "wld":
        return "win/draw/loss solve"
    return f"search to depth {score.depth_label}" if isinstance(score, Estimate) else "search"


def _kind_text(score: Score) -> str:
    """What a score of a cut solve is: exact, a win/draw/loss verdict, or an estimate of a depth."""
    if isinstance(score, Estimate):
        return f"depth {score.depth_label}"
    return "exact" if isinstance(score, Exact) else "proven"


def _print_detail(kind: str, outcome: Outcome) -> None:
    entry, analysis = outcome.entry, outcome.analysis
    print(entry.board)
    print(side_line(entry.board))
    with_expected = entry.problem is not None
    # A solve cut short mixes proofs and estimates: each score says which it is.  A selective search's
    # values come with their depth and confidence, as the field shows them.
    marked = analysis.cut_short and kind != "analyse"
    selective = any(isinstance(scored.score, Estimate) and scored.score.selective for scored in analysis)
    print(f"{'move':>6} {'score':>8}" + (f" {'kind':>8}" if marked else "") + (f" {'depth':>8}" if selective else "")
          + (f" {'expected':>9}" if with_expected else "") + "  principal variation")
    for scored in analysis:
        line = f"{str(scored.move):>6} {str(scored.score):>8}"
        if marked:
            line += f" {_kind_text(scored.score):>8}"
        if selective:
            line += f" {scored.score.depth_label if isinstance(scored.score, Estimate) else '':>8}"
        if with_expected:
            line += f" {_expected_text(kind, entry.problem, scored.move):>9}"
        print(line + "  " + " ".join(str(move) for move in scored.pv))
    print(f"{_what(kind, analysis)}: {plural(len(analysis), 'move')} in {analysis.seconds:.2f} s"
          + nodes_text(analysis.nodes, analysis.seconds))
    if outcome.errors is not None:
        listed, legal = _listed_moves(entry)
        if outcome.errors:
            print("check: WRONG: " + "; ".join(outcome.errors))
        else:
            compared = sum(entry.problem is not None and entry.problem.score_of(scored.move) is not None
                           for scored in analysis)
            what = "the best score" + (f" and the score{'s' * (compared != 1)} of {plural(compared, 'listed move')}"
                                       if compared else "")
            print(f"check: ok: {what} agree with the line (it lists {listed} of {legal} moves)")


def _print_row_header() -> None:
    print(f"{'position':<16} {'empties':>7} {'side':>4} {'move':>4} {'score':>7} {'expected':>8}  "
          f"{'check':<5} {'time':>8} {'nodes':>14}")


def _print_row(outcome: Outcome) -> None:
    entry, analysis = outcome.entry, outcome.analysis
    problem = entry.problem
    expected = ""
    if problem is not None and problem.best_score is not None:
        listed, legal = _listed_moves(entry)
        expected = ("" if listed == legal else ">=") + f"{problem.best_score:+d}"  # a partial line: a floor
    check = "cut" if analysis.cut_short else "-" if outcome.errors is None else "ok" if not outcome.errors else "WRONG"
    nodes = f"{analysis.nodes:,}" if analysis.nodes is not None else "-"
    print(f"{entry.label:<16} {entry.board.empty_count():>7} {entry.board.turn.letter:>4} "
          f"{str(analysis.best_move):>4} {str(analysis.score):>7} {expected:>8}  {check:<5} "
          f"{analysis.seconds:>8.2f} {nodes:>14}")
    if outcome.complete:
        print("    " + ", ".join(str(scored) for scored in analysis))
    for error in outcome.errors or ():
        print(f"    {error}")


def _print_summary(tally: Tally, skipped: int) -> None:
    line = plural(tally.positions, "position")
    if tally.checked:
        line += f", {tally.checked - tally.wrong} of {tally.checked} checked right, {tally.wrong} wrong"
    line += f"; total time {tally.seconds:.2f} s"
    line += nodes_text(tally.nodes, tally.seconds)
    if skipped:
        line += f"; {plural(skipped, 'line')} skipped"
    print(line)


def _json_position(outcome: Outcome) -> dict[str, Any]:
    entry, analysis = outcome.entry, outcome.analysis
    record: dict[str, Any] = {
        "position": entry.label,
        "board": entry.board.board_string(),
        "empties": entry.board.empty_count(),
        "kind": analysis.score.kind,
        "best": str(analysis.best_move),
        "score": analysis.score.to_json()["value"],
        "moves": [{"move": str(move.move), **move.score.to_json(),
                   **({"pv": [str(m) for m in move.pv]} if move.pv else {})} for move in analysis],
        "seconds": round(analysis.seconds, 4),
    }
    if isinstance(analysis.score, Estimate):
        record["depth"] = analysis.score.depth
        if analysis.score.selective:
            record["confidence"] = analysis.score.confidence
    if analysis.cut_short:
        record["cut_short"] = True
    if analysis.nodes is not None:
        record["nodes"] = analysis.nodes
    if outcome.errors is not None:
        record["check"] = "wrong" if outcome.errors else "ok"
        record["errors"] = outcome.errors
    return record


def _json_summary(tally: Tally, skipped: int) -> dict[str, Any]:
    return {"positions": tally.positions, "checked": tally.checked, "wrong": tally.wrong, "skipped": skipped,
            "seconds": round(tally.seconds, 4)}
