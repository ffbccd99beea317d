"""brakka.Engine over the package's engine module: results on FFO
endgame positions, passes, refusals, and the one-engine lifecycle.

``brakka._engine`` is told to see 4 processors on smaller machines, so
these tests run wherever the processor has AVX2.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

from brakka import (PASS, Board, Engine, EngineError, Estimate, Exact, Move, WinDrawLoss)
from brakka.formats import parse_obf
from brakka import _engine as native
from conftest import ffo_lines, has_avx2, start_test_engine

LIBRARY_FIXTURE = pathlib.Path(__file__).resolve().parent / "data" / "library_fixture.bib"
BLACK_MUST_PASS = ("f5d6c6f6e6f4c3c4c5e7f3d3f7g5f8e3d2c1e1b4h6h4a4c2e2b5g6d8h5h7g4a3a2f1d1b3e8g8d7b6a5"
                   "c8c7b2b1a1g7h8")


pytestmark = pytest.mark.usefixtures("close_test_engines")
start_engine = start_test_engine


def ffo(first: int, last: int):
    return [parse_obf(line) for line in ffo_lines(first, last)]


def sign(value: float) -> int:
    return (value > 0) - (value < 0)


# ---------------------------------------------------------------------- results


def test_split_points_under_selective_passes_keep_a_score_exact(no_engine):
    # From 22 empty squares the root's tasks share each child's search at split points, where
    # helpers take the selective passes' guesses on their own threads: the nodes above a split
    # must not store what the guesses gave as proved, or the exact pass answers with it.
    problem = ffo(48, 48)[0]  # 25 empty squares
    with start_engine(threads=8) as engine:
        best = engine.solve(problem.board)
    assert best.score == Exact(problem.best_score) and best.best_move in problem.best_moves


def test_exact_and_wld_on_ffo_positions(engine):
    # FFO #1-#19 and #21-#23: 14 to 18 empty squares.
    for number, problem in enumerate(ffo(1, 23), 1):
        if number == 20:
            continue
        board = problem.board
        best = engine.solve(board)
        assert isinstance(best.score, Exact) and best.score.discs == problem.best_score, number
        assert best.best_move in problem.best_moves, number
        wld = engine.wld(board)
        assert wld.score == WinDrawLoss(sign(problem.best_score)), number
        assert sign(problem.score_of(wld.best_move)) == wld.score.outcome, number
        if number <= 8:
            every = engine.solve(board, complete=True)
            assert {entry.move: entry.score.value for entry in every} == dict(problem.scores), number
            values = [entry.score.value for entry in every]
            assert values == sorted(values, reverse=True) and every.complete


def test_midgame_answers(engine):
    for board in (Board(), Board("f5d6c3d3c4f4f6f3e6e7"), Board(ffo(24, 24)[0].board)):
        legal = board.legal_moves
        analysis = engine.analyse(board, 6, complete=True)
        assert sorted(entry.move for entry in analysis) == sorted(legal)
        assert all(isinstance(entry.score, Estimate) and entry.score.depth == 6 for entry in analysis)
        values = [entry.score.value for entry in analysis]
        assert values == sorted(values, reverse=True) and -64 <= values[0] <= 64
        assert engine.analyse(board, 4).best_move in legal
        static, searched = engine.value(board), engine.value(board, 4)
        assert (static.depth, searched.depth) == (0, 4) and -64 <= static.discs <= 64
        assert sorted(engine.rank_moves(board)) == sorted(legal)


# Black has 34 legal moves here, one on every empty square.  Found by a hill climb over
# random boards that kept each change of one square that did not lower Black's mobility:
# White's short lines scattered among empty squares.  More than 32 legal moves need more
# than 32 empty squares, so only the midgame search meets such a position: the solvers
# take at most 32.
WIDE = "-X-----X-OOXOO---OX-XXO------OO--OXOX-O--OXXXX---OO-OXO-------X- X"


def test_every_legal_move_of_a_position_with_more_than_32_is_scored(engine):
    import quorvamod

    board = Board(WIDE)
    legal = board.legal_moves
    assert len(legal) == board.empty_count() == 34
    assert sorted(quorvamod.LISTE_JOUABLES(bytearray(board.to_bytes()), int(board.turn))) == sorted(
        move.cell for move in legal)
    seen = []
    analysis = engine.analyse(board, 6, complete=True, progress=seen.append)
    assert analysis.complete and sorted(entry.move for entry in analysis) == sorted(legal)
    assert seen and all(len(iteration.moves) == 34 for iteration in seen)
    # The review scores the played move whichever it is: here the last in square order.
    game = board.copy()
    game.push(max(legal, key=lambda move: move.cell))
    reviewed, = engine.review(game, depth=4).moves
    assert reviewed.move == max(legal, key=lambda move: move.cell)
    assert reviewed.loss >= 0


def test_a_side_that_must_pass(engine):
    board = Board(BLACK_MUST_PASS)
    after = board.copy(stack=False)
    after.push(PASS)
    for method, args in (("solve", ()), ("wld", ()), ("analyse", (6,))):
        analysis = getattr(engine, method)(board, *args)
        reply = getattr(engine, method)(after, *args)
        assert [entry.move for entry in analysis] == [PASS], method
        assert analysis.score == -reply.score, method
    assert engine.solve(board).score == Exact(-46)
    assert engine.rank_moves(board) == [PASS]
    for depth in (None, 4):
        assert engine.value(board, depth) == -engine.value(after, depth)
    seen = []
    engine.analyse(board, 6, progress=seen.append)
    assert seen and all([e.move for e in a] == [PASS] and a.best.pv[0] == PASS for a in seen)
    assert board == Board(BLACK_MUST_PASS)  # the caller's board is left alone


def test_one_empty_square_is_played_out(engine):
    # The first WTHOR game fills the board; one move before its end, one square is empty.
    game = Board("f5d6c3f3f4d3c4g6f6e6c5c6d7d8e7g5e3d2g4h3f7b5h5g3b4b6c8b8c7e8f8g8h4h6e2d1c1a3a6a5e1f2"
                 "g7c2a4h8a2b7f1b3b1b2h7a7a8a1g1g2h2h1")
    assert game.is_game_over() and game.final_score() == 4
    last = game.pop()
    mover = 1 if game.turn == 2 else -1
    solved = engine.solve(game)
    assert solved.moves[0].move == last and solved.score == Exact(4 * mover)
    assert engine.wld(game).score == WinDrawLoss(mover)
    assert engine.analyse(game, 2).score.value == 4 * mover


REFUSED = [
    ("solve", (Board("f5d6c3"),), "at most 32 empty squares; this position has 57"),
    ("wld", (Board("f5d6c3"),), "at most 32 empty squares"),
    ("analyse", (Board(), 1), "search depth 1 is outside 2..16"),
    ("value", (Board(), 17), "search depth 17 is outside 2..16"),
    ("solve", (Board(BLACK_MUST_PASS + "a6b7f2g3h3h2h1g1g2a8a7b8"),), "the game is over"),
    ("value", (Board(BLACK_MUST_PASS + "a6b7f2g3h3h2h1g1g2a8a7b8"),), "the game is over"),
    ("analyse", ("f5d6z9",), "not a square name"),
]


@pytest.mark.parametrize("method, args, message", REFUSED)
def test_refused_requests(engine, method, args, message):
    with pytest.raises(ValueError, match=message):
        getattr(engine, method)(*args)


FOURTEEN = "f5d6c3f4f6c4c7b8d3f7c5b2e3d2c6b5b4b7c2a3a1f3f2g1a4c1g7a5f1a2h1h7e2g3b1d1h3h2g4g2e6g5a6d7e8c8"
CALLS = [("solve", (FOURTEEN,)), ("wld", (FOURTEEN,)), ("analyse", ("f5d6c3", 4)), ("value", ("f5d6c3",)),
         ("rank_moves", ("f5d6c3",))]


@pytest.mark.parametrize("method, args", CALLS, ids=[name for name, _ in CALLS])
def test_engine_calls_take_positions_as_text_and_refuse_other_types(engine, method, args):
    def answer(*call_args):
        result = getattr(engine, method)(*call_args)
        return getattr(result, "moves", result)

    assert answer(*args) == answer(Board(args[0]), *args[1:])
    with pytest.raises(TypeError, match="expected a Board or a position as text, not int"):
        getattr(engine, method)(123, *args[1:])


def test_a_closed_engine_refuses_every_call(no_engine):
    engine = start_engine()
    engine.close()
    for method, args in CALLS:
        with pytest.raises(EngineError, match="closed"):
            getattr(engine, method)(*args)
    with pytest.raises(EngineError, match="closed"):
        engine.solve(Board("f5d6c3"))  # refused as closed before the position is looked at
    with pytest.raises(TypeError):
        Engine(native)  # the engine module is a keyword, not the first argument


# ---------------------------------------------------------------------- lifecycle


def test_one_engine_per_process(no_engine):
    first = start_engine()
    with pytest.raises(EngineError, match="already running"):
        start_engine()
    first.close()
    first.close()
    with pytest.raises(EngineError, match="closed"):
        first.value(Board())
    with start_engine() as second:
        assert second.version == "9.3d" and not second.closed
    assert second.closed


def test_a_dropped_engine_does_not_block_the_next(no_engine):
    start_engine()  # dropped at once: collected and closed
    cycle = start_engine()
    cycle.itself = cycle  # only a reference cycle holds it
    del cycle
    with start_engine() as engine:
        assert engine.value(Board()).depth == 0
    assert native._test_state()[0] == "uninitialised"


SMALL_ENDGAMES = [  # (board, empty squares): every square's leaf is reached, no pass on the way
    ("XOOOO-OXXOOOOOXXXOXXOXOXXOXOXOXXXOXXOOOXXOXOOO-OXOOXXXOOXOOOOOOO X", 2),
    ("XXXXXX--OXXXXXXXXOXXXOXXXXOXXXXXXXOOXOXXXOXOXXOXXXXXXOOXX-XXXXXX O", 3),
    ("XOOOO-OXOOOOOOXXOOXXOXOXOOXOXOXXOOXXOOOX-OXOOO-OOXXXXXOOX-XOOOOO X", 4),
    ("OXXX-XOOXXXXXXOO-XXXOOOOOXXOOXOOOXOXXXXOOXOOXOXOXXOOOXXO--OOX-XO O", 5),
]


def test_chosen_threads_and_table_sizes_change_no_exact_result(no_engine):
    boards = [problem.board for problem in ffo(1, 3)] + [Board(text) for text, _ in SMALL_ENDGAMES]
    with start_engine() as engine:
        reference = [{m.move: m.score for m in engine.solve(board, complete=True)} for board in boards]
        midgame = engine.analyse(Board("f5d6c3d3c4f4f6f3e6e7"), 6)
    for sizes, threads in (({"threads": 1}, 1), ({"threads": 2}, 2), ({"table_mb": 6}, None),
                           ({"threads": 3, "table_mb": 100}, 3)):
        with start_engine(**sizes) as engine:
            assert threads is None or native._test_state()[1] == threads
            for board, expected in zip(boards, reference):
                assert {m.move: m.score for m in engine.solve(board, complete=True)} == expected, (sizes, board)
            assert sorted(m.move for m in engine.analyse(Board("f5d6c3d3c4f4f6f3e6e7"), 6)) == sorted(
                m.move for m in midgame)


def test_one_thread_repeats_every_analysis_exactly(no_engine):
    """On one thread a single task writes the tables, so nothing depends on the threads' timing: the
    same analysis gives the same records and node count, whatever ran before it."""
    opening, endgame = Board("f5d6c3d3c4f4f6f3e6e7"), ffo(40, 40)[0].board  # 20 empty squares: presearch, passes
    analyses = (lambda e: e.analyse(opening, 10, selective=90), lambda e: e.analyse(opening, 8),
                lambda e: e.solve(endgame, complete=True))

    def run(engine: Engine) -> list[tuple[object, ...]]:
        return [(tuple((m.move, m.score, m.pv) for m in a.moves), a.nodes) for a in (f(engine) for f in analyses)]

    with start_engine(threads=1) as engine:
        first = run(engine)
        engine.analyse(Board("f5f6e6f4"), 10)  # other entries in the tables
        assert run(engine) == first
    with start_engine(threads=1) as engine:
        assert run(engine) == first


@pytest.mark.parametrize("sizes, error, message", [
    ({"threads": 0}, ValueError, r"threads must be 1\.\.8 \(got 0\)"),
    ({"threads": 9}, ValueError, r"threads must be 1\.\.8 \(got 9\)"),
    ({"table_mb": 5}, ValueError, r"table_mb must be 6\.\.12288 MiB \(got 5\)"),
    ({"table_mb": 12289}, ValueError, r"table_mb must be 6\.\.12288 MiB"),
    ({"threads": 2.0}, TypeError, "threads must be a whole number or None"),
    ({"table_mb": True}, TypeError, "table_mb must be a whole number or None"),
    ({"module": "brakkamod", "threads": 2}, EngineError, "the public one has fixed sizes"),
])
def test_sizes_out_of_range_are_refused_before_the_start(no_engine, sizes, error, message):
    with pytest.raises(error, match=message):
        start_engine(**sizes)
    assert native._test_state()[0] == "uninitialised"


def test_nodes_count_every_position_entered(engine):
    board = Board("f5d6c3d3c4f4f6f3e6e7")
    counts = [engine.analyse(board, depth).nodes for depth in (4, 5, 6)]
    assert counts[0] < counts[1] < counts[2], counts
    # Depth 4 enters the root's children and, below them, the frontier's children: more
    # positions than the root has moves squared.
    assert counts[0] > len(board.legal_moves) ** 2
    for text, empties in SMALL_ENDGAMES:
        position = Board(text)
        # Each move's subtree holds at least one position a level down to one empty square.
        assert engine.solve(position, complete=True).nodes >= len(position.legal_moves) * (empties - 1), text


def test_files_come_from_the_data_folder(no_engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with start_engine(library=LIBRARY_FIXTURE) as engine:
        assert engine.solve(ffo(1, 1)[0].board).best_move == Move.from_name("G8")
    assert pathlib.Path.cwd() == tmp_path and list(tmp_path.iterdir()) == []
    with pytest.raises(EngineError, match="not found"):
        start_engine(library=tmp_path / "missing.bib")
    with pytest.raises(EngineError, match="brakkamod.dat not found"):
        start_engine(data=tmp_path)


# brakka.Engine over the public module, which reads its files from the working directory that
# the Engine lends it, against the same Engine over the package's module, which is given paths.
OVER_THE_PUBLIC_MODULE = """
import json, os, sys
from brakka import Board, Engine, EngineError, Limit

board, library = Board(sys.argv[1]), sys.argv[2]
answers = {}
for module in ("brakkamod", "brakka._engine"):
    with Engine(module=module, library=library) as engine:
        answers[module] = [str(entry) for entry in engine.solve(board, complete=True)]
        try:
            engine.analyse(board, 4, limit=Limit(nodes=1000))
        except EngineError as error:
            answers[module + " limit"] = str(error)
print(json.dumps({"answers": answers, "cwd": os.getcwd(), "files": os.listdir(".")}))
"""


def test_an_engine_over_the_public_module(tmp_path, processor_env):
    # Twelve empty squares, Black to pass: the pass is answered the same way over both modules.
    run = subprocess.run([sys.executable, "-c", OVER_THE_PUBLIC_MODULE, BLACK_MUST_PASS, str(LIBRARY_FIXTURE)],
                         cwd=tmp_path, env=processor_env(4), capture_output=True, text=True)
    if not has_avx2():
        assert "AVX2" in run.stderr
        return
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    answers = out["answers"]
    assert answers["brakkamod"] == answers["brakka._engine"] and answers["brakkamod"][0].startswith("PA")
    assert "need the package's engine module" in answers["brakkamod limit"]
    assert "brakka._engine limit" not in answers
    assert out["cwd"] == str(tmp_path) and out["files"] == []


def test_the_library_is_loaded_when_asked_for_and_missing_is_an_error(no_engine, tmp_path, monkeypatch, network_path):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "training"))
    import library_file

    monkeypatch.chdir(tmp_path)
    (tmp_path / "brakkamod.dat").symlink_to(network_path)
    with pytest.raises(EngineError, match="BRAKKA.bib not found"):
        start_engine(data=tmp_path, library=True)
    # The module: a ready engine started without the library loads it on a second
    # BRAKKA_INIT(True).  The library says that after f5 d6 Black loses by 60.
    after = Board("f5d6").to_bytes()
    black, white = ([sum(1 << s for s in range(64) if after[11 + 10 * (s // 8) + s % 8] == c) for c in (2, 1)])
    (tmp_path / "BRAKKA.bib").write_bytes(
        library_file.encode_library([library_file.Entry(black, white, -60, library_file.EXACT, 0.5, 0.0)]))
    board = Board("f5")
    native._set_test_processors(max(4, os.cpu_count() or 1))
    assert native.BRAKKA_INIT(False) == "9.3d"
    try:
        without = native.BRAKKA_EVALUER(board.to_bytes(), int(board.turn), 4, True)
        assert native.BRAKKA_INIT(True) == "9.3d"
        with_library = native.BRAKKA_EVALUER(board.to_bytes(), int(board.turn), 4, True)
        d6 = Move.from_name("D6").cell
        assert without[0] != (d6, 60.0) == with_library[0]
    finally:
        native.BRAKKA_TERMINER()


@pytest.mark.parametrize("depth, reached", [(3, 4), (7, 7), (9, 9)])
def test_analysis_labels_every_value_with_the_depth_that_produced_it(engine, depth, reached):
    board = Board("f5d6c3d3c4f4f6f3e6e7")
    full = engine.analyse(board, depth)
    assert {entry.move for entry in full} == set(board.legal_moves) and full.complete
    assert {entry.score.depth for entry in full} == {reached}
    assert [e.score.discs for e in full] == sorted((e.score.discs for e in full), reverse=True)
    quick = engine.analyse(board, depth, complete=False)
    assert {entry.score.depth for entry in quick} == {reached}
    assert [e.score.discs for e in quick] == sorted((e.score.discs for e in quick), reverse=True)
