"""The analyses through the engine module: what BRAKKA_RESOUDRE, BRAKKA_WLD,
BRAKKA_EVALUER and BRAKKA_ALPHABETA answer, checked against the positions'
own children (solved by the engine itself) and against quorvamod's rules.

Run through ``brakka._engine`` told to see 8 logical processors whatever the machine has.
"""

from __future__ import annotations

import random

import pytest

from brakka import _engine as b
import quorvamod as q


@pytest.fixture(autouse=True)
def engine(network_dir):
    b.BRAKKA_TERMINER()
    b._set_test_processors(8)
    assert b.BRAKKA_INIT() == "9.3d"
    yield
    b.BRAKKA_TERMINER()
    b._set_test_processors(0)


def empties(board) -> int:
    return sum(1 for row in range(1, 9) for col in range(1, 9) if board[10 * row + col] == 0)


def game_position(start, rng: random.Random, target_empties: int):
    """A position of a random game with `target_empties` empty squares whose side to move can move."""
    while True:
        board, side = bytearray(start), 2
        while empties(board) > target_empties:
            moves = q.LISTE_JOUABLES(board, side)
            if not moves:
                side ^= 3
                if not q.LISTE_JOUABLES(board, side):
                    break
                continue
            q.JOUER_COUP(board, rng.choice(moves), side)
            side ^= 3
        if empties(board) == target_empties and q.LISTE_JOUABLES(board, side):
            return bytes(board), side


def exact_value(board: bytes, side: int) -> int:
    """The exact score of a position for `side`, passes and finished games included."""
    if q.LISTE_JOUABLES(board, side):
        if empties(board) == 1:
            (move, score), = b.BRAKKA_EVALUER(board, side, 2, False)
            return int(score)
        return b.BRAKKA_RESOUDRE(board, side, False)[0][1]
    if q.LISTE_JOUABLES(board, side ^ 3):
        return -exact_value(board, side ^ 3)
    own, other = q.NOMBRE_PIONS(board, side), q.NOMBRE_PIONS(board, side ^ 3)
    return 0 if own == other else (64 - 2 * other if own > other else 2 * own - 64)


def child(board: bytes, move: int, side: int) -> bytes:
    after = bytearray(board)
    assert q.JOUER_COUP(after, move, side) == 1
    return bytes(after)


@pytest.mark.parametrize("seed, target", [(1, 14), (2, 15), (3, 16), (4, 17), (5, 18)])
def test_complete_solve_scores_every_move_as_its_child(start_board, seed, target):
    board, side = game_position(start_board, random.Random(seed), target)
    solved = b.BRAKKA_RESOUDRE(board, side, True)
    assert sorted(m for m, _ in solved) == q.LISTE_JOUABLES(board, side)
    for move, score in solved:
        assert score == -exact_value(child(board, move, side), side ^ 3), (seed, move)
    assert [s for _, s in solved] == sorted((s for _, s in solved), reverse=True)
    # Without the complete flag the first move is a best move with its exact score, and
    # every other move listed carries its own exact score.
    quick = b.BRAKKA_RESOUDRE(board, side, False)
    exact = dict(solved)
    assert quick[0][1] == max(exact.values()) and all(exact[m] == s for m, s in quick)


@pytest.mark.parametrize("seed, target", [(11, 12), (12, 16), (13, 18)])
def test_wld_verdicts_are_the_signs_of_the_exact_scores(start_board, seed, target):
    board, side = game_position(start_board, random.Random(seed), target)
    exact = dict(b.BRAKKA_RESOUDRE(board, side, True))
    verdicts = b.BRAKKA_WLD(board, side)
    assert verdicts
    for move, outcome in verdicts:
        assert outcome == (exact[move] > 0) - (exact[move] < 0), (seed, move)
    assert max(o for _, o in verdicts) == (max(exact.values()) > 0) - (max(exact.values()) < 0)


def test_wld_with_a_single_legal_move_gives_its_verdict(start_board):
    rng = random.Random(7)
    for _ in range(2000):
        board, side = game_position(start_board, rng, rng.randint(4, 14))
        moves = q.LISTE_JOUABLES(board, side)
        if len(moves) == 1:
            break
    else:
        pytest.fail("no position with a single legal move found")
    exact = b.BRAKKA_RESOUDRE(board, side, True)
    assert b.BRAKKA_WLD(board, side) == [(moves[0], (exact[0][1] > 0) - (exact[0][1] < 0))]


def test_one_empty_square_is_played_out(start_board):
    rng = random.Random(21)
    seen_pass = seen_move = False
    for _ in range(300):
        board, side = game_position(start_board, rng, 2)
        for move in q.LISTE_JOUABLES(board, side):
            after = child(board, move, side)
            mover = side ^ 3
            result = b.BRAKKA_EVALUER(after, mover, 2, False)
            if q.LISTE_JOUABLES(after, mover):
                (last, score), = result
                final = bytearray(after)
                q.JOUER_COUP(final, last, mover)
                assert score == q.NOMBRE_PIONS(final, mover) - q.NOMBRE_PIONS(final, side)
                seen_move = True
            else:
                assert result == []  # the side to move must pass
                seen_pass = True
            assert isinstance(b.BRAKKA_ALPHABETA(after, mover, 2), float)
        if seen_pass and seen_move:
            return
    pytest.fail("no last-ply position of each kind found")


@pytest.mark.parametrize("depth", [2, 5, 8])
def test_evaluate_lists_legal_moves_best_first(start_board, depth):
    board, side = game_position(start_board, random.Random(depth), 36)
    complete = b.BRAKKA_EVALUER(board, side, depth, True)
    assert sorted(m for m, _ in complete) == q.LISTE_JOUABLES(board, side)
    values = [v for _, v in complete]
    assert values == sorted(values, reverse=True) and all(-64.0 <= v <= 64.0 for v in values)
    quick = b.BRAKKA_EVALUER(board, side, depth, False)
    assert quick and {m for m, _ in quick} <= set(q.LISTE_JOUABLES(board, side))


def test_no_legal_move_gives_no_result(start_board):
    rng = random.Random(5)
    for _ in range(3000):
        board, side = game_position(start_board, rng, rng.randint(4, 20))
        for move in q.LISTE_JOUABLES(board, side):
            after = child(board, move, side)
            if not q.LISTE_JOUABLES(after, side ^ 3) and q.LISTE_JOUABLES(after, side) and empties(after) >= 2:
                assert b.BRAKKA_RESOUDRE(after, side ^ 3, True) == []
                assert b.BRAKKA_WLD(after, side ^ 3) == []
                assert b.BRAKKA_EVALUER(after, side ^ 3, 4, True) == []
                return
    pytest.fail("no position where the side to move must pass found")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_quick_evaluation_lists_the_final_iteration_first(start_board, seed):
    # Depth 7: the search drops moves after its depth-6 iteration.  The values below the
    # best are bounds that the move order (the evaluation pool's timing) may move, so the
    # two calls are compared on their best move and on the moves they list.
    board, side = game_position(start_board, random.Random(seed), 40)
    quick = b.BRAKKA_EVALUER(board, side, 7, False)
    records = b.analyse(bytes(board), side, 2, 7, False, 0, 0)[0]
    keys = [(depth, value) for _, value, _, depth, *_ in records]
    assert keys == sorted(keys, reverse=True) and keys[0][0] == 7
    assert quick[0] == records[0][:2]


@pytest.mark.parametrize("seed", [31, 32])
def test_the_thread_split_changes_no_answer(start_board, seed):
    # With or without the evaluation pool the searches are the same alpha-beta over the same
    # values: the plain alpha-beta value and every exact answer agree.  The root tasks' analysis
    # is left out: its tasks share the tables, and the pool's workers end a batch at a bound, in an
    # order set by their timing, which moved even the best move's value by a tenth of a disc in
    # about one run in thirty.
    rng = random.Random(seed)
    positions = [game_position(start_board, rng, target) for target in (44, 34, 16)]
    answers = []
    for pooled in (False, True):
        b.BRAKKA_TERMINER()
        b._set_test_split(pooled)
        try:
            assert b.BRAKKA_INIT() == "9.3d"
            answers.append([(b.BRAKKA_ALPHABETA(board, side, 8),
                             b.BRAKKA_RESOUDRE(board, side, False)[0][1] if target == 16 else None)
                            for (board, side), target in zip(positions, (44, 34, 16))])
        finally:
            b._set_test_split(False)
    assert answers[0] == answers[1]
