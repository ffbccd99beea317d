"""The brakka command: exit codes and output on good and bad input.

Commands that need the engine run over the package's engine module ``brakka._engine``
(told to see 4 processors on smaller machines), handed to `main` as the engine maker.
"""

from __future__ import annotations

import bz2
import gzip
import io
import json
import lzma
import os
import pathlib
import re
import tracemalloc

import pytest

from brakka import Board, Engine
from brakka.cli import COMMANDS, build_parser, main
from brakka import _engine as native
from conftest import ffo_lines, has_avx2

FINISHED_GAME = ("f5d6c6f6e6f4c3c4c5e7f3d3f7g5f8e3d2c1e1b4h6h4a4c2e2b5g6d8h5h7g4a3a2f1d1b3e8g8d7b6a5c8"
                 "c7b2b1a1g7h8a6b7f2g3h3h2h1g1g2a8a7b8")
BLACK_MUST_PASS = FINISHED_GAME[:96]


needs_engine = pytest.mark.skipif(not has_avx2(), reason="the engine refuses a processor without AVX2")


def native_engines(library: bool = False, **sizes: int) -> Engine:
    native._set_test_processors(max(4, os.cpu_count() or 1))
    return Engine(module=native, library=library, **sizes)


def two_core_engines(library: bool = False) -> Engine:
    native._set_test_processors(2)
    return Engine(module=native, library=library)


@pytest.fixture(autouse=True)
def real_processor_count():
    yield
    native._set_test_processors(0)


def run(capsys, *argv: str, engines=native_engines) -> tuple[int, str, str]:
    code = main(list(argv), engines=engines)
    out, err = capsys.readouterr()
    return code, out, err


# ---------------------------------------------------------------------- bad input


@pytest.fixture
def bad_file(tmp_path) -> pathlib.Path:
    path = tmp_path / "bad.obf"
    path.write_text("% a comment\n" + "-" * 27 + "OX------XO" + "-" * 27 + " X;\n" + "-" * 64 + " X; G8:x;\n")
    return path


BAD_INPUT = [
    (("show", "f5d6z9"), 2, "brakka: error: #1: transcript: 'z9' at character 5 is not a square name"),
    (("solve", "f5d6c3"), 2, "brakka: error: #1: 57 empty squares; solving takes at most 32"),
    (("wld", "BAD_FILE"), 2, "brakka: skipped bad.obf:2: 60 empty squares; solving takes at most 32\n"
                             "brakka: skipped bad.obf:3: OBF: 'G8:x' is not MOVE:score\n"
                             "brakka: error: no position to analyse (2 lines skipped)"),
    (("solve", "EMPTY_FILE"), 2, "brakka: error: EMPTY_FILE: no position in this file"),
    (("solve", "no/such/file.obf"), 2, "brakka: error: no/such/file.obf: no such file"),
    (("analyse", "start"), 3, "brakka: error: engine: CPU has less than 4 Cores"),
    (("analyse", "start", "--threads", "0"), 2, "brakka analyse: error: argument --threads: thread count 0 is "
                                                "outside 1..8"),
    (("solve", "start", "--hash", "5"), 2, "brakka solve: error: argument --hash: table size 5 is outside "
                                           "6..12288"),
]


@pytest.mark.parametrize("argv, code, message", BAD_INPUT)
def test_bad_input_gives_one_line(capsys, bad_file, argv, code, message):
    empty = bad_file.parent / "empty.obf"
    empty.write_text("% nothing but a comment\n\n")
    argv = tuple(str(bad_file) if arg == "BAD_FILE" else str(empty) if arg == "EMPTY_FILE" else arg for arg in argv)
    message = message.replace("EMPTY_FILE", str(empty))
    try:
        result, out, err = run(capsys, *argv, engines=two_core_engines)
    except SystemExit as usage:  # argparse refuses an option's value before the command runs
        (result, out, err) = (usage.code, *capsys.readouterr())
    assert (result, err, out) == (code, message + "\n", "")


def test_usage_errors_and_help_come_from_the_table(capsys):
    with pytest.raises(SystemExit) as stop:
        main(["analyse", "start", "--depth", "61"])
    assert stop.value.code == 2
    assert capsys.readouterr().err == "brakka analyse: error: argument --depth/-d: depth 61 is outside 2..60\n"
    with pytest.raises(SystemExit):
        main(["--help"])
    listing = capsys.readouterr().out
    for command in COMMANDS:
        assert command.name in listing
        with pytest.raises(SystemExit):
            main([command.name, "--help"])
        text = capsys.readouterr().out
        for option in command.options:
            assert option.flags[0].lstrip("-") in text, (command.name, option.flags)


def test_show_needs_no_engine(capsys):
    code, out, _ = run(capsys, "show", BLACK_MUST_PASS, engines=two_core_engines)
    assert code == 0
    assert "Black (X) to move, 12 empty squares" in out and "legal moves: PA" in out
    assert f"transcript: {BLACK_MUST_PASS}" in out
    assert Board(out.split("GGF: ")[1].strip()) == Board(BLACK_MUST_PASS)
    code, out, _ = run(capsys, "show", FINISHED_GAME, engines=two_core_engines)
    assert code == 0 and "\ngame over: 10-54 (White wins by 44)\nboard string: " in out


# ---------------------------------------------------------------------- with the engine


@needs_engine
def test_problem_file_with_checks_and_summary(capsys, tmp_path):
    lines = ffo_lines(1, 7)
    lines[6] = lines[6].replace("A6:+8", "A6:+10")  # FFO #7's best score, misprinted
    path = tmp_path / "ffo.obf"
    path.write_text("\n".join(lines) + "\n")
    code, out, _ = run(capsys, "solve", str(path))
    rows = out.splitlines()
    assert code == 1
    assert rows[0].split() == ["position", "empties", "side", "move", "score", "expected", "check", "time", "nodes"]
    assert rows[1].split()[:7] == ["ffo.obf:1", "14", "X", "G8", "+18", "+18", "ok"]
    assert rows[7].split()[:7] == ["ffo.obf:7", "14", "X", "A6", "+8", "+10", "WRONG"]
    assert rows[8].strip() == "score +8 instead of +10"
    assert rows[9].startswith("7 positions, 6 of 7 checked right, 1 wrong; total time ")


@needs_engine
def test_json_output(capsys):
    line = ffo_lines(1, 1)[0]
    code, out, _ = run(capsys, "solve", "--json", "--complete", line)
    position, last = map(json.loads, out.splitlines())
    assert code == 0 and last["command"] == "solve"
    assert (position["best"], position["score"], position["kind"], position["check"]) == ("G8", 18, "exact", "ok")
    listed = dict(part.strip().split(":") for part in line.split(";")[1:] if part.strip())
    assert {move["move"]: move["value"] for move in position["moves"]} == {m: int(s) for m, s in listed.items()}
    assert last["summary"]["positions"] == 1 and last["summary"]["wrong"] == 0 and position["nodes"] > 0
    assert all(move["pv"][0] == move["move"] for move in position["moves"])


@needs_engine
def test_a_file_with_unusable_lines_is_solved_but_for_them(capsys, tmp_path):
    # A finished game is usable: its final score is the answer.
    good = ffo_lines(1, 2)
    path = tmp_path / "mixed.obf"
    path.write_text("\n".join([good[0], "not a position", FINISHED_GAME, "f5d6c3d3c4f4f6f3e6e7", good[1]]) + "\n")
    code, out, err = run(capsys, "solve", "--json", str(path))
    assert code == 4
    assert err.splitlines() == [f"brakka: skipped mixed.obf:{n}: " + reason for n, reason in [
        (2, "transcript: 'no' at character 1 is not a square name"),
        (4, "50 empty squares; solving takes at most 32")]] + [
        "[1/3] mixed.obf:1", "[2/3] mixed.obf:3", "[3/3] mixed.obf:5"]
    lines = [json.loads(line) for line in out.splitlines()]
    # In file order: the skipped lines where they were read.
    assert [entry.get("position") for entry in lines] == [f"mixed.obf:{n}" for n in range(1, 6)] + [None]
    assert [entry.get("check") for entry in lines[:5]] == ["ok", None, None, None, "ok"]
    assert [entry.get("skipped", "")[:3] for entry in lines[1:4]] == ["tra", "", "50 "]
    assert {key: lines[2][key] for key in ("game_over", "result", "score", "kind")} == {
        "game_over": True, "result": "10-54", "score": -44, "kind": "exact"}
    assert lines[5]["summary"]["positions"] == 3 and lines[5]["summary"]["skipped"] == 2
    code, out, _ = run(capsys, "solve", str(path))
    assert code == 4 and out.splitlines()[-1].endswith("; 2 lines skipped")
    assert "mixed.obf:3" in out and "game over: 10-54 (White wins by 44)" in out


FFO30 = "-XXX----X-XOO---XXOXOO--XOXOXO--XOOXOXXXXOOXXOX---OOOOO--XXXXX-- X;"  # a draw: G3 +0
FFO40 = "O--OOOOX-OOOOOOXOOXXOOOXOOXOOOXXOOOOOOXX---OOOOX----O--X-------- X;"  # A2 +38, C1 +30; 10 moves
PARTIAL_OK = "check: ok: the best score"  # then what else it compared, and "(it lists 1 of 10 moves)"


@needs_engine
@pytest.mark.parametrize("command, line, code, check", [
    # The README's example: the line lists A2 alone; the solvers may find another win first.
    ("wld", f"{FFO40} A2:+38;", 0, PARTIAL_OK),
    ("solve", f"{FFO40} A2:+38;", 0, PARTIAL_OK),
    ("solve", f"{FFO40} C1:+30;", 0, PARTIAL_OK),  # a move that is not the best: the best may do better
    # What the line lists is still checked: a listed score, and a best no listed move beats.
    ("solve", f"{FFO40} A2:+36;", 1, "check: WRONG: A2 +38 instead of +36"),
    ("solve", f"{FFO40} C1:+40;", 1, "check: WRONG: score +38, but the line lists C1 +40"),
    ("wld", f"{FFO30} G2:+2;", 1, "check: WRONG: draw, but the line lists G2 +2"),
], ids=["wld", "solve", "solve-other-move", "solve-wrong-score", "solve-better-listed", "wld-better-listed"])
def test_a_line_that_lists_some_moves_is_checked_for_those(capsys, command, line, code, check):
    result, out, _ = run(capsys, command, line)
    assert result == code
    assert out.splitlines()[-1].startswith(check), out
    assert result or out.splitlines()[-1].endswith("agree with the line (it lists 1 of 10 moves)"), out


@needs_engine
@pytest.mark.parametrize("argv, expected", [
    # Without --complete the moves beside the best are those the solver met on its way,
    # which depends on the network's move ordering: only the best is certain.
    (("wld", "FFO3"), ["    D1      win       win", "check: ok"]),
    (("analyse", "start", "-d", "4"), ["Black (X) to move, 60 empty squares", "search to depth 4: "]),
    (("solve", BLACK_MUST_PASS), ["    PA      -46", "exact solve: 1 move in"]),
    # A finished game: its final score is the answer, from the side the position names to move.
    (("solve", FINISHED_GAME), ["game over: 10-54 (White wins by 44)", "final score: -44 for Black"]),
    (("wld", FINISHED_GAME), ["final score: loss for Black"]),
    (("solve", "--threads", "2", "--hash", "6", "FFO3"), ["    D1       +2", "check: ok: the best score"]),
])
def test_single_position_tables(capsys, argv, expected):
    argv = tuple(ffo_lines(3, 3)[0] if arg == "FFO3" else arg for arg in argv)
    code, out, _ = run(capsys, *argv)
    assert code == 0
    for fragment in expected:
        assert fragment in out


@needs_engine
def test_analyse_gives_every_position_its_table(capsys):
    code, out, _ = run(capsys, "analyse", "start", "f5d6c3", "-d", "4")
    sections = out.split("\n\n")
    assert code == 0 and len(sections) == 3, out
    for label, section, moves in (("#1", sections[0], 4), ("#2", sections[1], 4)):
        lines = section.splitlines()
        assert lines[0] == f"{label}:" and "principal variation" in lines[11]
        assert len(lines) == 12 + moves + 1 and lines[-1].startswith(f"search to depth 4: {moves} moves in ")
    assert sections[2].startswith("2 positions; total time ")


def test_analyse_has_one_default_depth():
    from brakka.limits import DEFAULT_DEPTH
    import inspect
    parsed = build_parser().parse_args(["analyse", "start"])
    assert parsed.depth == DEFAULT_DEPTH == inspect.signature(Engine.analyse).parameters["depth"].default


@needs_engine
def test_play_a_scripted_game(capsys, monkeypatch):
    monkeypatch.setattr("sys.stdin", io.StringIO("f5\nhint\nzz\nc1\nundo\nundo\nquit\n"))
    code, out, _ = run(capsys, "play", "--depth", "4")
    assert code == 0
    assert "White plays " in out and "hint: " in out
    assert "Thinking (search to depth 4)..." in out
    # The start position with Black's four moves marked.
    assert "3 . . . * . . . .\n4 . . * o x . . .\n5 . . . x o * . .\n6 . . . . * . . ." in out
    assert "(* legal moves)" in out
    assert "'zz' is not a move" in out and "C1 is not legal here" in out
    assert out.count("Nothing to undo.") == 1
    assert out.rstrip().endswith("Game left after 0 plies: (no moves)")
    # The engine against itself from FFO #20 (6 empty squares) to the end.
    code, out, _ = run(capsys, "play", "--colour", "none", ffo_lines(20, 20)[0])
    assert code == 0 and "Game over: " in out


def test_version_and_show_of_files(capsys, tmp_path, monkeypatch):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    out = capsys.readouterr().out
    assert stop.value.code == 0 and re.fullmatch(r"brakka \S+ \(engine 9\.3d\)\n", out)
    path = tmp_path / "two.txt"
    path.write_text("f5d6c3\nnot a position\nstart\n")
    monkeypatch.setattr("sys.stdin", io.StringIO("f5f6\n"))
    code, out, err = run(capsys, "show", str(path), "-", engines=two_core_engines)
    assert code == 4 and err == "brakka: skipped two.txt:2: transcript: 'no' at character 1 is not a square name\n"
    assert [line for line in out.splitlines() if line.endswith(":")] == ["two.txt:1:", "two.txt:3:", "stdin:1:"]
    assert out.count("legal moves: ") == 3
    picture = tmp_path / "board.svg"
    code, _, _ = run(capsys, "show", "--svg", str(picture), BLACK_MUST_PASS, engines=two_core_engines)
    assert code == 0 and picture.read_text().startswith("<svg")
    code, _, err = run(capsys, "show", "--svg", str(picture), str(path), engines=two_core_engines)
    assert code == 2 and err.endswith("brakka: error: --svg draws one position; 2 were given\n")


@needs_engine
def test_complete_solve_rows_list_every_move_and_tables_count_nodes(capsys, tmp_path):
    lines = ffo_lines(1, 2)
    path = tmp_path / "two.obf"
    path.write_text("\n".join(lines) + "\n")
    code, out, _ = run(capsys, "solve", "--complete", str(path))
    rows = out.splitlines()
    assert code == 0 and rows[0].split()[-1] == "nodes"
    listed = dict(part.strip().split(":") for part in lines[0].split(";")[1:] if part.strip())
    shown = [part.split() for part in rows[2].strip().split(", ")]
    assert {move: int(score) for move, score in shown} == {m: int(s) for m, s in listed.items()}
    assert [int(score) for _, score in shown] == sorted((int(s) for s in listed.values()), reverse=True)
    assert "nodes/s" in rows[-1]
    code, out, _ = run(capsys, "analyse", "-d", "4", "f5d6c3")
    assert code == 0 and "nodes/s" in out and "principal variation" in out


# ---------------------------------------------------------------------- one reader for every command

# The WTHOR file's game of 1979 cut after 46 moves (14 empty squares, three passes of White), as a
# line of the game files; FFO #1 as an OBF line with its scores; a line no command can read.
GAME_LINE = ("f5f6e6f4e3d3f3f2e2f1g4g6g5e7d6h3h4g3h2c4h5d7e8d8c8c7h6f7d1d2b6b7a6a5a4g2e1g7g1b8a8h1h7h8g8f8"
             " 60 58 1979")
FFO1 = "--XXXXX--OOOXX-O-OOOXXOX-OXOXOXXOXXXOXXX--XOXOXX-XXXOOO--OOOOO-- X; G8:+18; H1:+12; H7:+6; A2:+6;"
READER_LINES = [GAME_LINE, FFO1, "% a comment", "f5f5 12"]
ILLEGAL = "transcript: move 2 (f5) is illegal: not a legal move for White"
NO_MOVES = "no moves to review: a position, not a game"

# (argument, label of its lines, the lines it takes)
READER_INPUTS = [pytest.param(*row, id=row[0]) for row in [
    ("games.txt", "games.txt", {1, 2, 3, 4}),
    ("games.txt.xz", "games.txt.xz", {1, 2, 3, 4}),
    ("games.txt.gz", "games.txt.gz", {1, 2, 3, 4}),
    ("games.txt.bz2", "games.txt.bz2", {1, 2, 3, 4}),
    ("games.txt:1-3", "games.txt", {1, 2, 3}),
    ("-", "stdin", {1, 2, 3, 4}),
]]
# (argv before the input, the lines the command works on, those it skips: {line: reason})
READER_COMMANDS = [pytest.param(*row, id=row[0][0]) for row in [
    (("show",), {1, 2}, {4: ILLEGAL}),
    (("solve", "--json", "--no-progress"), {1, 2}, {4: ILLEGAL}),
    (("wld", "--json", "--no-progress"), {1, 2}, {4: ILLEGAL}),
    (("analyse", "--json", "--no-progress", "-d", "2"), {1, 2}, {4: ILLEGAL}),
    (("review", "--json", "--no-progress", "-d", "2", "--exact", "14"), {1}, {2: NO_MOVES, 4: ILLEGAL}),
]]


def labels_shown(command: str, out: str) -> tuple[list[str], list[str], list[dict]]:
    """The labels of what a command worked on and of what it listed as skipped, and its JSON objects."""
    if command == "show":
        return [line[:-1] for line in out.splitlines() if line.endswith(":")], [], []
    objects = [json.loads(line) for line in out.splitlines()]
    key = "game" if command == "review" else "position"
    done = [entry[key] for entry in objects if key in entry and "skipped" not in entry
            and (command != "review" or "summary" in entry)]
    return done, [entry[key] for entry in objects if "skipped" in entry], objects


@needs_engine
@pytest.mark.parametrize("argument, label, taken", READER_INPUTS)
@pytest.mark.parametrize("argv, used, skipped", READER_COMMANDS)
def test_every_command_reads_every_input_alike(capsys, monkeypatch, tmp_path, argument, label, taken, argv, used,
                                               skipped):
    text = "\n".join(READER_LINES) + "\n"
    openers = {".xz": lzma.open, ".gz": gzip.open, ".bz2": bz2.open}
    opener = openers.get(pathlib.Path(argument).suffix, open)
    with opener(tmp_path / "games.txt" if argument.startswith("games.txt:") else tmp_path / argument, "wt",
                encoding="utf-8") as handle:
        handle.write(text)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.stdin", io.StringIO(text))
    code, out, err = run(capsys, *argv, argument)
    skipped = {line: reason for line, reason in skipped.items() if line in taken}
    assert code == (4 if skipped else 0)
    assert err.splitlines() == [f"brakka: skipped {label}:{line}: {reason}" for line, reason in skipped.items()]
    done, listed, objects = labels_shown(argv[0], out)
    assert done == [f"{label}:{line}" for line in sorted(used & taken)]
    assert listed == ([] if argv[0] == "show" else [f"{label}:{line}" for line in skipped])
    if argv[0] == "solve":
        assert [entry.get("check") for entry in objects[:2]] == [None, "ok"]  # FFO #1's scores, kept


@pytest.mark.parametrize("line, transcript", [(GAME_LINE, GAME_LINE.split()[0]), ("f5 d6 c3 d3 c4 -12", "f5d6c3d3c4"),
                                              ("f5d6c3d3c4 +12.5 0", "f5d6c3d3c4")])
def test_show_takes_a_line_of_the_game_files_as_an_argument(capsys, line, transcript):
    code, out, _ = run(capsys, "show", line, engines=two_core_engines)
    assert code == 0 and f"transcript: {transcript}\n" in out


# ---------------------------------------------------------------------- input that is large, broken or marked

POSITION_LINE = "-" * 27 + "OX------XO" + "-" * 27 + " X"  # the start position as a board string
PADDING = "% " + "padding " * 12 + "\n"  # a comment line: read and passed over


def big_file(path: pathlib.Path, megabytes: int, tail: str = "") -> pathlib.Path:
    """A gzip file of two positions, then `megabytes` of comment lines, then `tail`."""
    count = megabytes * 1_000_000 // len(PADDING)
    with gzip.open(path, "wt", encoding="utf-8", compresslevel=1) as handle:
        handle.write(f"{POSITION_LINE}\nf5d6c3\n")
        for _ in range(count // 1000):
            handle.write(PADDING * 1000)
        handle.write(tail)
    return path


def peak_memory(call) -> tuple[object, int]:
    tracemalloc.start()
    try:
        result = call()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("argument, shown", [
    ("big.txt.gz:1-2", ["big.txt.gz:1:", "big.txt.gz:2:"]),        # only what the range needs is decompressed
    ("big.txt.gz", ["big.txt.gz:1:", "big.txt.gz:2:", None]),      # the whole file, a line at a time
], ids=["range", "whole"])
def test_large_files_are_read_a_line_at_a_time(capsys, tmp_path, monkeypatch, argument, shown):
    # 50 MB of text, and a last line of 20 MB that holds no position.
    big_file(tmp_path / "big.txt.gz", 50, tail="f5" * 10_000_000 + "\n" + "f5d6\n")
    monkeypatch.chdir(tmp_path)
    code, peak = peak_memory(lambda: main(["show", argument], engines=two_core_engines))
    out, err = capsys.readouterr()
    assert peak < 8_000_000, f"{peak:,} bytes at the peak"
    labels = [line for line in out.splitlines() if line.endswith(":")]
    if shown[-1] is None:  # the long line is skipped, the one after it read
        (skipped,) = err.splitlines()
        assert re.fullmatch(r"brakka: skipped big\.txt\.gz:\d+: the line is longer than [\d,]+ characters",
                            skipped), skipped
        assert code == 4 and labels[:2] == shown[:2] and len(labels) == 3 and labels[2].startswith("big.txt.gz:")
    else:
        assert (code, labels, err) == (0, shown, "")


COMPRESS = {".gz": gzip.compress, ".xz": lzma.compress, ".bz2": bz2.compress}


def damaged(data: bytes, suffix: str, damage: str) -> bytes:
    """`data` compressed by `suffix`'s format, then damaged."""
    if damage == "not compressed":
        return data
    packed = bytearray(COMPRESS[suffix](data))
    if damage == "cut":
        return bytes(packed[:len(packed) // 2])
    if suffix == ".gz":
        packed[10] = 0x07  # the first deflate block: a block type that does not exist
    else:
        for at in range(len(packed) // 3, len(packed) // 3 + 16):
            packed[at] ^= 0x5A
    return bytes(packed)


@pytest.mark.parametrize("suffix", COMPRESS)
@pytest.mark.parametrize("damage", ["corrupt", "cut", "not compressed"])
def test_a_broken_compressed_file_is_bad_input(capsys, tmp_path, suffix, damage):
    data = damaged("".join(f"{POSITION_LINE}\n" for _ in range(20_000)).encode(), suffix, damage)
    path = tmp_path / f"positions.txt{suffix}"
    path.write_bytes(data)
    code, out, err = run(capsys, "show", str(path), engines=two_core_engines)
    assert code == 2 and len(err.splitlines()) == 1, err
    assert err.startswith(f"brakka: error: {path}: ") and "Traceback" not in err


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_a_byte_order_mark_is_not_part_of_the_first_line(capsys, tmp_path, monkeypatch, source):
    text = "\ufefff5d6c3\nf5d6\n"
    path = tmp_path / "marked.txt"
    path.write_text(text, encoding="utf-8")
    monkeypatch.setattr("sys.stdin", io.StringIO(text))
    code, out, err = run(capsys, "show", str(path) if source == "file" else "-", engines=two_core_engines)
    assert (code, err) == (0, "")
    assert "transcript: f5d6c3\n" in out and "transcript: f5d6\n" in out
