"""brakka.Board, moves and the text formats: round trips with passes, the
utility module as the reference, known game scores, and input errors."""

from __future__ import annotations

import contextlib
import io
import itertools
import lzma
import os
import random
import re
import subprocess
import sys
from xml.etree import ElementTree

import pytest

import quorvamod as q

from brakka import BLACK, PASS, WHITE, Board, IllegalMoveError, Move, PositionError, Symmetry, board_svg
from brakka import formats
from conftest import data_file

# Real games (WTHOR 1977) with passes: White passes twice in a row near the
# end of the first, Black twice in the second; the third stops where Black
# must pass.
TWO_WHITE_PASSES = ("f5f6e6f4e3c5c4d3f3e2f2d2c3d6d1b5c1c2b3e1f1a3a6b4a4b6a2g3a5b2h3h2h1g1g2b1h4g4a1h5g5b7"
                    "a7a8b8c8c6")
TWO_BLACK_PASSES = ("f5d6c6f6e6f4c3c4c5e7f3d3f7g5f8e3d2c1e1b4h6h4a4c2e2b5g6d8h5h7g4a3a2f1d1b3e8g8d7b6a5c8"
                    "c7b2b1a1g7h8a6b7f2g3h3h2h1g1g2a8a7b8")
BLACK_MUST_PASS = TWO_BLACK_PASSES[:96]

GAMES = {
    "start": "",
    "opening": "f5d6c3d3c4f4f6f3e6e7",
    "two white passes": TWO_WHITE_PASSES,
    "two black passes": TWO_BLACK_PASSES,
    "black must pass": BLACK_MUST_PASS,
}


def play_random(seed: int) -> Board:
    rng = random.Random(seed)
    board = Board()
    while board.legal_moves:
        board.push(rng.choice(board.legal_moves))
    return board


# ---------------------------------------------------------------------- formats


def test_the_games_have_their_passes():
    assert Board(TWO_WHITE_PASSES).move_stack.count(PASS) == 2
    assert Board(TWO_BLACK_PASSES).move_stack.count(PASS) == 2
    must_pass = Board(BLACK_MUST_PASS)
    assert must_pass.turn is BLACK and must_pass.legal_moves == [PASS]


@pytest.mark.parametrize("name", GAMES)
def test_round_trips(name):
    board = Board.from_transcript(GAMES[name])
    # Position-only formats give the same discs and side to move.
    for text in (board.board_string(), board.obf(), repr(board)[7:-2]):
        assert Board(text) == board
    # Game formats give the very same history, passes included.
    for text in (board.transcript(), board.ggf(), board.ggf(black="A [B]", date="2024-01-01")):
        again = Board(text)
        assert again == board and again.move_stack == board.move_stack
    assert board.transcript() == GAMES[name]
    # A game from another root keeps its root in GGF.
    later = board.copy(stack=False)
    for move in later.legal_moves[:1]:
        later.push(move)
        assert Board.from_ggf(later.ggf()).move_stack == [move]


def test_obf_scores_and_ggf_from_nboard():
    problem = formats.parse_obf("--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X; "
                                "G8:+18; H1:+12; H7:+6; A2:+6; % FFO #1")
    assert Board(problem.board).empty_count() == 14 and problem.board.turn is BLACK
    assert problem.best_score == 18 and problem.best_moves == {Move.from_name("G8")}
    assert problem.score_of(Move.from_name("A2")) == 6 and problem.score_of(PASS) is None
    assert formats.parse_obf(formats.format_obf(problem.board, problem.scores)) == problem
    nboard = ("(;GM[Othello]PC[NBoard]DT[2014-02-21 20:52:27 GMT]PB[./mEdax]PW[chris]RE[?]TI[15:00]TY[8]"
              "BO[8 ---------------------------O*------*O--------------------------- *]"
              "B[F5]W[F6]B[D3//1.5]W[C5/-2.0/0.3]B[E6]W[F7]B[E7]W[F4];)")
    assert Board.from_ggf(nboard).transcript() == "f5f6d3c5e6f7e7f4"
    # Explicit passes in any of the field's spellings.
    game = Board(TWO_BLACK_PASSES)
    explicit = "".join(str(move) for move in game.move_stack)
    for spelling in ("PA", "ps", "--"):
        assert Board.from_transcript(explicit.replace("PA", spelling)).move_stack == game.move_stack


BAD_POSITIONS = [
    ("f5d6z9", "'z9' at character 5 is not a square name"),
    ("f5d6c", "odd number of characters"),
    ("f5f5", "move 2 (f5) is illegal"),
    ("f5a1", "move 2 (a1) is illegal: not a legal move for White"),
    ("-" * 64, "the side to move (X or O) is missing"),
    ("-" * 63 + "Q X", "'Q' (square 64) is not X, O or -"),
    ("-" * 64 + " Z", "the side to move is 'Z'"),
    ("-" * 64 + " X; G8:high;", "'G8:high' is not MOVE:score"),
    ("-" * 64 + " X; G8:+65;", "outside -64..64"),
    ("(;GM[Othello]BO[8 " + "-" * 27 + "O*------*O" + "-" * 27 + " *]W[F5];)",
     "move 1 (W[F5]) is played by White but Black is to move"),
    ("(;GM[Chess];)", "not Othello"),
    ("(;GM[Othello]BO[10 -- *];)", "is not an 8x8 board"),
    ("(;GM[Othello]", "no game of the form"),
]


@pytest.mark.parametrize("text, message", BAD_POSITIONS)
def test_malformed_positions(text, message):
    with pytest.raises(PositionError) as error:
        Board(text)
    assert message in str(error.value)
    assert "\n" not in str(error.value)


def test_ggf_reading_agrees_with_the_grammar_on_random_texts():
    # The grammar as backtracking patterns: right, but quadratic on some texts.
    game = re.compile(r"\(;(.*?);\)", re.S)
    tag = re.compile(r"([A-Z]+)\[([^\]]*)\]")
    rng = random.Random(7)
    for _ in range(20_000):
        text = "".join(rng.choice("(;)[]AB x") for _ in range(rng.randrange(30)))
        found = game.search(text)
        assert formats.ggf.read_tags(text) == (None if found is None else tag.findall(found.group(1))), text


GGF_SCRIPT = """
import sys
from brakka import Board, formats
prefix, unit, suffix = sys.argv[1:]
try:
    print(Board.from_ggf(prefix + unit * 500_000 + suffix).board_string())
except formats.PositionError as error:
    print(error)
"""


@pytest.mark.parametrize("prefix, unit, suffix, outcome", [
    ("", "(;", "", "GGF: no game of the form (;...;)"),
    ("(;GM[Othello]B[F5]", "A", ";)", Board("f5").board_string()),   # capitals, never a tag
    ("(;GM[Othello]B[F5]", "A[", ";)", Board("f5").board_string()),  # values never closed
])
def test_ggf_reading_takes_linear_time(prefix, unit, suffix, outcome):
    # Texts of a million characters: moments in linear time, hours in quadratic time.  A
    # process of its own, as a stuck pattern holds the interpreter and cannot be interrupted.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", GGF_SCRIPT, prefix, unit, suffix], env=env,
                         capture_output=True, text=True, timeout=60, check=True)
    assert run.stdout.strip() == outcome


# ---------------------------------------------------------------------- moves and the utility module


def test_moves():
    assert [Move.from_name(name).square for name in ("a1", "H1", "a8", " h8 ")] == [0, 7, 56, 63]
    assert all(Move.from_name(name) is PASS for name in ("PA", "pass", "ps", "--"))
    for square in range(64):
        move = Move(square)
        assert Move.from_cell(move.cell) == move == Move.from_name(str(move).lower())
        assert q.REPRESENTATION(move.cell) == str(move)
    assert sorted([PASS, Move(5), Move(0)]) == [Move(0), Move(5), PASS]
    for bad in (64, -1, "A1"):
        with pytest.raises(ValueError):
            Move(bad)  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        Move.from_name("i9")
    with pytest.raises(ValueError):
        PASS.cell


def test_board_follows_the_utility_module_on_random_games():
    for seed in range(30):
        board = play_random(seed)
        reference = bytearray(Board().to_bytes())
        replay = Board()
        for move in board.move_stack:
            side = int(replay.turn)
            cells = q.LISTE_JOUABLES(reference, side)
            expected = [Move.from_cell(c) for c in cells] or ([PASS] if not q.COINCE(reference, side ^ 3) else [])
            assert replay.legal_moves == expected
            assert replay.to_bytes() == bytes(reference)
            assert replay.disc_count(BLACK) == q.NOMBRE_PIONS(reference, 2)
            if not move.is_pass:
                assert q.JOUER_COUP(reference, move.cell, side) == 1
            replay.push(move)
        assert replay.is_game_over() and replay.legal_moves == []
        # Taking every move back returns to the start through the same boards.
        while replay.ply():
            replay.pop()
        assert replay == Board()


def test_final_scores_of_recorded_games():
    with lzma.open(data_file("games-wthor-1-300.txt.xz"), "rt") as games:
        for line in itertools.islice(games, 300):
            moves, final = line.split()[:2]
            board = Board.from_transcript(moves)
            assert board.is_game_over(), moves
            assert board.final_score() == int(final), moves
            assert board.winner() == (BLACK if int(final) > 0 else WHITE if int(final) < 0 else None)


def test_printed_board_is_the_utility_modules():
    for board in (Board(), Board(TWO_BLACK_PASSES), play_random(7)):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            q.AFFICHER_JEU(board.to_bytes())
        assert printed.getvalue() == str(board) + "\n"


def test_bytes_round_trip_and_refusals():
    board = Board(TWO_WHITE_PASSES)
    again = Board.from_bytes(bytearray(board.to_bytes()), board.turn)
    assert again == board and again.move_stack == []
    with pytest.raises(ValueError):
        Board.from_bytes(bytes(50))
    with pytest.raises(ValueError):
        Board.from_bytes(bytes([4] * 11 + [3] + [0] * 88))


def zero_border(cells: bytes) -> bytes:
    """`cells` with 0 in every border cell (as a board filled from a zeroed buffer has)."""
    playing = {10 * row + column for row in range(1, 9) for column in range(1, 9)}
    return bytes(value if cell in playing else 0 for cell, value in enumerate(cells))


@pytest.mark.parametrize("record, message", [
    (formats.Position(zero_border(Board(BLACK_MUST_PASS).to_bytes()), BLACK),
     "cell 0 is on the border of the 100-byte board and holds 0, not 4"),
    (formats.Game(formats.Position(zero_border(formats.START.cells), BLACK), (), "transcript"),
     "cell 0 is on the border"),
    (formats.Position(formats.START.cells[:11] + b"\x03" + formats.START.cells[12:], BLACK),
     "cell 11 holds 3: playing cells hold 0, 1 or 2"),
    (formats.Position(bytes(64), BLACK), "a position's board holds 100 bytes, not 64"),
])
def test_a_record_of_a_bad_board_is_refused_for_what_it_is(record, message):
    # The engine modules would take a border of zeros for empty squares, and refuse the
    # position for its search depth: the board is refused before, for its border.
    with pytest.raises(PositionError, match=re.escape(message)):
        Board(record)
    # The native board read cell by cell: its border is not read.
    assert Board.from_bytes(zero_border(Board(BLACK_MUST_PASS).to_bytes())) == Board(BLACK_MUST_PASS)


def test_push_pop_and_illegal_moves():
    board = Board("f5d6")
    with pytest.raises(IllegalMoveError, match="F5 is not a legal move for Black"):
        board.push("f5")
    with pytest.raises(IllegalMoveError, match="cannot pass"):
        board.push(PASS)
    assert board.pop() == Move.from_name("D6") and board.turn is WHITE and board.ply() == 1
    must_pass = Board(BLACK_MUST_PASS)
    with pytest.raises(IllegalMoveError):
        must_pass.push("a6")
    must_pass.push("pa")
    assert must_pass.turn is WHITE and must_pass.peek() is PASS
    finished = Board(TWO_BLACK_PASSES)
    with pytest.raises(IllegalMoveError, match="the game is over"):
        finished.push(PASS)
    with pytest.raises(IndexError):
        Board().pop()


# ---------------------------------------------------------------------- symmetries


@pytest.mark.parametrize("symmetry", list(Symmetry))
def test_symmetries(symmetry):
    board = play_random(11)
    while board.ply() > 40:
        board.pop()
    turned = board.transform(symmetry)
    expected = bytearray(board.to_bytes())
    q.SYMETRIE_JEU(expected, int(symmetry))
    assert turned.to_bytes() == bytes(expected) and turned.turn is board.turn
    assert sorted(turned.legal_moves) == sorted(move.transform(symmetry) for move in board.legal_moves)
    back = turned.transform(symmetry.inverse)
    assert back == board and back.move_stack == board.move_stack
    # The start position is kept by four symmetries; the other four exchange its colours.
    start = Board().transform(symmetry).to_bytes()
    swapped = bytes(3 - v if v in (1, 2) else v for v in Board().to_bytes())
    assert start == (Board().to_bytes() if symmetry in (0, 3, 4, 7) else swapped)


# The start position is kept by these four; the others exchange its colours.
START_KEEPING = {Symmetry.IDENTITY, Symmetry.ROTATE_HALF, Symmetry.FLIP_DIAGONAL, Symmetry.FLIP_ANTI_DIAGONAL}


@pytest.mark.parametrize("symmetry", list(Symmetry))
def test_a_turned_game_has_a_transcript_only_if_it_replays(symmetry):
    turned = Board(TWO_BLACK_PASSES).transform(symmetry)
    if symmetry in START_KEEPING:
        again = Board(turned.transcript())
        assert again == turned and again.move_stack == turned.move_stack
    else:
        with pytest.raises(ValueError, match="starts from another"):
            turned.transcript()
    again = Board(turned.ggf())  # GGF keeps any root
    assert again == turned and again.move_stack == turned.move_stack


def _from_board_string(text: str) -> Board:
    board = Board(Board(text).board_string())
    board.push(board.legal_moves[0])
    return board


@pytest.mark.parametrize("make, transcript", [
    (lambda: _from_board_string(""), "d3"),            # the start position written as a board string
    (lambda: _from_board_string("f5d6"), None),
    (lambda: Board("f5d6").copy(stack=False), None),   # no moves, yet not the start
    (lambda: Board("f5d6").copy(), "f5d6"),
    (lambda: Board.from_bytes(Board().to_bytes(), WHITE), None),
])
def test_only_games_from_the_start_have_a_transcript(make, transcript):
    board = make()
    if transcript is None:
        with pytest.raises(ValueError, match="write it as GGF"):
            board.transcript()
    else:
        assert board.transcript() == transcript and Board(transcript) == board


@pytest.mark.parametrize("game, name, listed", [
    ("f5d6c3", "d3", True), ("f5d6c3", "D3", True), ("f5d6c3", "g5", True),
    ("f5d6c3", "a1", False), ("f5d6c3", "pa", False), ("f5d6c3", "z9", False), ("f5d6c3", "", False),
    (BLACK_MUST_PASS, "PA", True), (BLACK_MUST_PASS, "pass", True), (BLACK_MUST_PASS, "a6", False),
])
def test_moves_are_found_by_name(game, name, listed):
    board = Board(game)
    assert (name in board.legal_moves) is listed
    assert board.legal_moves.count(name) == int(listed)
    if listed:
        assert board.legal_moves[board.legal_moves.index(name)] == Move.from_name(name)


def test_move_lists_stay_lists_of_moves():
    board = Board("f5d6c3")
    assert board.legal_moves == [Move.from_name(name) for name in ("D3", "F3", "F4", "G5")]
    assert "d6" in board.move_stack and "d3" not in board.move_stack
    assert Move.from_name("D3") in board.legal_moves and 19 not in board.legal_moves
    # A move does not equal its name: the name's spellings hash differently.
    assert Move.from_name("D3") != "D3" and len({Move.from_name("D3"), "D3", "d3"}) == 3
    with pytest.raises(ValueError):
        board.legal_moves.index("a1")


@pytest.mark.parametrize("position", [123, 1.5, b"f5d6", bytearray(Board().to_bytes()), ["f5"], BLACK])
def test_a_position_is_text(position):
    with pytest.raises(TypeError, match="from_bytes"):
        Board(position)


@pytest.mark.parametrize("colour, square", [(BLACK, "E4"), (WHITE, "D4")])
def test_colours_have_no_truth_value(colour, square):
    with pytest.raises(TypeError, match="no truth value"):
        bool(colour)
    disc = Board().piece_at(Move.from_name(square).square)
    with pytest.raises(TypeError):
        if disc:  # meant as "is there a disc": must not quietly hold for one colour only
            pass
    assert disc is colour and Board().turn is BLACK and Board("f5").turn is WHITE


@pytest.mark.parametrize("game, result, winner", [
    ("f5d6c3", "*", None),
    (TWO_WHITE_PASSES, "*", None),            # not over yet: Black still has moves
    (TWO_BLACK_PASSES, "10-54", WHITE),
    ("d3c3f5f4f3d2d1e3b3", "64-0", BLACK),    # 13 discs to none: the 51 empty squares go to Black
    ("d3c5f6e3f3g7c6f2e6c3b5f5g5g6g4g3e2f4b3a3h2h3h8e7d6f1b2b7d7d8b4h1e1c1c2a5a1b1a4d2h5b6f7h6h7d1a2g8f8e8"
     "a7c4c8a6c7a8h4b8g1g2", "32-32", None),
])
def test_result_and_outcome(game, result, winner):
    board = Board(game)
    assert board.result() == result
    outcome = board.outcome()
    if result == "*":
        assert outcome is None and not board.is_game_over()
        return
    assert outcome is not None and outcome.winner is winner is board.winner()
    assert outcome.result() == result == f"{outcome.black}-{outcome.white}"
    assert outcome.black + outcome.white == 64 and outcome.score == board.final_score()


def test_position_keys():
    board = Board("f5d6c3d3c4f4f6f3e6e7")
    images = [board.transform(symmetry) for symmetry in Symmetry]
    assert {image.key() for image in images} == {board.key()}
    assert len({image.key(up_to_symmetry=False) for image in images}) == 8
    # The utility module's keys, and the side to move in the lowest bit.
    k1, k2 = q.CLE_UNIQUE(board.to_bytes())
    assert board.key() == (k1 * 3**32 + k2) * 2
    k1, k2 = q.CLE_SIMPLE(board.to_bytes())
    assert board.key(up_to_symmetry=False) == (k1 * 3**32 + k2) * 2
    other_side = Board.from_bytes(board.to_bytes(), WHITE)
    assert other_side.key() == board.key() + 1 and other_side != board
    # Two move orders reaching one position: equal boards, equal keys.
    assert Board("f5d6c4d3c3") == Board("f5d6c3d3c4")
    assert Board("f5d6c4d3c3").key(up_to_symmetry=False) == Board("f5d6c3d3c4").key(up_to_symmetry=False)
    assert len({play_random(seed).key() for seed in range(20)}) == 20
    with pytest.raises(TypeError):
        hash(board)  # a board changes as moves are pushed: its key is the hashable value


@pytest.mark.parametrize("game, move, flipped", [
    ("", "f5", ["E5"]),
    ("f5d6c3", "d3", ["D4"]),
    ("f5d6c3d3c4f4c5", "b4", ["C4", "D4", "E4", "C5"]),   # two directions
    (BLACK_MUST_PASS, "PA", []),
])
def test_flips(game, move, flipped):
    assert Board(game).flips(move) == [Move.from_name(name) for name in flipped]


@pytest.mark.parametrize("game, move", [("", "a1"), ("", "e5"), ("", "PA"), (BLACK_MUST_PASS, "a6")])
def test_flips_of_illegal_moves(game, move):
    with pytest.raises(IllegalMoveError):
        Board(game).flips(move)


def test_flips_are_the_discs_a_move_turns_over():
    for seed in range(10):
        game = play_random(seed)
        board = Board()
        for move in game.move_stack:
            flipped = board.flips(move)
            before = [board.piece_at(square) for square in range(64)]
            board.push(move)
            changed = [Move(square) for square in range(64)
                       if before[square] is not None and board.piece_at(square) != before[square]]
            assert flipped == changed and (move.is_pass or flipped)


SVG = "{http://www.w3.org/2000/svg}"


def read_picture(text: str) -> tuple[dict[str, list[Move]], str, int]:
    """The squares of each kind of circle, the coordinate labels and the width of an SVG board."""
    root = ElementTree.fromstring(text)
    (frame,) = (rect for rect in root.iter(f"{SVG}rect") if rect.get("class") == "board")
    left, top, side = (float(frame.get(name)) for name in ("x", "y", "width"))
    circles: dict[str, list[Move]] = {}
    for circle in root.iter(f"{SVG}circle"):
        column = int((float(circle.get("cx")) - left) * 8 // side)
        row = int((float(circle.get("cy")) - top) * 8 // side)
        circles.setdefault(circle.get("class"), []).append(Move(8 * row + column))
    labels = "".join(sorted(text.text or "" for text in root.iter(f"{SVG}text")))
    return {kind: sorted(squares) for kind, squares in circles.items()}, labels, int(root.get("width"))


@pytest.mark.parametrize("game", ["", "f5d6c3", BLACK_MUST_PASS, TWO_BLACK_PASSES])
def test_board_picture(game):
    board = Board(game)
    circles, labels, width = read_picture(board._repr_svg_())
    expected = {
        "disc black": [Move(square) for square in range(64) if board.piece_at(square) is BLACK],
        "disc white": [Move(square) for square in range(64) if board.piece_at(square) is WHITE],
        "legal": [move for move in board.legal_moves if not move.is_pass],
        "last-move": [move for move in board.move_stack[-1:] if not move.is_pass],
    }
    assert circles == {kind: squares for kind, squares in expected.items() if squares}
    assert labels == "12345678abcdefgh" and width == 400
    circles, _, width = read_picture(board_svg(board, size=200, legal=False, last_move="a1"))
    assert "legal" not in circles and circles["last-move"] == [Move(0)] and width == 200
