"""brakka's scores: their order, their numbers and their view from either side."""

from __future__ import annotations

import operator

import pytest

from brakka import BLACK, WHITE, Estimate, Exact, WinDrawLoss

LOSS, DRAW, WIN = WinDrawLoss(-1), WinDrawLoss(0), WinDrawLoss(1)


@pytest.mark.parametrize("low, high", [
    (Exact(3), Exact(5)),
    (Exact(-64), Exact(0)),
    (Estimate(-0.5, 4), Estimate(0.25, 2)),   # the depth does not order
    (Exact(3), Estimate(3.5, 10)),            # discs against discs, whatever the kind
    (Estimate(-12.0, 8), Exact(-11)),
    (LOSS, DRAW),
    (DRAW, WIN),
])
def test_scores_order_by_their_number(low, high):
    assert low < high and low <= high and high > low and high >= low
    assert not (high < low or high <= low or low > high or low >= high)


def test_disc_scores_sort_together():
    scores = [Estimate(2.5, 6), Exact(-4), Exact(10), Estimate(-4.5, 0), Exact(2)]
    assert sorted(scores) == [Estimate(-4.5, 0), Exact(-4), Exact(2), Estimate(2.5, 6), Exact(10)]
    assert max(scores) == Exact(10) and sorted([WIN, LOSS, DRAW]) == [LOSS, DRAW, WIN]


def test_equal_numbers_tie_but_kinds_stay_apart():
    exact, estimate = Exact(3), Estimate(3.0, 8)
    assert exact <= estimate and exact >= estimate and not (exact < estimate or exact > estimate)
    assert exact != estimate and Estimate(3.0, 8) != Estimate(3.0, 9) and Exact(3) == Exact(3)
    assert len({Exact(3), Exact(3), Estimate(3.0, 8)}) == 2


@pytest.mark.parametrize("compare", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("left, right", [
    (WIN, Exact(3)), (Exact(3), WIN), (DRAW, Estimate(0.0, 4)), (Exact(3), 5), (2.5, Estimate(2.0, 1)),
])
def test_outcomes_and_discs_do_not_compare(compare, left, right):
    with pytest.raises(TypeError):
        compare(left, right)


def test_numbers_of_scores():
    assert float(Exact(-3)) == -3.0 and int(Exact(-3)) == -3 and isinstance(int(Exact(7)), int)
    assert float(Estimate(1.5, 2)) == 1.5
    for convert, score in [(int, Estimate(1.5, 2)), (int, WIN), (float, WIN), (float, DRAW)]:
        with pytest.raises(TypeError):
            convert(score)


@pytest.mark.parametrize("score", [Exact(6), Estimate(-2.5, 12), WIN, DRAW])
@pytest.mark.parametrize("turn", [BLACK, WHITE])
def test_a_score_seen_by_either_colour(score, turn):
    assert score.for_colour(turn, turn) == score
    assert score.for_colour(turn.opponent, turn) == -score
    black, white = score.black(turn), score.white(turn)
    assert (black, white) == ((score, -score) if turn is BLACK else (-score, score))
    assert score.for_colour(int(WHITE), int(turn)) == white  # the modules' values do too
    assert type(black) is type(score)


def test_reprs_of_results_and_move_lists_name_squares():
    from brakka import Analysis, Board, Move, MoveScore

    d3, c3 = Move.from_name("d3"), Move.from_name("c3")
    scored = MoveScore(d3, Exact(18), (d3, c3))
    assert repr(d3) == "Move.from_name('D3')" and eval(repr(d3), {"Move": Move}) == d3
    assert repr(scored) == "MoveScore(D3, Exact(discs=18), pv='D3 C3')"
    assert repr(MoveScore(d3, WinDrawLoss(1))) == "MoveScore(D3, WinDrawLoss(outcome=1))"
    assert "(MoveScore(D3, Exact(discs=18), pv='D3 C3'),)" in repr(Analysis((scored,), 0.5))
    assert repr(Board().legal_moves) == "[D3, C4, F5, E6]"
