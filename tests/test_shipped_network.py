"""The shipped network: the engine gives the values the trainer computed for it.

The export step of training/pipeline.py writes tests/data/network_predictions.json
beside the weights file it ships: positions from every stage with the trainer's own
value.  A layout slip between trainer and engine (a transposed matrix, a symmetry in the
wrong slot, a feature scaled twice, a stage off by one ply) changes most of them by
whole discs, while the two float32 computations differ only in rounding.
"""

from __future__ import annotations

import json
import pathlib

import pytest

from brakka import _engine as b

FIXTURE = pathlib.Path(__file__).parent / "data" / "network_predictions.json"
PLAYING_CELLS = [10 * row + col for row in range(1, 9) for col in range(1, 9)]


def board_of(player: int, opponent: int, player_colour: int) -> bytes:
    board = bytearray([4] * 100)
    for square, cell in enumerate(PLAYING_CELLS):
        board[cell] = player_colour if player >> square & 1 else (player_colour ^ 3) if opponent >> square & 1 else 0
    return bytes(board)


@pytest.fixture
def engine(network_dir):
    b.BRAKKA_TERMINER()
    b._set_test_processors(4)
    b.BRAKKA_INIT()
    yield b
    b.BRAKKA_TERMINER()
    b._set_test_processors(0)


def test_engine_reproduces_the_trainers_values(engine):
    cases = json.loads(FIXTURE.read_text())["cases"]
    assert len(cases) >= 200
    plies = set()
    worst = 0.0
    for case in cases:
        player, opponent = int(case["player"], 16), int(case["opponent"], 16)
        plies.add(bin(player | opponent).count("1") - 4)
        for colour in (1, 2):  # either colour to move sees the same value
            value = engine.BRAKKA_NEURONE(board_of(player, opponent, colour), colour)
            worst = max(worst, abs(value - case["value"]))
    assert worst < 2e-3
    # Every stage network is exercised (their ply ranges start at these plies).
    assert all(any(low <= p < high for p in plies)
               for low, high in zip((0, 17, 27, 33, 39, 43, 45, 47, 49, 53), (17, 27, 33, 39, 43, 45, 47, 49, 53, 61)))
