"""The engine module's surface: arguments, errors, init codes and lifecycle.

Most tests drive ``brakka._engine``, the same binding with the front end's
additions and three test-only hooks: ``_set_test_processors(n)`` sets the logical
processor count that the engine's start sees (0: the real one),
``_set_test_split(pooled)`` the thread split it takes (with the evaluation pool or,
by default, without) and ``_test_state()`` reports (state, search threads, evaluation
workers).  The
public ``brakkamod`` is checked in a fresh interpreter, as a user meets it on
this machine and on machines of 2 and 4 logical processors.
"""

from __future__ import annotations

import array
import importlib.util
import json
import os
import pathlib
import pickle
import random
import struct
import subprocess
import sys
import textwrap

import pytest

from brakka import _engine as b
from conftest import has_avx2

PUBLIC_NAMES = ["BrakkaError", "BRAKKA_INIT", "BRAKKA_TERMINER", "BRAKKA_RESOUDRE", "BRAKKA_WLD",
                "BRAKKA_EVALUER", "BRAKKA_ALPHABETA", "BRAKKA_NEURONE", "BRAKKA_CLASSER"]
VERSION = "9.3d"
NOT_READY = "Engine not initialised: call BRAKKA_INIT first"
WEIGHTS_ERROR = "brakkamod.dat file missing or corrupted"
LIBRARY_ERROR = "Opening libray is corrupted"
CORES_ERROR = "CPU has less than 4 Cores"
TABLES_KIB = 768 * 1024
# "brakkamod.dat": a 4-byte header and 80 tensors of fixed sizes.
WEIGHTS_SIZE = 4 + 15_164_188
PLAYING_CELLS = [10 * row + col for row in range(1, 9) for col in range(1, 9)]
# The border cells that lie between two rows: counted as empty when they hold 0.
INNER_BORDER = [10 * row + col for row in range(1, 8) for col in (9, 10)]
# The weights-file tools of the training pipeline (training/weights_file.py).
TRAINING = pathlib.Path(__file__).resolve().parent.parent / "training"


HAS_AVX2 = has_avx2()
needs_avx2 = pytest.mark.skipif(not HAS_AVX2, reason="the engine refuses a processor without AVX2")


@pytest.fixture(autouse=True)
def engine_reset():
    """Every test starts and ends with the engine down and 8 processors seen."""
    b.BRAKKA_TERMINER()
    b._set_test_processors(8)
    yield
    b.BRAKKA_TERMINER()
    b._set_test_processors(0)


@pytest.fixture
def bare_dir(tmp_path, monkeypatch):
    """An empty working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def status(field: str) -> int:
    """A field of /proc/self/status: kB for memory, a count for Threads."""
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def board_with_empties(count: int) -> bytes:
    """A board (not a game position) with exactly `count` empty playing cells."""
    board = bytearray([4] * 100)
    for i, cell in enumerate(PLAYING_CELLS):
        board[cell] = 0 if i < count else 1 + i % 2
    return bytes(board)


def swap_colours(board) -> bytes:
    return bytes(3 - v if v in (1, 2) else v for v in board)


def random_positions(q, start, seed: int, games: int):
    """(board, side to move) along random games, passes and finished games included."""
    rng = random.Random(seed)
    for _ in range(games):
        board, side = bytearray(start), 2
        while True:
            moves = q.LISTE_JOUABLES(board, side)
            yield bytearray(board), side
            if not moves:
                side ^= 3
                if not q.LISTE_JOUABLES(board, side):
                    break
                continue
            assert q.JOUER_COUP(board, rng.choice(moves), side) == 1
            side ^= 3


def call(name, args, kwargs=None):
    return getattr(b, name)(*args, **(kwargs or {}))


# ------------------------------------------------------------------ surface and errors


def test_module_surface():
    import brakkamod

    assert [n for n in vars(brakkamod) if not n.startswith("_")] == PUBLIC_NAMES
    # The front end's private module: its own functions beside the public names, and the test hooks.
    public = [n for n in vars(b) if not n.startswith("_")]
    assert public == PUBLIC_NAMES + ["analyse", "init", "stop"]
    hooks = sorted(n for n in vars(b) if n.startswith("_") and not n.startswith("__"))
    assert hooks == ["_set_test_processors", "_set_test_split", "_test_state"]


def test_brakka_error_class():
    error_class = b.BrakkaError
    assert issubclass(error_class, Exception) and error_class.__module__ == b.__name__
    error = error_class("Opening libray is corrupted")
    assert error.ERREUR == "Opening libray is corrupted"
    assert str(error) == "'Opening libray is corrupted'"
    assert str(error_class(5)) == "5"
    clone = pickle.loads(pickle.dumps(error))
    assert type(clone) is error_class and clone.ERREUR == error.ERREUR
    with pytest.raises(TypeError):
        error_class()


B40 = board_with_empties(40)
ARGUMENT_ERRORS = [
    ("BRAKKA_INIT", (False, 1), {}, TypeError, "BRAKKA_INIT() takes at most 1 positional argument (2 given)"),
    ("BRAKKA_TERMINER", (1,), {}, TypeError, "BRAKKA_TERMINER() takes exactly 0 positional arguments (1 given)"),
    ("BRAKKA_RESOUDRE", (B40, 2), {}, TypeError, "BRAKKA_RESOUDRE() takes exactly 3 positional arguments (2 given)"),
    ("BRAKKA_RESOUDRE", (), {"JEU": B40, "COMPLETE": True}, TypeError,
     "BRAKKA_RESOUDRE() takes exactly 3 positional arguments (1 given)"),
    ("BRAKKA_EVALUER", (B40, 2, 4, True, 0), {}, TypeError,
     "BRAKKA_EVALUER() takes exactly 4 positional arguments (5 given)"),
    ("BRAKKA_WLD", (B40,), {"JOUEUR": 2, "COMPLETE": 1}, TypeError,
     "BRAKKA_WLD() got an unexpected keyword argument 'COMPLETE'"),
    ("BRAKKA_NEURONE", (B40, 2), {"JEU": B40}, TypeError,
     "BRAKKA_NEURONE() got multiple values for keyword argument 'JEU'"),
    ("BRAKKA_CLASSER", ("x" * 100, 2), {}, TypeError,
     "Argument 'JEU' has incorrect type (expected bytes or bytearray, got str)"),
    ("BRAKKA_CLASSER", (memoryview(B40), 2), {}, TypeError,
     "Argument 'JEU' has incorrect type (expected bytes or bytearray, got memoryview)"),
    ("BRAKKA_NEURONE", (B40[:88], 2), {}, ValueError, "JEU must hold at least 89 bytes (got 88)"),
    ("BRAKKA_ALPHABETA", (B40, "2", 4), {}, TypeError, "an integer is required"),
    ("BRAKKA_ALPHABETA", (B40, 2, 2**31), {}, OverflowError, "value too large to convert to int"),
    ("init", (), {}, TypeError, "init() takes at least 1 positional argument (0 given)"),
    ("init", (5,), {}, TypeError, "expected str, bytes or os.PathLike object, not int"),
    ("init", ("brakkamod.dat",), {"library": 1.5}, TypeError,
     "expected str, bytes or os.PathLike object, not float"),
    ("stop", (None,), {}, TypeError, "stop() takes exactly 0 positional arguments (1 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, error, message", ARGUMENT_ERRORS)
def test_argument_errors(name, args, kwargs, error, message):
    with pytest.raises(error) as info:
        call(name, args, kwargs)
    assert str(info.value) == message


def test_truth_value_errors_propagate():
    class Undecided:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        b.BRAKKA_RESOUDRE(board_with_empties(10), 2, Undecided())
    with pytest.raises(ZeroDivisionError):
        b.BRAKKA_INIT(Undecided())


def with_zero_inner_border(board: bytes) -> bytes:
    board = bytearray(board)
    for cell in INNER_BORDER:
        board[cell] = 0
    return bytes(board)


RANGE_ERRORS = [
    ("BRAKKA_RESOUDRE", (board_with_empties(33), 2, True), "Invalid search depth 33 <2 or >32"),
    ("BRAKKA_RESOUDRE", (board_with_empties(0), 1, False), "Invalid search depth 0 <2 or >32"),
    ("BRAKKA_WLD", (board_with_empties(1), 2), "Invalid search depth 1 <2 or >32"),
    ("BRAKKA_WLD", (with_zero_inner_border(board_with_empties(20)), 2), "Invalid search depth 34 <2 or >32"),
    ("BRAKKA_EVALUER", (B40, 2, 1, False), "Invalid search depth 1 <2 or >16"),
    ("BRAKKA_EVALUER", (B40, 2, 17, True), "Invalid search depth 17 <2 or >16"),
    ("BRAKKA_ALPHABETA", (B40, 1, -3), "Invalid search depth -3 <2 or >16"),
]


@pytest.mark.parametrize("name, args, message", RANGE_ERRORS)
def test_range_errors(name, args, message):
    with pytest.raises(b.BrakkaError) as info:
        call(name, args)
    assert info.value.ERREUR == message
    assert str(info.value) == repr(message)


def test_errors_use_the_module_level_class(monkeypatch):
    class Replacement(b.BrakkaError):
        pass

    monkeypatch.setattr(b, "BrakkaError", Replacement)
    with pytest.raises(Replacement):
        b.BRAKKA_EVALUER(B40, 2, 0, False)


# Calls that pass every argument check, at the edges of the accepted ranges.
ACCEPTED_CALLS = [
    ("BRAKKA_RESOUDRE", (board_with_empties(2), 2, True)),
    ("BRAKKA_RESOUDRE", (bytearray(board_with_empties(32)), 1, 0)),
    ("BRAKKA_WLD", (board_with_empties(2), 2)),
    ("BRAKKA_EVALUER", (board_with_empties(1), 2, 2, False)),
    ("BRAKKA_EVALUER", (B40, 1, 16, True)),
    ("BRAKKA_ALPHABETA", (board_with_empties(1), 2, 16)),
    ("BRAKKA_NEURONE", (B40[:89], 2)),
    ("BRAKKA_CLASSER", (bytearray(B40), 1)),
]


@pytest.mark.parametrize("phase", ["never started", "failed", "terminated"])
def test_analysis_refused_unless_ready(phase, engine_dir):
    assert b.stop() is None  # no analysis runs: nothing to stop, whatever the engine's state
    if phase == "failed":
        b._set_test_processors(2)
        with pytest.raises(b.BrakkaError):
            b.BRAKKA_INIT()
    elif phase == "terminated":
        if not HAS_AVX2:
            pytest.skip("the engine refuses a processor without AVX2")
        assert b.BRAKKA_INIT() == VERSION
        b.BRAKKA_TERMINER()
    for name, args in ACCEPTED_CALLS:
        with pytest.raises(b.BrakkaError) as info:
            call(name, args)
        assert info.value.ERREUR == NOT_READY, name


# ------------------------------------------------------------------ initialisation


# What an engine of eight threads starts by default: seven task threads beside the
# analysing thread, and no evaluation worker (every thread searches).
STARTED_THREADS = 7


@needs_avx2
@pytest.mark.parametrize("pooled, processors, threads, workers",
                         [(False, 4, 4, 0), (False, 8, 8, 0), (False, 16, 8, 0),
                          (True, 4, 4, 2), (True, 6, 6, 3), (True, 8, 8, 4), (True, 16, 8, 4)])
def test_thread_count_and_pool(engine_dir, pooled, processors, threads, workers):
    running = status("Threads")
    b._set_test_processors(processors)
    b._set_test_split(pooled)
    try:
        assert b.BRAKKA_INIT() == VERSION
        assert b._test_state() == ("ready", threads, workers)
        # The evaluation workers, and the task threads beside the analysing thread.
        assert status("Threads") == running + workers + threads - 1
        b.BRAKKA_TERMINER()
    finally:
        b._set_test_split(False)
    assert b._test_state()[::2] == ("uninitialised", 0)
    assert status("Threads") == running


@needs_avx2
@pytest.mark.parametrize("processors", [2, 3])
def test_too_few_processors(engine_dir, processors):
    running = status("Threads")
    b._set_test_processors(processors)
    with pytest.raises(b.BrakkaError) as info:
        b.BRAKKA_INIT()
    assert info.value.ERREUR == CORES_ERROR
    assert b._test_state() == ("failed", processors, 0)
    assert status("Threads") == running


@needs_avx2
@pytest.mark.parametrize("size", [None, 0, 4, WEIGHTS_SIZE - 1])
def test_unusable_weights_file(bare_dir, size):
    if size is not None:
        (bare_dir / "brakkamod.dat").write_bytes(bytes(size))
    with pytest.raises(b.BrakkaError) as info:
        b.BRAKKA_INIT()
    assert info.value.ERREUR == WEIGHTS_ERROR
    assert b._test_state()[0] == "failed"


# The shipped network with float values that no trained network holds, which would value
# every position -64 (the network's clamp of NaN).  (tensor, network k, index) of a changed
# float, None for every float of every tensor; the header and the int32 codes stay.
NON_FINITE_WEIGHTS = [
    ("every float NaN", float("nan"), None),
    ("every float infinite", float("inf"), None),
    ("one NaN, the file's last value", float("nan"), (7, 9, -1)),
    ("one -inf, the first embedding value", float("-inf"), (1, 0, 0)),
]


@needs_avx2
@pytest.mark.parametrize("value, where", [case[1:] for case in NON_FINITE_WEIGHTS],
                         ids=[case[0] for case in NON_FINITE_WEIGHTS])
def test_weights_with_non_finite_values_are_corrupt(bare_dir, network_path, value, where):
    found = importlib.util.spec_from_file_location("weights_file", TRAINING / "weights_file.py")
    weights_file = importlib.util.module_from_spec(found)
    found.loader.exec_module(weights_file)
    header, networks = weights_file.read_weights(network_path)
    for k, network in enumerate(networks):
        for t, tensor in enumerate(network[1:], start=1):
            if where is None:
                network[t] = array.array("f", [value]) * len(tensor)
            elif where[:2] == (t, k):
                tensor[where[2]] = value
    damaged = bare_dir / "damaged.dat"
    weights_file.write_weights(damaged, networks, header)
    with pytest.raises(b.BrakkaError) as info:
        b.init(damaged)
    assert info.value.ERREUR == WEIGHTS_ERROR
    assert b._test_state()[0] == "failed"


@needs_avx2
def test_init_after_a_failed_init_starts_afresh(bare_dir, weights_path):
    running = status("Threads")
    with pytest.raises(b.BrakkaError):
        b.BRAKKA_INIT()
    # The pool and the task threads were started before the weights were read; they stay
    # until released.
    assert b._test_state() == ("failed", 8, 0)
    assert status("Threads") == running + STARTED_THREADS
    (bare_dir / "brakkamod.dat").write_bytes(
        weights_path.read_bytes() if weights_path is not None else bytes(WEIGHTS_SIZE))
    assert b.BRAKKA_INIT() == VERSION
    assert b._test_state() == ("ready", 8, 0)
    assert status("Threads") == running + STARTED_THREADS


# A library header announcing one entry whose size field is not 26.
CORRUPT_LIBRARY = struct.pack("<iiiiq", 0, 1, 0, 0, 0)
DEFAULT = object()


@needs_avx2
@pytest.mark.parametrize("library, librairie, expected", [
    (CORRUPT_LIBRARY, DEFAULT, VERSION),
    (CORRUPT_LIBRARY, False, VERSION),
    (CORRUPT_LIBRARY, [], VERSION),
    (CORRUPT_LIBRARY, True, LIBRARY_ERROR),
    (CORRUPT_LIBRARY, 1, LIBRARY_ERROR),
    (None, True, VERSION),
])
def test_library_option(engine_dir, library, librairie, expected):
    if library is not None:
        (engine_dir / "BRAKKA.bib").write_bytes(library)
    args = () if librairie is DEFAULT else (librairie,)
    try:
        result = b.BRAKKA_INIT(*args)
    except b.BrakkaError as error:
        result = error.ERREUR
    assert result == expected


# init(weights, library): the files at these paths, under any names, whatever the working directory.
INIT_PATHS = [
    ("path", None, VERSION),
    ("str", None, VERSION),
    ("bytes", None, VERSION),
    ("missing", None, WEIGHTS_ERROR),
    ("path", "corrupt", LIBRARY_ERROR),
    ("path", "missing", VERSION),
]


@needs_avx2
@pytest.mark.parametrize("weights, library, expected", INIT_PATHS)
def test_init_takes_the_paths_of_its_files(bare_dir, tmp_path_factory, weights_path, weights, library, expected):
    files = tmp_path_factory.mktemp("files")
    network = files / "network.bin"
    network.write_bytes(weights_path.read_bytes() if weights_path is not None else bytes(WEIGHTS_SIZE))
    book = files / "book.bin"
    if library == "corrupt":
        book.write_bytes(CORRUPT_LIBRARY)
    given = {"path": network, "str": str(network), "bytes": bytes(network), "missing": files / "absent.bin"}[weights]
    # Neither the working directory's files nor its leftover trace file are touched.
    (bare_dir / "BRAKKA.bib").write_bytes(CORRUPT_LIBRARY)
    (bare_dir / "Brakka trace.txt").write_text("left over")
    try:
        result = b.init(given, book if library is not None else None)
    except b.BrakkaError as error:
        result = error.ERREUR
    assert result == expected
    assert b._test_state()[0] == ("ready" if expected == VERSION else "failed")
    assert sorted(p.name for p in bare_dir.iterdir()) == ["BRAKKA.bib", "Brakka trace.txt"]


# Files the engine refuses before reading them, with the error of a missing or damaged file of
# that role: what is not a regular file (a FIFO, whose opening would wait for a writer for
# ever with the interpreter lock held; a directory; a device that reads as endless zeros),
# and a file that exists but cannot be opened.  For the last a symbolic link to itself stands
# in for a file without read permission: root, whom permissions do not stop, cannot open it
# either.  A missing library is no error (the engine runs without it, see
# test_library_option); one that cannot be opened is.
REFUSED_FILES = {
    "fifo": os.mkfifo,
    "directory": os.mkdir,
    "device": lambda path: os.symlink("/dev/zero", path),
    "unopenable": lambda path: os.symlink(os.path.basename(path), path),
}

# Starts the public module (files by bare name in the working directory), then the private
# one (files by path); prints both results.
REFUSAL_SCRIPT = textwrap.dedent("""
    import json, sys
    import brakkamod
    from brakka import _engine
    library = sys.argv[1] == "library"
    results = []
    for module, start in ((brakkamod, lambda: brakkamod.BRAKKA_INIT(library)),
                          (_engine, lambda: _engine.init("brakkamod.dat", "BRAKKA.bib" if library else None))):
        _engine._set_test_processors(8)
        try:
            results.append(start())
        except module.BrakkaError as error:
            results.append(error.ERREUR)
        module.BRAKKA_TERMINER()
    print(json.dumps(results))
""")


@needs_avx2
@pytest.mark.parametrize("kind", REFUSED_FILES)
@pytest.mark.parametrize("role, expected", [("weights", WEIGHTS_ERROR), ("library", LIBRARY_ERROR)],
                         ids=["weights", "library"])
def test_files_that_are_not_regular_or_cannot_be_opened_are_refused(tmp_path, weights_path, processor_env, role,
                                                                      kind, expected):
    if role == "library":
        (tmp_path / "brakkamod.dat").write_bytes(
            weights_path.read_bytes() if weights_path is not None else bytes(WEIGHTS_SIZE))
    REFUSED_FILES[kind](str(tmp_path / ("BRAKKA.bib" if role == "library" else "brakkamod.dat")))
    # A subprocess with a timeout: a start that blocks fails instead of hanging the run.
    run = subprocess.run([sys.executable, "-c", REFUSAL_SCRIPT, role], cwd=tmp_path, env=processor_env(8),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [expected, expected]


@needs_avx2
@pytest.mark.parametrize("kind", ["file", "directory"])
def test_trace_file(engine_dir, kind):
    trace = engine_dir / "Brakka trace.txt"
    if kind == "file":
        trace.write_text("left over")
    else:
        trace.mkdir()
    assert b.BRAKKA_INIT() == VERSION
    assert trace.exists() == (kind == "directory")


# ------------------------------------------------------------------ lifecycle


@needs_avx2
def test_init_twice_terminate_twice_and_restart(engine_dir, start_board):
    running = status("Threads")
    assert b.BRAKKA_INIT() == VERSION
    # A ready engine is left as it is (no second pool), but for the library a second
    # call asks for: a damaged one is refused, and the engine stays ready without it.
    (engine_dir / "BRAKKA.bib").write_bytes(CORRUPT_LIBRARY)
    with pytest.raises(b.BrakkaError) as error:
        b.BRAKKA_INIT(True)
    assert error.value.ERREUR == LIBRARY_ERROR
    assert b._test_state()[0] == "ready" and status("Threads") == running + STARTED_THREADS
    assert b.BRAKKA_INIT(False) == VERSION
    b.BRAKKA_TERMINER()
    b.BRAKKA_TERMINER()
    assert b._test_state()[0] == "uninitialised" and status("Threads") == running
    assert b.BRAKKA_INIT() == VERSION
    assert sorted(b.BRAKKA_CLASSER(start_board, 2)) == [34, 43, 56, 65]


@needs_avx2
def test_memory_returns_after_terminate(engine_dir, start_board):
    size, resident = status("VmSize"), status("VmRSS")
    assert b.BRAKKA_INIT() == VERSION
    assert status("VmSize") - size >= TABLES_KIB
    b.BRAKKA_EVALUER(start_board, 2, 2, False)
    b.BRAKKA_TERMINER()
    margin = 128 * 1024
    assert status("VmSize") - size < margin
    assert status("VmRSS") - resident < margin


# ------------------------------------------------------------------ network value and classing


@needs_avx2
def test_colour_rules_on_random_positions(network_dir, start_board):
    q = pytest.importorskip("quorvamod")
    assert b.BRAKKA_INIT() == VERSION
    assert sorted(b.BRAKKA_CLASSER(start_board, 2)) == [34, 43, 56, 65]
    assert sorted(b.BRAKKA_CLASSER(start_board, 1)) == [35, 46, 53, 64]
    without_moves = 0
    for board, side in random_positions(q, start_board, seed=20240611, games=24):
        snapshot = bytes(board)
        for colour in (1, 2):
            legal = q.LISTE_JOUABLES(board, colour)
            ranked = b.BRAKKA_CLASSER(board, colour)
            assert sorted(ranked) == legal
            without_moves += not legal
            value = b.BRAKKA_NEURONE(board, colour)
            assert -64.0 <= value <= 64.0
            # The same discs seen from the same side give the very same value.
            assert b.BRAKKA_NEURONE(swap_colours(board), colour ^ 3) == value
        # Colours other than 1 and 2: the network reads them as White, the classing as Black.
        assert b.BRAKKA_NEURONE(board, 0) == b.BRAKKA_NEURONE(board, 1)
        assert b.BRAKKA_CLASSER(board, 7) == b.BRAKKA_CLASSER(board, 2)
        assert bytes(board) == snapshot
    assert without_moves > 0


def board_of(cells: dict[int, int], rest: int = 0) -> bytes:
    board = bytearray([4] * 100)
    for cell in PLAYING_CELLS:
        board[cell] = cells.get(cell, rest)
    return bytes(board)


FULL_40_24 = board_of({cell: 2 if i < 40 else 1 for i, cell in enumerate(PLAYING_CELLS)})
# Boards outside the networks' range (4..63 discs) get their final score; cells
# holding both colour bits read as empty.
OUTSIDE_THE_NETWORKS = [
    (FULL_40_24, 2, 16.0, []),
    (FULL_40_24, 1, -16.0, []),
    (board_of({}), 2, 0.0, []),
    (board_of({11: 2, 12: 2, 13: 1}), 2, 62.0, [14]),
    (board_of({}, rest=3), 1, 0.0, []),
    (board_of({11: 7, 12: 1, 13: 2}), 2, 0.0, [11]),
]


@needs_avx2
@pytest.mark.parametrize("board, colour, value, moves", OUTSIDE_THE_NETWORKS)
def test_boards_outside_the_networks(engine_dir, board, colour, value, moves):
    assert b.BRAKKA_INIT() == VERSION
    assert b.BRAKKA_NEURONE(board, colour) == value
    assert b.BRAKKA_CLASSER(board, colour) == moves


# Black has 34 legal moves (the position of test_frontend_engine.WIDE).  The front end's
# analyse scores every one; the public functions keep their arrays of 32 and search the
# first 32 moves in square order, as they always have.
WIDE = "-X-----X-OOXOO---OX-XXO------OO--OXOX-O--OXXXX---OO-OXO-------X- X"


@needs_avx2
def test_more_than_32_legal_moves(network_dir):
    from brakka import Board
    import quorvamod

    board = Board(WIDE).to_bytes()
    legal = sorted(quorvamod.LISTE_JOUABLES(bytearray(board), 2))
    assert len(legal) == 34
    assert b.BRAKKA_INIT() == VERSION
    records, _, _, cut_short, _ = b.analyse(board, 2, 2, 4, True, 0, 0)
    assert not cut_short and sorted(record[0] for record in records) == legal
    assert sorted(cell for cell, _ in b.BRAKKA_EVALUER(board, 2, 4, True)) == legal[:32]
    assert len(b.BRAKKA_EVALUER(board, 2, 4, False)) <= 32
    assert sorted(b.BRAKKA_CLASSER(board, 2)) == legal


# ------------------------------------------------------------------ the public module


PUBLIC_SCRIPT = textwrap.dedent("""
    import json, brakkamod as m
    out = {"names": [n for n in vars(m) if not n.startswith("_")]}
    board = bytearray([4] * 100)
    for r in range(1, 9):
        for c in range(1, 9):
            board[10 * r + c] = 0
    board[44] = board[55] = 1
    board[45] = board[54] = 2
    try:
        out["init"] = m.BRAKKA_INIT()
        out["classer"] = sorted(m.BRAKKA_CLASSER(board, 2))
        out["neurone"] = m.BRAKKA_NEURONE(board, 2)
    except m.BrakkaError as error:
        out["init"] = error.ERREUR
    m.BRAKKA_TERMINER()
    try:
        m.BRAKKA_NEURONE(board, 2)
    except m.BrakkaError as error:
        out["after"] = error.ERREUR
    print(json.dumps(out))
""")


@pytest.mark.parametrize("processors", [None, 2, 4], ids=["this machine", "2 processors", "4 processors"])
def test_public_module(engine_dir, processor_env, processors):
    """brakkamod has no test hook: the processor counts are those its process is made to see."""
    run = subprocess.run([sys.executable, "-c", PUBLIC_SCRIPT], cwd=engine_dir, env=processor_env(processors),
                         capture_output=True, text=True, check=True)
    out = json.loads(run.stdout)
    assert out["names"] == PUBLIC_NAMES
    assert out["after"] == NOT_READY
    if not HAS_AVX2:
        assert out["init"] == "CPU does not support AVX2"
    elif (processors or os.cpu_count() or 1) < 4:
        assert out["init"] == CORES_ERROR
    else:
        assert out["init"] == VERSION
        assert out["classer"] == [34, 43, 56, 65]
        assert -64.0 <= out["neurone"] <= 64.0
