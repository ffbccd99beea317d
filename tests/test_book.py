"""The opening book: the builder on a handful of games, the explorer, book moves in play and
NBoard, and damaged books refused."""

from __future__ import annotations

import functools
import json
import lzma
import os
import re
import shutil
import struct

import pytest

from brakka import Board, Engine, EngineError
from brakka import _engine as native
from brakka.batch import LocalExecutor
from brakka.book import (EXACT, SEARCHED, Book, LibraryFormatError, games_path, key_masks, position_key,
                         read_games)
from brakka.book_build import BuildSettings, build_book, count_positions
from brakka.cli import main
from brakka.formats import parse_line
from brakka.library import Entry, decode_library, encode_library, library_problems, read_library
from brakka.move import BLACK, Move
from brakka.nboard import NBoardAdapter
from brakka.play import play_game
from conftest import data_file, ffo_lines, has_avx2, start_test_engine

pytestmark = pytest.mark.usefixtures("close_test_engines")
needs_engine = pytest.mark.skipif(not has_avx2(), reason="the engine refuses a processor without AVX2")

GAME_COUNT = 60
SETTINGS = BuildSettings(max_ply=6, min_games=3, depth=4)


def fixture_games(count: int = GAME_COUNT) -> list[Board]:
    with lzma.open(data_file("games-wthor-1-300.txt.xz"), "rt") as lines:
        return [Board(parse_line(line)) for _, line in zip(range(count), lines)]


def small_engine(library: object = False) -> Engine:
    """A small engine on any machine: what the builder's tests and the adapter's child start."""
    native._set_test_processors(max(4, os.cpu_count() or 1))
    return Engine(library=library, threads=2, table_mb=6)


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A book of the fixture games, its work folder, and the engine that built it."""
    if not has_avx2():
        pytest.skip("the engine refuses a processor without AVX2")
    folder = tmp_path_factory.mktemp("book")
    path = folder / "BRAKKA.bib"
    with small_engine() as engine:
        summary = build_book(fixture_games, path, SETTINGS, LocalExecutor(engine=engine), folder / "work")
    return path, folder / "work", summary


def test_positions_are_counted_once_per_game_folded_under_symmetry():
    games = fixture_games()
    read, counts = count_positions(games, 3)
    assert read == GAME_COUNT
    start = counts[position_key(Board())]
    black_wins = sum(game.final_score() > 0 for game in games)
    draws = sum(game.final_score() == 0 for game in games)
    assert (start.games, start.wins, start.draws) == (GAME_COUNT, black_wins, draws)
    # The four first moves are one position; every game passes one position of each ply.
    assert len({position_key(Board(move)) for move in ("f5", "d3", "c4", "e6")}) == 1
    for ply in range(4):
        at_ply = [count.games for key, count in counts.items() if _ply(key) == ply]
        assert sum(at_ply) == GAME_COUNT, ply


def _ply(key: tuple[int, int]) -> int:
    from brakka.book import key_masks
    player, opponent = key_masks(key)
    return (player | opponent).bit_count() - 4


class _Interrupted(LocalExecutor):
    """Stops the work after `after` results, as Ctrl-C would."""

    def __init__(self, engine: Engine, after: int) -> None:
        super().__init__(engine=engine)
        self.after = after

    def map(self, job, items, progress=None, total=None):
        for done, result in enumerate(super().map(job, items, progress, total), 1):
            yield result
            if done == self.after:
                raise KeyboardInterrupt


@needs_engine
def test_a_build_resumes_and_gives_the_same_bytes(built, tmp_path):
    path, _, summary = built
    again = tmp_path / "again.bib"
    lines: list[str] = []
    with small_engine() as engine:
        with pytest.raises(KeyboardInterrupt):
            build_book(fixture_games, again, SETTINGS, _Interrupted(engine, 5), tmp_path / "work")
        resumed = build_book(fixture_games, again, SETTINGS, LocalExecutor(engine=engine), tmp_path / "work",
                             report=lines.append, every=0.0)
    assert resumed.searched_now == summary.positions - 5
    assert any(re.search(rf"5 positions valued already, {summary.positions - 5} to go", line) for line in lines)
    assert any(re.search(r"valuing positions: \d+/\d+ done, [\d.,]+/s", line) for line in lines), lines
    assert again.read_bytes() == path.read_bytes()
    assert games_path(again).read_bytes() == games_path(path).read_bytes()


@needs_engine
def test_the_book_holds_shares_and_minimaxed_scores(built):
    path, _, summary = built
    library = read_library(path)
    assert library_problems(library) == []
    assert summary.positions == library.entry_count and summary.per_ply[:SETTINGS.max_ply + 1] == library.counts[:7]
    book = Book.load(path)
    games = fixture_games()
    start = book.entry(Board())
    assert start is not None and start.games == GAME_COUNT
    assert start.win == pytest.approx(sum(g.final_score() > 0 for g in games) / GAME_COUNT)
    kinds = set()
    for ply_entries in library.plies:
        for entry in ply_entries:
            kinds.add(entry.kind)
            board = Board("".join("X" if entry.player >> s & 1 else "O" if entry.opponent >> s & 1 else "-"
                                  for s in range(64)) + " X")
            here = book.entry(board)
            assert here is not None and here.score == entry.score
            # Minimax: no move into the book is better than the position's score (scores are rounded).
            for move in book.moves(board):
                assert move.score <= here.score + 1, (board.board_string(), move)
                assert move.win + move.draw + move.loss == pytest.approx(1.0)
    assert kinds == {SEARCHED}  # no position this early has few enough empty squares to solve


def endgame_games() -> list[Board]:
    """Two games from FFO #1 (14 empty squares) played to the end by the first and the last legal move."""
    games = []
    for pick in (0, -1):
        board = Board(ffo_lines(1, 1)[0])
        while not board.is_game_over():
            board.push(board.legal_moves[pick])
        games.append(board)
    return games


@needs_engine
def test_positions_few_enough_to_solve_get_exact_scores(tmp_path):
    path = tmp_path / "endgame.bib"
    settings = BuildSettings(max_ply=59, min_games=1, depth=4, exact_empties=14)
    with small_engine() as engine:
        build_book(endgame_games, path, settings, LocalExecutor(engine=engine), tmp_path / "work")
        library = read_library(path)
        assert {e.kind for e in library.entries()} == {EXACT} and library.entry_count > 20
        book = Book.load(path)
        for game in endgame_games():
            board = game.root()
            for move in game.move_stack:
                if not board.must_pass():
                    assert book.entry(board).score == engine.solve(board).score.value, board.board_string()
                board.push(move)


@needs_engine
def test_scores_of_another_kind_never_change_a_search(built, tmp_path):
    path, _, _ = built
    # The book's positions, all scored +64 but not as exact, and at each ply one exact entry elsewhere,
    # so that the searches do look the positions up.
    entries = [Entry(e.player, e.opponent, 64, SEARCHED) for e in read_library(path).entries()]
    elsewhere = [Entry((1 << (ply + 4)) - 1, 0, 0, EXACT) for ply in range(SETTINGS.max_ply + 1)]
    wrong = tmp_path / "wrong.bib"
    wrong.write_bytes(encode_library(entries + elsewhere))
    board = Board("f5")
    answers = []
    for library_file in (False, wrong):
        with small_engine(library_file) as engine:
            answers.append([str(m) for m in engine.analyse(board, 6)])
    assert answers[0] == answers[1]


def _damaged(data: bytes, how: str) -> bytes:
    library = bytearray(data)
    n = struct.unpack_from("<i", library, 4)[0]
    first = 984
    if how == "counts":  # one entry more at ply 0 than the file holds
        struct.pack_into("<i", library, 24, struct.unpack_from("<i", library, 24)[0] + 1)
    elif how == "score":  # the first record's score
        struct.pack_into("<b", library, first + 16 * n + 8, 70)
    elif how == "order":  # the first two keys of ply 2 exchanged (with their second keys)
        counts = struct.unpack_from("<60i", library, 24)
        at = sum(counts[:2])
        for block in (first, first + 8 * n):
            a, b = struct.unpack_from("<QQ", library, block + 8 * at)
            struct.pack_into("<QQ", library, block + 8 * at, b, a)
    return bytes(library)


@needs_engine
@pytest.mark.parametrize("how, message", [
    ("counts", "corrupted"),                 # the engine's own checks
    ("score", "corrupted"),
    ("order", "not in strictly ascending order"),  # what its lookups would silently miss
])
def test_a_damaged_book_is_refused(built, tmp_path, capsys, how, message):
    path, _, _ = built
    damaged = tmp_path / "BRAKKA.bib"
    damaged.write_bytes(_damaged(path.read_bytes(), how))
    with pytest.raises(EngineError, match=message):
        small_engine(damaged)
    if how != "order":
        with pytest.raises(LibraryFormatError):
            decode_library(damaged.read_bytes())
        assert main(["book", "--book", str(damaged), "start"]) == 2
        assert "not a library the engine loads" in capsys.readouterr().err


@needs_engine
def test_the_explorer_lists_book_moves_with_their_shares(built, capsys):
    path, _, _ = built
    assert main(["book", "--book", str(path), "start", "f5", "f5d6c3d3c4f4c5b3c2e6c6b4b5d2e3a6c1b1"]) == 0
    out = capsys.readouterr().out.split("\n\n")
    assert out[0].startswith(f"start: Black to move\nin the book: {GAME_COUNT} games, Black wins ")
    # The four first moves lead to one position: one line, its games counted once, naming the others.
    assert re.search(r"^  F5 +60 +\d+\.\d% +\d+\.\d% +\d+\.\d% +[+-]\d+  search \(= D3 C4 E6\)$", out[0], re.M), out[0]
    assert not re.search(r"^ +(D3|C4|E6) ", out[0], re.M)
    # From the start, the most played lines too, each once whatever its orientation, from F5.
    lines = out[0].split("most played lines (Black's score at their end):\n")[1].splitlines()
    assert lines and all(re.fullmatch(r"  f5[a-h1-8]{10} +[\d,]+ games  [+-]\d+ \(search\)", line) for line in lines)
    assert len({line.split()[0] for line in lines}) == len(lines)
    assert "most played lines" not in out[1] and out[1].startswith("f5: White to move\nin the book:")
    assert out[2].rstrip().endswith("no book move")
    assert main(["book", "--book", str(path), "--json", "f5"]) == 0
    record = json.loads(capsys.readouterr().out)
    assert record["in_book"] and record["moves"]
    book = Book.load(path)
    assert [m["move"] for m in record["moves"]] == [str(m.move) for m in book.moves(Board("f5"))]
    assert sum(m["games"] for m in record["moves"]) <= book.entry(Board("f5")).games
    assert main(["book", "--book", str(path), "--json", "--lines", "0", "start"]) == 0
    (first,) = json.loads(capsys.readouterr().out)["moves"]
    assert (first["move"], first["same"], first["games"]) == ("F5", ["D3", "C4", "E6"], GAME_COUNT)


@needs_engine
def test_moves_into_one_position_are_one_book_move(built):
    """Each position a move leads to is listed once, whichever symmetry the moves reach it by, with every
    legal move leading into the book named once."""
    path, _, _ = built
    book = Book.load(path)
    for line in ("", "f5", "f5d6", "f5f6", "f5d6c3", "f5d6c3d3c4"):
        board = Board(line)
        moves = book.moves(board)
        keys = []
        for booked in moves:
            for move in booked.all_moves:
                after = board.copy()
                after.push(move)
                keys.append(position_key(after))
                assert book.entry(after).games == booked.games, (line, move)
            assert len(set(keys[-len(booked.all_moves):])) == 1, (line, booked)
        assert len(set(keys)) == len(moves), line
        into_book = [m for m in board.legal_moves if book.entry(_after(board, m)) is not None]
        assert sorted(str(m) for b in moves for m in b.all_moves) == sorted(map(str, into_book)), line


# White to move, 13 empty squares: H8 leaves Black a pass, F2 does not.
BEFORE_A_PASS = ("f5d6c6f6e6f4c3c4c5e7f3d3f7g5f8e3d2c1e1b4h6h4a4c2e2b5g6d8h5h7g4a3a2f1d1b3e8g8d7b6a5c8c7b2b1"
                 "a1g7")


def test_book_moves_are_seen_from_the_side_that_plays_them_passes_included(tmp_path):
    # After H8 the book holds the position after Black's pass, White to move again: its shares and
    # score are White's as they stand.  After F2 they are Black's, turned.
    board = Board(BEFORE_A_PASS)
    entries = []
    for name, passes in (("H8", True), ("F2", False)):
        after = _after(board, Move.from_name(name))
        assert after.must_pass() == passes and not after.is_game_over()
        if passes:
            after.push("PA")
        player, opponent = key_masks(position_key(after))
        entries.append(Entry(player, opponent, 10, SEARCHED, 0.75, 0.125))
    path = tmp_path / "passes.bib"
    path.write_bytes(encode_library(entries))
    found = {str(m.move): (m.score, m.win, m.draw, m.loss, m.same) for m in Book.load(path).moves(board)}
    assert found == {"H8": (10, 0.75, 0.125, 0.125, ()), "F2": (-10, 0.125, 0.125, 0.75, ())}


def _after(board: Board, move: Move) -> Board:
    after = board.copy()
    after.push(move)
    return after


@needs_engine
def test_engine_book_and_book_moves_in_play(built):
    path, _, _ = built
    with small_engine(path) as engine:
        assert engine.library == path
        assert engine.book("f5") == Book.load(path).moves(Board("f5"))
        best = engine.book_move(Board("f5"))
        assert best is not None and best.score == max(m.score for m in engine.book("f5"))
        lines: list[str] = []
        play_game(engine, Board(), human=None, depth=2, exact_from=8, write=lines.append)
    played = [line for line in lines if line.startswith(("Black plays", "White plays"))]
    assert played[0].startswith("Black plays ") and "(book move: 60 games, score " in played[0]
    assert sum("book move" in line for line in played) >= 2 and "Game over" in lines[-1]
    with small_engine() as engine:
        with pytest.raises(EngineError, match="no opening book"):
            engine.book("start")
        assert engine.book_move(Board()) is None


def book_engine(path: str) -> Engine:
    """The adapter's child: the engine with the test book."""
    return small_engine(path)


@needs_engine
def test_nboard_plays_a_book_move_and_says_so(built, capsys):
    path, _, _ = built
    board = Board("f5")
    NBoardAdapter(functools.partial(book_engine, str(path))).run(
        ["nboard 2", "set depth 4", f"set game {board.ggf()}", "go"], print)
    lines = capsys.readouterr().out.splitlines()
    best = Book.load(path).best_move(board)
    assert best is not None
    assert f"book {best.move} {best.score:.2f} {best.games} 0" in lines
    (played,) = [n for n, line in enumerate(lines) if line.startswith(f"=== {best.move}/{best.score:.2f}/")]
    assert lines[played + 1] == f"status Brakka: book move {best.move} ({best.games} games, score {best.score:+d} search)"


def _partly_in_book(book: Book) -> Board:
    """A position of the book's most played line with moves both into the book and out of it."""
    board = Board()
    while moves := book.moves(board):
        if sum(len(m.all_moves) for m in moves) < len(board.legal_moves):
            return board
        board.push(moves[0].move)
    raise AssertionError("no position of the line has moves out of the book")


@needs_engine
@pytest.mark.parametrize("where", ["start", "partly in the book"])
def test_an_nboard_hint_shows_the_book_moves_then_searches_the_others(built, capsys, where):
    path, _, _ = built
    book = Book.load(path)
    board = Board() if where == "start" else _partly_in_book(book)
    NBoardAdapter(functools.partial(book_engine, str(path))).run(
        ["nboard 2", "set depth 4", f"set game {board.ggf()}", "hint 2"], print)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == ["set myname Brakka", "status 4 plies: midgame search"], lines
    # The book's moves at once, best first, every square into the book with the numbers of where it leads.
    booked = sorted(book.moves(board), key=lambda m: (-m.score, -m.games))
    expected = [f"book {move} {m.score:.2f} {m.games} 0" for m in booked for move in m.all_moves]
    assert lines[2:2 + len(expected)] == expected
    if where == "start":  # the four first moves: one position, on four squares
        assert [line.split()[1] for line in expected] == ["F5", "D3", "C4", "E6"]
        assert {tuple(line.split()[2:]) for line in expected} == {(expected[0].split()[2], str(GAME_COUNT), "0")}
    # Then the search, for the moves outside the book only: they keep their book lines.
    searched = [line.split()[1][:2] for line in lines if line.startswith("search ")]
    in_book = {line.split()[1] for line in expected}
    assert not in_book & set(searched), lines
    # The answer: the 2 best of them, and again every one shown on the way.
    last = max(n for n, line in enumerate(lines) if line.startswith("nodestats"))
    thinking = {line.split()[1][:2] for line in lines[:last] if line.startswith("search ")}
    answer = [line.split()[1][:2] for line in lines[last:] if line.startswith("search ")]
    assert len(answer) >= min(2, len(board.legal_moves) - len(in_book)) and thinking <= set(answer), lines
    assert lines[-1] == "status Brakka is waiting"


def test_the_games_file_must_match_its_library(tmp_path):
    library = tmp_path / "x.bib"
    library.write_bytes(encode_library([Entry(0x0000001008000000, 0x0000000810000000, 0)]))
    assert read_games(games_path(library), 1) is None  # none: the explorer shows no counts
    games_path(library).write_bytes(b"BKG1" + struct.pack("<II", 1, 7))
    assert read_games(games_path(library), 1) == [7] and read_games(games_path(library), 2) is None
    assert Book.load(library).entry(Board()).games == 7


@needs_engine
def test_the_build_command_reads_game_files_and_reports(tmp_path, capsys):
    games = str(data_file("games-wthor-1-300.txt.xz"))
    path = tmp_path / "cli.bib"
    command = ["book", "build", games, "--ply", "3", "--min-games", "2", "--depth", "2", "--work",
               str(tmp_path / "work"), "--book", str(path)]
    assert main(command, engines=small_engine) == 0
    out, err = capsys.readouterr()
    summary = json.loads(out)
    assert summary["games"] == 300 and summary["positions"] == read_library(path).entry_count
    assert summary["settings"]["max_ply"] == 3 and "valuing positions: " in err
    assert main(command, engines=small_engine) == 0  # resumed: nothing left to value
    assert json.loads(capsys.readouterr().out)["searched_now"] == 0
    for bad in (["book", "build"], ["book", "build", str(tmp_path / "missing.txt")]):
        assert main(bad, engines=small_engine) == 2
    assert capsys.readouterr().err.count("brakka: error: ") == 2
