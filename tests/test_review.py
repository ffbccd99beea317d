"""Game review over ``brakka._engine`` (told to see 4 processors): the losses of
a real game's moves checked against exact solves, passes and move numbers, the players'
sums, JSON Lines, the game files the command reads, and the command's runner.

Reviews search to depth 4 and solve from 14 empty squares on, so a game takes a second.
"""

from __future__ import annotations

import argparse
import bz2
import functools
import gzip
import json
import lzma
import pathlib

import pytest

from brakka import BLACK, WHITE, Board, Engine
from brakka import _engine as native
from brakka.cli import COMMANDS, InputError
from brakka.cli.reader import Entry, Skipped, read_entries
from brakka.cli.review import no_moves, run_review
from brakka.review import WORST_COUNT, review_game
from conftest import data_file, has_avx2, start_test_engine

pytestmark = [pytest.mark.skipif(not has_avx2(), reason="the engine refuses a processor without AVX2"),
              pytest.mark.usefixtures("close_test_engines")]

EXACT_FROM, DEPTH = 14, 4

# Line 25 of the WTHOR games (1979): White passes six times, both among the searched moves and
# among the solved ones, and both players lose discs in the endgame.
WTHOR_LINE = ("f5f6e6f4e3d3f3f2e2f1g4g6g5e7d6h3h4g3h2c4h5d7e8d8c8c7h6f7d1d2b6b7a6a5a4g2e1g7g1b8a8h1h7h8g8"
              "f8a7c6c5b5b4c1c2a3b1c3b3b2a1 60 58 1979")
GAME = WTHOR_LINE.split()[0]
# Line 1 of the Logistello games.
LOGISTELLO_LINE = ("f5f6e6f4g6f7g5h4h5h6e3c5c4e2g7c3b5a6b4a5f3d3d2e1c1g3b3d1c2c6d6b6c7d7e7a4f1f2g1g4b1g2h7h8"
                   "h1g8f8b2a3a1a2e8h2h3c8d8b8a8a7b7 -4")
XOT_LINE = "f5d6c4d3c2b3b4b5"


start_native = start_test_engine
_reviews: dict[str, tuple] = {}


@pytest.fixture
def reviewed(engine):
    """The review of GAME and the progress calls it made (reviewed once)."""
    if GAME not in _reviews:
        calls: list[tuple] = []
        review = review_game(engine, Board(GAME), exact_from=EXACT_FROM, depth=DEPTH,
                             progress=lambda *call: calls.append(call))
        _reviews[GAME] = (review, calls)
    return _reviews[GAME]


def position_before(board: Board, ply: int) -> Board:
    position = board.root()
    position.push_all(board.move_stack[:ply - 1])
    return position


# ---------------------------------------------------------------------- the review


def test_passes_are_left_out_and_moves_keep_their_numbers(reviewed):
    review, calls = reviewed
    board = Board(GAME)
    stack = board.move_stack
    assert sum(move.is_pass for move in stack) == 6
    moves = [(ply, move) for ply, move in enumerate(stack, 1) if not move.is_pass]
    assert [(m.ply, m.move) for m in review.moves] == moves
    assert [m.number for m in review.moves] == list(range(1, len(moves) + 1))
    assert all(m.empties == 61 - m.number for m in review.moves)
    assert [m.colour for m in review.moves] == [position_before(board, m.ply).turn for m in review.moves]
    assert calls == [(rank, len(moves), m) for rank, m in enumerate(review.moves, 1)]


def test_losses_against_the_solver_and_the_search(reviewed, engine):
    review, _ = reviewed
    board = Board(GAME)
    for m in review.moves:
        assert m.loss >= 0 and (m.loss == 0) == (m.move == m.best_move), m
        assert m.exact == (m.empties <= EXACT_FROM) and m.depth == (None if m.exact else DEPTH)
        if m.exact:
            solved = {entry.move: entry.score.value for entry in
                      engine.solve(position_before(board, m.ply), complete=True)}
            best = max(solved.values())
            assert (m.score.value, m.best_score.value, solved[m.best_move]) == (solved[m.move], best, best)
            assert isinstance(m.loss, int) and m.loss == best - solved[m.move]
        else:
            assert m.loss == pytest.approx(max(0.0, m.best_score.value - m.score.value), abs=0.006)
    assert any(m.exact and m.loss > 0 for m in review.moves)
    assert any(not m.exact and m.loss > 0 for m in review.moves)


def test_player_summaries_add_up(reviewed):
    review, _ = reviewed
    summaries = review.summaries
    assert list(summaries) == [BLACK, WHITE]
    for colour, player in summaries.items():
        own = [m for m in review.moves if m.colour == colour]
        assert player.moves == len(own)
        assert player.total_loss == pytest.approx(sum(m.loss for m in own))
        assert player.mean_loss == pytest.approx(player.total_loss / len(own))
        largest = sorted((m.loss for m in own if m.loss > 0), reverse=True)[:WORST_COUNT]
        assert [m.loss for m in player.worst] == largest and len(largest) == WORST_COUNT
    assert sum(player.moves for player in summaries.values()) == len(review.moves)
    assert review.final_score == int(WTHOR_LINE.split()[1])


def test_json_lines(reviewed):
    review, _ = reviewed
    lines = [json.loads(json.dumps(entry)) for entry in review.to_json("g")]
    *moves, summary = lines
    assert len(moves) == len(review.moves) and all(entry["game"] == "g" for entry in lines)
    for entry, m in zip(moves, review.moves):
        assert (entry["ply"], entry["number"], entry["player"], entry["move"], entry["best"]) == (
            m.ply, m.number, m.colour.name.lower(), str(m.move), str(m.best_move))
        assert entry["kind"] == ("exact" if m.exact else "estimate") and entry.get("depth") == m.depth
        assert entry["loss"] == pytest.approx(m.loss, abs=1e-4)
    body = summary["summary"]
    assert (body["moves"], body["exact_from"], body["depth"], body["final_score"]) == (
        len(review.moves), EXACT_FROM, DEPTH, review.final_score)
    for colour, player in review.summaries.items():
        side = body[colour.name.lower()]
        assert side["moves"] == player.moves and side["total_loss"] == pytest.approx(player.total_loss, abs=1e-3)
        assert [worst["number"] for worst in side["worst"]] == [m.number for m in player.worst]


def test_a_game_from_a_root_position_where_white_must_pass(reviewed, engine):
    full, _ = reviewed
    game = Board(GAME)
    cut = 50  # the stack's 50th entry is a pass of White
    root = position_before(game, cut).copy(stack=False)
    root.push_all(game.move_stack[cut - 1:])
    assert root.move_stack[0].is_pass and root.root().must_pass()
    # Through GGF and back, as a game with a root position is written to a file.
    review = review_game(engine, Board(root.ggf()), exact_from=EXACT_FROM, depth=DEPTH)
    assert review.moves[0].ply == 2 and review.moves[0].number == 47
    same = {m.number: m for m in full.moves}
    assert [(m.number, m.move, m.score, m.best_score, m.loss) for m in review.moves] == [
        (n, same[n].move, same[n].score, same[n].best_score, same[n].loss) for n in range(47, 60)]


@pytest.mark.parametrize("exact_from, depth", [(-1, 4), (33, 4), (14, 1), (14, 17), (14, 4.0), (True, 4)])
def test_settings_out_of_range(exact_from, depth):
    with pytest.raises(ValueError):
        review_game(None, Board(GAME), exact_from=exact_from, depth=depth)  # type: ignore[arg-type]


# ---------------------------------------------------------------------- reading games

GAME_FILE_LINES = [
    WTHOR_LINE,                                    # 1
    "% a comment",                                 # 2
    "",                                            # 3
    LOGISTELLO_LINE,                               # 4
    XOT_LINE,                                      # 5
    "f5 d6 c3 d3 c4",                              # 6
    "f5d6z9 12",                                   # 7: not a square
    "start",                                       # 8: no moves
    "# another comment",                           # 9
    Board("f5d6c3d3").ggf(),                       # 10
    "-" * 27 + "OX------XO" + "-" * 27 + " X",     # 11: a position
    "f5f5",                                        # 12: illegal
]
GAMES_READ = {1: GAME, 4: LOGISTELLO_LINE.split()[0], 5: XOT_LINE, 6: "f5d6c3d3c4", 10: "f5d6c3d3"}
LINES_SKIPPED = {7: "transcript: 'z9' at character 5 is not a square name",
                 8: "no moves to review: a position, not a game",
                 11: "no moves to review: a position, not a game",
                 12: "transcript: move 2 (f5) is illegal: not a legal move for White"}


@pytest.fixture
def game_file(tmp_path) -> pathlib.Path:
    path = tmp_path / "games.txt"
    path.write_text("\n".join(GAME_FILE_LINES) + "\n")
    return path


def read_games(argument) -> tuple[list[tuple[str, Board]], list[tuple[str, str]]]:
    """The games the review command reads from one argument, and the lines it skips."""
    reported: list[Skipped] = []
    items = list(read_entries([str(argument)], "game", no_moves, reported.append))
    skipped = [item for item in items if isinstance(item, Skipped)]
    assert skipped == reported  # each skipped line, where it was read, and told of as it was read
    return [(game.label, game.board) for game in items if isinstance(game, Entry)], \
        [(line.label, line.reason) for line in skipped]


@pytest.mark.parametrize("suffix, opener", [("", open), (".xz", lzma.open), (".gz", gzip.open), (".bz2", bz2.open)])
def test_reading_a_file_of_games(game_file, suffix, opener):
    path, text = game_file.with_name(game_file.name + suffix), game_file.read_text()
    with opener(path, "wt", encoding="utf-8") as handle:
        handle.write(text)
    games, skipped = read_games(path)
    assert [(label, board.transcript()) for label, board in games] == [
        (f"{path.name}:{n}", transcript) for n, transcript in GAMES_READ.items()]
    assert skipped == [(f"{path.name}:{n}", reason) for n, reason in LINES_SKIPPED.items()]


@pytest.mark.parametrize("lines, expected", [(":4", [4]), (":4-6", [4, 5, 6]), (":1-3", [1])])
def test_reading_some_lines_of_a_file(game_file, lines, expected):
    games, _ = read_games(f"{game_file}{lines}")
    assert [label for label, _ in games] == [f"games.txt:{n}" for n in expected]


@pytest.mark.parametrize("name", ["games-wthor-1-300.txt.xz", "games-logistello-1-20.txt.xz"])
def test_the_first_game_of_each_data_file(name):
    path = data_file(name)
    ((label, board),), _ = read_games(f"{path}:1")
    with lzma.open(path, "rt") as handle:
        recorded = int(handle.readline().split()[1])
    assert label == f"{name}:1" and board.is_game_over() and board.final_score() == recorded


# ---------------------------------------------------------------------- the command


def arguments(*positions, **options) -> argparse.Namespace:
    settings = {"depth": DEPTH, "exact": EXACT_FROM, "json": False, "progress": False, "library": False, **options}
    return argparse.Namespace(positions=[str(position) for position in positions], **settings)


def no_engine_wanted(**_):
    raise AssertionError("bad input must be refused before the engine starts")


def test_the_options_parse_as_a_command():
    (command,) = (command for command in COMMANDS if command.name == "review")
    parser = argparse.ArgumentParser()
    for option in command.options:
        parser.add_argument(*option.flags, help=option.help, **dict(option.settings))
    args = parser.parse_args(["games.txt", "f5d6", "-d", "6", "--exact", "18", "--time", "2.5", "--json",
                              "--no-progress"])
    assert vars(args) == {"positions": ["games.txt", "f5d6"], "depth": 6, "selective": None, "exact": 18,
                          "time": 2.5, "json": True, "progress": False, "cluster": None, "library": False,
                          "threads": None, "hash": None}
    assert vars(parser.parse_args(["g"])) == {"positions": ["g"], "depth": 12, "selective": None, "exact": 20,
                                              "time": None, "json": False, "progress": None, "cluster": None,
                                              "library": False, "threads": None, "hash": None}
    for bad in (["g", "--exact", "33"], ["g", "--depth", "1"], ["g", "--time", "0"]):
        with pytest.raises(SystemExit):
            parser.parse_args(bad)


def test_json_lines_as_each_move_is_reviewed(capsys, tmp_path, no_engine):
    path = tmp_path / "two.txt"
    path.write_text(f"{WTHOR_LINE}\nf5f5\n{XOT_LINE}\n")
    illegal = "transcript: move 2 (f5) is illegal: not a legal move for White"
    code = run_review(arguments(path, json=True, progress=True), functools.partial(Engine, module=native))
    out, err = capsys.readouterr()
    assert code == 4
    lines = [json.loads(line) for line in out.splitlines()]
    first = [entry for entry in lines if entry.get("game") == "two.txt:1"]
    assert [entry["number"] for entry in first[:-1]] == list(range(1, 60)) and "summary" in first[-1]
    third = [entry for entry in lines if entry.get("game") == "two.txt:3"]
    assert len(third) == 9 and third[-1]["summary"]["final_score"] is None
    assert lines[60] == {"game": "two.txt:2", "skipped": illegal}  # where it was read, after the first game
    assert lines[-1]["command"] == "review" and lines[-1]["summary"]["games"] == 2
    assert lines[-1]["summary"]["moves"] == 59 + 8 and lines[-1]["summary"]["skipped"] == 1
    progress = err.splitlines()
    assert progress[0] == f"brakka: skipped two.txt:2: {illegal}"
    assert progress[1:3] == ["[1/59] two.txt:1 move 1 F5", "[2/59] two.txt:1 move 2 F6"]
    assert progress[-1] == "[8/8] two.txt:3 move 8 B5" and len(progress) == 1 + 59 + 8


def test_the_table_of_a_game(capsys, no_engine):
    code = run_review(arguments(GAME), start_native)
    out, err = capsys.readouterr()
    assert code == 0 and err == ""
    rows = out.splitlines()
    assert rows[0] == "#1: 59 moves reviewed; exact from 14 empty squares, search to depth 4 before"
    assert rows[1].split() == ["no.", "player", "move", "score", "best", "best", "loss", "how"]
    assert sum(row.split()[1:3] == ["pass", "(forced)"] for row in rows) == 6
    assert sum(row.endswith("  *") for row in rows) == 2 * WORST_COUNT
    fifty = next(row for row in rows if row.split()[:1] == ["50"]).split()
    assert fifty[1:3] == ["Black", "B5"] and fifty[-1] == "exact" and int(fifty[-2]) > 0
    assert rows[-5].startswith("Black: 33 moves, total loss ") and rows[-4].startswith("White: 26 moves, ")
    assert rows[-3] == "final score: +60 (Black wins)"
    assert rows[-2].startswith("engine time ") and "nodes/s" in rows[-2]


@pytest.mark.parametrize("given, message", [
    (["f5z9"], "#1: transcript: 'z9' at character 3 is not a square name"),
    (["start"], "#1: no moves to review: a position, not a game"),
    (["no/such/games.txt"], "no/such/games.txt: no such file"),
    (["EMPTY"], "EMPTY: no game in this file"),
    (["BAD"], "no game to review (1 line skipped)"),
    (["BAD:2"], "BAD:2: the file has 1 line"),
    (["BROKEN"], "BROKEN: Input format not supported by decoder"),
])
def test_bad_input_is_refused_before_the_engine_starts(capsys, tmp_path, given, message):
    files = {"EMPTY": tmp_path / "empty.txt", "BAD": tmp_path / "bad.txt", "BROKEN": tmp_path / "broken.txt.xz"}
    files["EMPTY"].write_text("% nothing\n\n")
    files["BAD"].write_text("f5f5\n")
    files["BROKEN"].write_text("f5d6c3\n")
    for name, path in files.items():
        given = [text.replace(name, str(path)) for text in given]
        message = message.replace(name, str(path))
    with pytest.raises(InputError) as refused:
        run_review(arguments(*given), no_engine_wanted)
    assert str(refused.value) == message


def test_the_engine_reviews_a_transcript(engine_dir):

    native._set_test_processors(4)
    try:
        with Engine(module=native) as engine:
            review = engine.review("f5d6c3d3c4f4f6f3e6e7", exact_from=14, depth=4)
            assert len(review.moves) == 10 and review.summaries[BLACK].moves == 5
    finally:
        native._set_test_processors(0)
