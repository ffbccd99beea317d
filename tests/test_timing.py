"""Answers under a limit: a solve cut short answers with what it proved and a midgame search of its time,
each score marked as proof or estimate; the game clock's share of a move; ``play --clock``.

The engine runs over ``brakka._engine`` (told to see 4 processors).  Limits are node counts wherever an
outcome depends on where the limit falls, so that other work on the machine does not move it; the counts
leave a wide margin on each side (the threads make a count vary by a fraction, not by a factor).
"""

from __future__ import annotations

import functools
import io
import os
import re

import pytest

from brakka import Analysis, Board, Engine, Estimate, Exact, Limit, Move, MoveScore, WinDrawLoss
from brakka import _engine as native
from brakka.cli import main
from brakka.formats import parse_obf
from brakka.timing import (CLOCK_SHORTEST, combined_value, merge_cut, midgame_depth, move_budget)
from conftest import ffo_lines

E = Estimate
M = Move.from_name


@pytest.fixture
def engine(engine_dir):
    native._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        with Engine(module=native) as running:
            yield running
    finally:
        native._set_test_processors(0)


def ffo(number: int):
    problem = parse_obf(ffo_lines(number, number)[0])
    return Board(problem.board), problem


def entries(*pairs) -> Analysis:
    return Analysis(tuple(MoveScore(M(name), score) for name, score in pairs), 1.0)


# ---------------------------------------------------------------------- the combined view


@pytest.mark.parametrize("analyses, expected", [
    # A proof keeps its score over any estimate of the move; the best is the best value of the combined view,
    # where an estimate passes an exact score only from a disc above it (scores are even: a better move
    # scores two more).
    ([entries(("A1", E(5.5, 10)), ("B1", E(3.0, 10))), entries(("B1", Exact(4)), ("A1", E(2.0, 6)))],
     [("A1", E(5.5, 10)), ("B1", Exact(4))]),
    ([entries(("A1", E(5.0, 10)), ("B1", E(3.0, 10))), entries(("B1", Exact(4)), ("A1", E(2.0, 6)))],
     [("B1", Exact(4)), ("A1", E(5.0, 10))]),
    # An exact score above every estimate comes first; among equal values a proof before an estimate.
    ([entries(("A1", E(2.0, 10)), ("B1", E(1.0, 10))), entries(("B1", Exact(2)))],
     [("B1", Exact(2)), ("A1", E(2.0, 10))]),
    # The deepest estimate of a move wins, the earlier analysis's at equal depths; a move only the solve
    # listed keeps its presearch's estimate.
    ([entries(("A1", E(1.0, 8)), ("B1", E(0.5, 10))), entries(("A1", E(6.0, 10)), ("B1", E(9.0, 10)),
                                                               ("C1", E(-3.0, 6)))],
     [("A1", E(6.0, 10)), ("B1", E(0.5, 10)), ("C1", E(-3.0, 6))]),
    # A verdict is worth the move's estimate within what it proves: a loss below a small estimated loss, a
    # win above a small estimated gain.
    ([entries(("A1", E(-1.0, 10)), ("B1", E(-0.5, 10)), ("C1", E(1.0, 10))),
      entries(("B1", WinDrawLoss(-1)), ("C1", WinDrawLoss(1)))],
     [("C1", WinDrawLoss(1)), ("A1", E(-1.0, 10)), ("B1", WinDrawLoss(-1))]),
    # The midgame search answered nothing: the solve alone.
    ([None, entries(("A1", Exact(-2)), ("B1", E(-0.5, 8)))], [("B1", E(-0.5, 8)), ("A1", Exact(-2))]),
])
def test_a_cut_solve_combines_its_proofs_with_the_deepest_estimates(analyses, expected):
    merged = merge_cut(analyses, 2.5, 1000)
    assert [(str(entry.move), entry.score) for entry in merged] == expected
    assert merged.cut_short and not merged.complete and (merged.seconds, merged.nodes) == (2.5, 1000)


@pytest.mark.parametrize("score, estimate, value", [
    (Exact(-4), E(3.0, 10), -4.0), (E(1.5, 8), None, 1.5),
    (WinDrawLoss(0), E(5.0, 10), 0.0), (WinDrawLoss(1), E(0.5, 10), 2.0), (WinDrawLoss(1), E(70.0, 10), 64.0),
    (WinDrawLoss(1), None, 2.0), (WinDrawLoss(-1), E(3.0, 10), -2.0), (WinDrawLoss(-1), E(-9.0, 4), -9.0),
])
def test_the_value_of_a_proof_in_the_combined_view(score, estimate, value):
    assert combined_value(score, estimate) == value


@pytest.mark.parametrize("empties, depth", [(32, 12), (26, 12), (22, 12), (20, 10), (16, 6), (12, 2), (4, 2)])
def test_the_midgame_search_of_a_solve_stops_short_of_the_end(empties, depth):
    assert midgame_depth(empties) == depth


# ---------------------------------------------------------------------- the clock


@pytest.mark.parametrize("remaining, empties, seconds", [
    (300.0, 50, (300 * 0.9 - 1) / 19),   # the moves before the last twelve empty squares, one in two ours
    (300.0, 51, (300 * 0.9 - 1) / 20),
    (60.0, 20, (60 * 0.9 - 1) / 4),
    (60.0, 14, (60 * 0.9 - 1) / 3),      # never fewer than three moves
    (60.0, 4, (60 * 0.9 - 1) / 3),
    (1.5, 30, CLOCK_SHORTEST),           # the kept second leaves nothing: the shortest search
    (0.02, 30, 0.02),                    # never more than what is left
    (0.0, 30, 0.0), (-3.0, 30, 0.0),     # nothing left: nothing to give
])
def test_the_clock_shares_the_time_left_among_the_moves_left(remaining, empties, seconds):
    assert move_budget(remaining, empties) == pytest.approx(seconds)
    assert move_budget(remaining, empties) <= max(remaining, 0.0)


# ---------------------------------------------------------------------- over the engine


def test_a_limit_during_a_complete_solve_keeps_the_moves_it_proved(engine):
    # FFO #40, 20 empty squares: a complete solve counts tens of millions of nodes, its presearch (depth
    # 6) some thousands and each move's solve a few million, so twelve million leave some moves solved.
    board, problem = ffo(40)
    records, nodes, _, cut, depth = native.analyse(board.to_bytes(), int(board.turn), 0, 0, True, 0, 12_000_000)
    assert cut and depth == 6 and nodes >= 12_000_000
    exact = [r for r in records if r[2] == 0]
    estimates = [r for r in records if r[2] == 4]
    assert exact and estimates and len(exact) + len(estimates) == len(records) == len(board.legal_moves)
    assert all(problem.score_of(Move.from_cell(r[0])) == r[1] and r[3] == 20 for r in exact)
    assert all(r[3] == 6 for r in estimates)
    assert records[:len(exact)] == exact  # the proofs first: the deepest values

    solved = engine.solve(board, complete=True, limit=Limit(nodes=12_000_000))
    assert solved.cut_short and not solved.complete
    kinds = {type(entry.score) for entry in solved}
    assert kinds == {Exact, Estimate} and {entry.move for entry in solved} == set(board.legal_moves)
    for entry in solved:
        if isinstance(entry.score, Exact):
            assert entry.score.discs == problem.score_of(entry.move)
        else:
            assert entry.score.depth >= 6
    values = [entry.score.value for entry in solved]
    assert values == sorted(values, reverse=True)
    # Without the midgame search first: the solve's own proofs and presearch, as the records above.
    alone = engine.solve(board, complete=True, limit=Limit(nodes=12_000_000), search_first=False)
    assert alone.cut_short and any(isinstance(entry.score, Exact) for entry in alone)
    assert {entry.score.depth for entry in alone if isinstance(entry.score, Estimate)} == {6}


@pytest.mark.parametrize("number", [50, 51, 56, 58])
def test_a_cut_solve_plays_no_worse_than_an_analysis_of_the_same_limit(engine, number):
    # Hard positions (26 to 30 empty squares, minutes to solve) whose best move searches of depth 8 to 12
    # agree on; four million nodes reach depth 10 in the solve's share.
    board, problem = ffo(number)
    limit = Limit(nodes=4_000_000)
    solved = engine.solve(board, limit=limit)
    analysed = engine.analyse(board, limit=limit)
    assert solved.cut_short and solved.nodes >= 4_000_000
    assert problem.score_of(solved.best_move) >= problem.score_of(analysed.best_move)
    assert problem.score_of(solved.best_move) == problem.best_score
    assert isinstance(solved.score, Estimate) and solved.score.depth >= 8


def test_a_cut_win_draw_loss_solve_keeps_its_verdicts(engine):
    # FFO #45, 24 empty squares: a verdict a limit leaves is right, the other moves are estimates.
    board, problem = ffo(45)
    verdicts = engine.wld(board, limit=Limit(nodes=3_000_000))
    assert verdicts.cut_short
    for entry in verdicts:
        if isinstance(entry.score, WinDrawLoss):
            listed = problem.score_of(entry.move)
            assert listed is not None and entry.score.outcome == (listed > 0) - (listed < 0)
        else:
            assert isinstance(entry.score, Estimate)


def test_a_solve_the_limit_does_not_stop_answers_alone(engine):
    board, problem = ffo(20)  # 6 empty squares: solved whatever the midgame search took
    solved = engine.solve(board, limit=Limit(nodes=10_000_000))
    assert not solved.cut_short and solved.score == Exact(problem.best_score)


def test_a_review_within_a_limit_estimates_the_loss_of_a_cut_solve(engine):
    # FFO #40 after its best move and a reply: the first position's complete solve counts tens of millions
    # of nodes, so three million cut it short; the second (19 empty squares) as well.
    board, _ = ffo(40)
    game = board.copy()
    game.push("A2")
    game.push(game.legal_moves[0])
    review = engine.review(game, exact_from=20, depth=4, limit=Limit(nodes=3_000_000))
    first = review.moves[0]
    assert len(review.moves) == 2 and first.move == M("A2") and not first.exact and first.loss >= 0
    assert first.to_json()["kind"] == "estimate"


# ---------------------------------------------------------------------- the command line


def run(capsys, *argv):
    native._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        code = main(list(argv), engines=functools.partial(Engine, module=native))
    finally:
        native._set_test_processors(0)
    out, err = capsys.readouterr()
    return code, out, err


def test_the_command_line_marks_what_a_cut_solve_proved(engine_dir, capsys):
    # FFO #50, 26 empty squares: minutes of solving, so half a second cuts it short.
    line = ffo_lines(50, 50)[0]
    code, out, _ = run(capsys, "solve", "--time", "0.5", line)
    assert code == 0
    assert "  move    score     kind  expected  principal variation" in out
    assert "solve cut short by the limit, " in out and " proven, the others estimated by a search" in out
    assert " depth " in out
    code, out, _ = run(capsys, "solve", "--time", "0.5", "--json", line)
    assert code == 0 and '"cut_short": true' in out and '"kind": "estimate", "value": ' in out


def test_play_on_a_clock(engine_dir, capsys, monkeypatch):
    # The engine against itself from FFO #40, 20 empty squares: searches, then verdicts and exact solves, each move
    # within its share of a few seconds.
    monkeypatch.setattr("sys.stdin", io.StringIO(""))
    code, out, _ = run(capsys, "play", "--colour", "none", "--depth", "4", "--exact", "14", "--clock", "0.1",
                       ffo_lines(40, 40)[0])
    assert code == 0 and "Game over: " in out
    assert "Thinking (search to depth 4; " in out and " s on the clock)..." in out
    assert " empty squares for win/draw/loss, then exactly; " in out
    assert re.search(r"Thinking \(solving 1[0-4] empty squares exactly; \d+\.\d s on the clock\)", out)
    with pytest.raises(SystemExit) as refused:
        main(["play", "--clock", "0"])
    assert refused.value.code == 2
