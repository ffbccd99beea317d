"""bench/match.py end to end: a short match between two depth-2 engines, resumed once.

The openings are long game prefixes, so each game has few moves left to search
and the test stays quick; one of them leaves Black without a move.  The
workers are told to see 4 processors (``brakka._engine._set_test_processors(4)``).
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

import pytest
from conftest import has_avx2

q = pytest.importorskip("quorvamod")

MATCH = pathlib.Path(__file__).resolve().parents[1] / "bench" / "match.py"
# Prefixes of three legal games (passes not written, as in the game files);
# the last one ends with Black to pass.
OPENINGS = [
    "f5d6c3f3f4d3c4g6f6e6c5c6d7d8e7g5e3d2g4h3f7b5h5g3b4b6c8b8c7e8f8g8h4h6e2d1c1a3a6a5e1f2",
    "f5f6e6f4g6f7g5h4h5h6e3c5c4e2g7c3b5a6b4a5f3d3d2e1c1g3b3d1c2c6d6b6c7d7e7a4f1f2g1g4b1g2",
    "f5d6c6f6e6f4c3c4c5e7f3d3f7g5f8e3d2c1e1b4h6h4a4c2e2b5g6d8h5h7g4a3a2f1d1b3e8g8d7b6a5c8c7b2b1a1g7h8",
]


def run_match(weights, openings_file, games_file, count, *extra):
    argv = [sys.executable, str(MATCH), "--a", f"{weights}:2", "--b", str(weights), "--depth", "2",
            "--openings", str(count), "--openings-file", str(openings_file), "--exact", "14",
            "--threads", "4", "--seed", "7", "--json-games", str(games_file), *extra]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def replayed(game):
    """Board and moves made, checking every move and that the game is over."""
    board = bytearray([4] * 100)
    for cell in (10 * r + c for r in range(1, 9) for c in range(1, 9)):
        board[cell] = 0
    board[44] = board[55] = 1
    board[45] = board[54] = 2
    side = 2
    for cell in q.LISTE_COUPS(game["moves"], 60):
        if not q.JOUABLE(board, cell, side):
            assert not q.LISTE_JOUABLES(board, side), game["moves"]
            side ^= 3
        assert q.JOUER_COUP(board, cell, side) == 1, game["moves"]
        side ^= 3
    assert not q.LISTE_JOUABLES(board, 1) and not q.LISTE_JOUABLES(board, 2)
    return board


@pytest.mark.skipif(not has_avx2(), reason="the engine refuses a processor without AVX2")
def test_match_plays_both_colours_and_resumes(tmp_path, network_path):
    openings_file = tmp_path / "openings.txt"
    openings_file.write_text("\n".join(OPENINGS) + "\n")
    games_file = tmp_path / "games.jsonl"

    first = run_match(network_path, openings_file, games_file, 1)
    assert first["games"] == 2
    kept = games_file.read_text()
    # A second opening: only its two games are played, the first two are kept as they were.
    result = run_match(network_path, openings_file, games_file, 2, "--resume")
    assert games_file.read_text().startswith(kept)
    games = [json.loads(line) for line in games_file.read_text().splitlines()]

    assert len(games) == result["games"] == 4
    assert result["a"]["depth"] == result["b"]["depth"] == 2
    assert result["a"]["searches"] > 0 and result["b"]["searches"] > 0
    openings = {g["opening"] for g in games}
    assert len(openings) == 2 and openings <= set(OPENINGS) and OPENINGS[2] in openings
    for opening in openings:
        assert sorted(g["a_colour"] for g in games if g["opening"] == opening) == ["black", "white"]

    for game in games:
        assert game["moves"].startswith(game["opening"])
        board = replayed(game)
        black, white = q.NOMBRE_PIONS(board, 2), q.NOMBRE_PIONS(board, 1)
        assert (game["black_discs"], game["white_discs"]) == (black, white)
        empties = 64 - black - white
        diff = black - white
        assert game["score_black"] == (diff + empties if diff > 0 else diff - empties if diff < 0 else 0)
        assert game["score_a"] == (game["score_black"] if game["a_colour"] == "black" else -game["score_black"])
        # Perfect play from the first solve on: the game ends on the solved score.
        assert game["exact_from"] is not None and game["exact_from"] <= 14
        assert game["exact_value_black"] == game["score_black"]
    assert result["exact_mismatches"] == 0

    scores = [g["score_a"] for g in games]
    wins, draws = sum(s > 0 for s in scores), sum(s == 0 for s in scores)
    assert (result["wins"], result["draws"], result["losses"]) == (wins, draws, 4 - wins - draws)
    assert result["score_pct"] == pytest.approx(100 * (wins + draws / 2) / 4)
    assert result["mean_disc_diff"] == pytest.approx(sum(scores) / 4, abs=1e-3)
    assert result["as_black"]["games"] == result["as_white"]["games"] == 2
    low, high = result["score_pct_95"]
    assert low <= result["score_pct"] <= high


def test_bad_input_is_refused_before_any_engine_starts(tmp_path):
    weights = tmp_path / "net.dat"
    weights.write_bytes(b"x")
    for argv, message in [(["--a", f"{weights}:17", "--b", str(weights)], "depth 17 is outside 2..16"),
                          (["--a", f"{weights}:61", "--b", str(weights)], "depth 61 is outside 2..60"),
                          (["--a", str(weights), "--b", str(weights), "--selective-a", "95"], "need --time"),
                          (["--a", str(weights), "--b", str(weights), "--selective-b", "40", "--time", "1"],
                           "--selective-b 40 is outside 50..99.9"),
                          (["--a", str(tmp_path / "none.dat"), "--b", str(weights)], "does not exist"),
                          (["--a", str(weights), "--b", str(weights), "--openings-file", str(weights)],
                           "is not a move string")]:
        done = subprocess.run([sys.executable, str(MATCH), *argv], capture_output=True, text=True, timeout=60)
        assert done.returncode == 2 and message in done.stderr and not done.stdout, done.stderr
