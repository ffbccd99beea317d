"""The selective midgame search of the front end: sane values, nothing of it left in the tables
for a full-width analysis, its arguments, and how the command line, the review and NBoard show it."""

from __future__ import annotations

import json
import re

import pytest

import brakka
from brakka import Board, Estimate, Limit
from brakka import _engine as native
from brakka.cli import main
from brakka.nboard.policy import search_plan
from brakka.nboard.protocol import search_line

pytestmark = pytest.mark.usefixtures("close_test_engines")

# Midgame positions of WTHOR games (tests/data), one clear best move each and one close race.
POSITIONS = [
    "f5d6c3d3c4f4f6f3e6e7",
    "f5f6e6f4f3d6c6d3g6e7g5d7c7h5c3h6e3b6c5d8c8b8a6b5g4d2",
    "f5f6e6f4f3c5g6e3d3g5b6c4c3d6h6g4h3d2e2h5h4c2e1d1c1b3e7c6g3d7c8f1f2b1b4a5c7b5a6",
]


@pytest.mark.parametrize("moves", POSITIONS)
def test_a_selective_search_values_the_best_move_as_full_width_does(engine, moves):
    board = Board(moves)
    full = engine.analyse(board, 10)
    for confidence in (73, 95):
        selective = engine.analyse(board, 10, selective=confidence)
        assert {m.move for m in selective} == set(board.legal_moves)
        assert selective.score.depth_label == f"10@{confidence}%"
        # The cuts guess: the selective best move is within a couple of discs of the full-width best,
        # and so is its value (at 73%, a guess in four goes wrong).
        assert abs(float(full.score) - float(selective.score)) < 3.0, (full, selective)
        assert float(full.score_of(selective.best_move)) > float(full.score) - 2.0, (full, selective)


def test_full_width_analyses_after_a_selective_one_find_what_fresh_tables_give(engine):
    # Each analysis starts from tables that hold nothing of the one before: a full-width value
    # after a selective analysis of the same position is the value a fresh engine computes.
    board = Board(POSITIONS[1])
    before = [engine.value(board, depth) for depth in (6, 8)]
    selective = engine.analyse(board, 14, selective=73)
    assert selective.score.confidence == 73
    assert [engine.value(board, depth) for depth in (6, 8)] == before
    engine.close()
    with brakka.Engine() as fresh:
        assert [fresh.value(board, depth) for depth in (6, 8)] == before


def test_selective_depths_reach_the_end_of_the_game(engine):
    board = Board(POSITIONS[2] + "f8a4a3a2d8e8b8b2g1")  # 12 empty squares
    analysis = engine.analyse(board, 60, selective=True, complete=False)
    assert analysis.score.depth == board.empty_count()
    assert analysis.score.confidence == brakka.limits.DEFAULT_CONFIDENCE
    # Early iterations are full width: their values carry no confidence.
    seen = []
    engine.analyse(board, 8, selective=95, progress=seen.append)
    labels = [a.best.score.depth_label for a in seen]
    assert labels[0] == "2" and labels[-1] == "8@95%", labels


def test_a_limit_cuts_a_selective_search_short_with_its_last_iteration(engine):
    analysis = engine.analyse(Board(), 60, selective=True, limit=Limit(nodes=3_000_000))
    assert analysis.cut_short and analysis.score.selective
    assert 4 < analysis.score.depth < 60


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.analyse(Board(), 17), ValueError, "outside 2..16 (a selective search goes to 60)"),
    (lambda e: e.analyse(Board(), 61, selective=True), ValueError, "outside 2..60"),
    (lambda e: e.analyse(Board(), 10, selective=100), ValueError, "50..99.9 percent"),
    (lambda e: e.analyse(Board(), 10, selective=40), ValueError, "50..99.9 percent"),
    (lambda e: e.analyse(Board(), 10, selective="high"), ValueError, "not 'high'"),
    (lambda e: e.review(Board("f5d6"), depth=20), ValueError, "outside 2..16"),
    (lambda e: native.analyse(Board().to_bytes(), 2, 2, 10, True, 0.0, 0, None, 99.95), ValueError,
     "50 to 99.9 percent"),
    (lambda e: native.analyse(Board().to_bytes(), 2, 2, 10, True, 0.0, 0, None, True), TypeError, "not a bool"),
    (lambda e: native.analyse(Board().to_bytes(), 2, 2, 61, True, 0.0, 0, None, 95.0), native.BrakkaError,
     "Invalid search depth 61 <2 or >60"),
    (lambda e: native.analyse(Board().to_bytes(), 2, 2, 17, True, 0.0, 0, None, 0), native.BrakkaError,
     "Invalid search depth 17 <2 or >16"),
])
def test_argument_errors(engine, call, error, message):
    with pytest.raises(error) as raised:
        call(engine)
    assert message in str(raised.value) + str(getattr(raised.value, "ERREUR", ""))


def test_the_private_module_reports_each_records_confidence(engine):
    records, *_ = native.analyse(Board().to_bytes(), 2, 2, 8, True, 0.0, 0, None, 87.0)
    assert {(r[3], r[5]) for r in records} == {(8, 87.0)}
    records, *_ = native.analyse(Board().to_bytes(), 2, 2, 8, True, 0.0, 0, None)
    assert {(r[3], r[5]) for r in records} == {(8, 100.0)}


def test_estimates_show_their_confidence():
    assert Estimate(1.5, 24, 95.0).depth_label == "24@95%"
    assert Estimate(1.5, 12).depth_label == "12" and not Estimate(1.5, 12).selective
    assert -Estimate(1.5, 24, 73.0) == Estimate(-1.5, 24, 73.0)
    assert Estimate(1.5, 24, 95.0).to_json() == {"kind": "estimate", "value": 1.5, "depth": 24, "confidence": 95.0}
    assert "confidence" not in Estimate(1.5, 12).to_json()


def run(capsys, *argv: str) -> tuple[int, str, str]:
    code = main(list(argv), engines=lambda **options: _start(**options))
    out, err = capsys.readouterr()
    return code, out, err


def _start(**options):
    from conftest import start_test_engine
    return start_test_engine(**options)


def test_the_command_line_analyses_selectively(capsys, no_engine):
    code, out, _ = run(capsys, "analyse", POSITIONS[0], "--selective", "--depth", "14")
    assert code == 0
    assert re.search(r"search to depth 14@95%", out), out
    assert re.search(r"^\s+[A-H][1-8]\s+[-+]\d+\.\d\d\s+14@95%\s", out, re.M), out
    code, out, _ = run(capsys, "analyse", POSITIONS[0], "--selective", "80", "--depth", "8", "--json")
    line = json.loads(out.splitlines()[0])
    assert (line["depth"], line["confidence"]) == (8, 80.0)
    assert all(move["confidence"] == 80.0 for move in line["moves"])
    code, out, err = run(capsys, "analyse", "start", "--depth", "20")
    assert (code, out) == (2, "") and "depth 20 needs --selective" in err
    with pytest.raises(SystemExit):
        main(["analyse", "start", "--selective", "100"])
    assert "confidence 100 is outside 50..99.9%" in capsys.readouterr().err


def test_a_selective_review(capsys, no_engine):
    code, out, err = run(capsys, "review", "f5d6c3d3c4f4f6", "--selective", "80", "--depth", "8", "--exact", "0",
                         "--no-progress")
    assert code == 0, err
    assert re.search(r"^\s+7\s+Black\s+F6\s.*d8@80%", out, re.M), out


@pytest.mark.parametrize("depth, method, plies, selective", [
    (16, "analyse", 16, False),
    (17, "analyse", 17, True),
    (60, "analyse", 60, True),   # 50 empty squares: more than any solve takes
])
def test_nboard_depths_above_16_search_selectively(depth, method, plies, selective):
    plan = search_plan(Board("f5d6c3d3c4f4f6f3e6e7"), depth)
    assert (plan.method, plan.depth, plan.selective) == (method, plies, selective)
    if selective:
        assert plan.status == f"{plies} plies: selective search"


def test_nboard_search_lines_carry_the_confidence():
    board = Board("f5d6c3")
    entry = brakka.MoveScore(brakka.Move.from_name("C4"), Estimate(1.25, 22, 95.0), ())
    assert search_line(board, entry).endswith(" 1.25 0 22@95%")
