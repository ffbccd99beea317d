"""Fixtures shared by the Python tests of both modules.

BRAKKA_INIT opens "brakkamod.dat" (and "BRAKKA.bib") by bare name in the
current directory, so engine tests run in a temporary directory that holds the
weights file.  The file is found without configuration: in the installed
package (``brakka/data/brakkamod.dat``), else beside the built extension
modules (the build directory).
"""

from __future__ import annotations

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

WEIGHTS_NAME = "brakkamod.dat"
DATA = pathlib.Path(__file__).resolve().parent / "data"


def data_file(name: str) -> pathlib.Path:
    """A file of tests/data (tests/data/README.md says where each comes from).

    The files are checked in, so a missing one is a broken checkout: the test
    that needs it fails, naming the file, instead of being skipped.
    """
    path = DATA / name
    if not path.is_file():
        pytest.fail(f"test data {path} is missing (see tests/data/README.md)", pytrace=False)
    return path


def ffo_lines(first: int, last: int) -> list[str]:
    """FFO endgame positions #first to #last, one OBF line each (every legal move with its exact score)."""
    return data_file("ffo-endgame-1-59.obf").read_text().splitlines()[first - 1:last]


def has_avx2() -> bool:
    """Whether this processor has AVX2, without which the engine refuses to start."""
    try:
        with open("/proc/cpuinfo") as info:
            return any(line.startswith("flags") and " avx2" in line for line in info)
    except OSError:
        return False

# A 4-byte header and 80 tensors of fixed sizes.
WEIGHTS_SIZE = 4 + 15_164_188


@pytest.fixture
def start_board() -> bytearray:
    """A fresh standard start position as a 100-byte Board (border cells 4)."""
    board = bytearray([4] * 100)
    for row in range(1, 9):
        for col in range(1, 9):
            board[10 * row + col] = 0
    board[44] = board[55] = 1
    board[45] = board[54] = 2
    return board


def _weights_candidates():
    found = importlib.util.find_spec("brakka")
    if found is not None and found.submodule_search_locations:
        for folder in found.submodule_search_locations:
            yield pathlib.Path(folder) / "data" / WEIGHTS_NAME
    found = importlib.util.find_spec("brakkamod")
    if found is not None and found.origin:
        folder = pathlib.Path(found.origin).parent
        yield folder / "brakka" / "data" / WEIGHTS_NAME
        yield folder / WEIGHTS_NAME


@pytest.fixture(scope="session")
def weights_path() -> pathlib.Path | None:
    """The shipped or freshly built weights file, or None when there is none."""
    return next((p for p in _weights_candidates() if p.is_file()), None)


def _place(source: pathlib.Path, target: pathlib.Path) -> None:
    try:
        os.symlink(source, target)
    except OSError:
        shutil.copyfile(source, target)


@pytest.fixture
def engine_dir(tmp_path, monkeypatch, weights_path) -> pathlib.Path:
    """Work in a temporary directory holding a loadable "brakkamod.dat".

    That is the real network when one is found; otherwise a file of the right
    layout with all weights zero, which the engine loads like any other (every
    value is then 0): enough for tests of the lifecycle, not of the network.
    """
    if weights_path is not None:
        _place(weights_path, tmp_path / WEIGHTS_NAME)
    else:
        (tmp_path / WEIGHTS_NAME).write_bytes(bytes(WEIGHTS_SIZE))
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="session")
def network_path(weights_path) -> pathlib.Path:
    """The real network.  Every build installs one (trained or bootstrap), so its
    absence is a broken build: the test that needs it fails instead of skipping."""
    if weights_path is None:
        pytest.fail("no brakkamod.dat beside the built modules or in brakka/data", pytrace=False)
    return weights_path


@pytest.fixture
def network_dir(engine_dir, network_path) -> pathlib.Path:
    """As engine_dir, but only with the real network."""
    return engine_dir


# ---------------------------------------------------------------------- brakka.Engine
# One engine per test module, over the package's engine module told (by its test-only hook
# _set_test_processors) to see at least 4 processors, so that the front end's tests run on
# any machine with AVX2.  A module that uses `engine` or `no_engine` declares
# `pytestmark = pytest.mark.usefixtures("close_test_engines")`.

_test_engines: list = []


def start_test_engine(**options):
    """brakka.Engine over brakka._engine; the test is skipped on a processor without AVX2."""
    from brakka import Engine, EngineError, _engine

    _engine._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        return Engine(**options)
    except EngineError as error:
        if "AVX2" in str(error):
            pytest.skip(str(error))
        raise


@pytest.fixture
def engine():
    """One engine for the module's tests, started again if a test closed it."""
    if not _test_engines or _test_engines[0].closed:
        _test_engines[:] = [start_test_engine()]
    return _test_engines[0]


@pytest.fixture
def no_engine():
    """No engine running: for tests that start their own."""
    for running in _test_engines:
        running.close()
    yield
    for running in _test_engines:
        running.close()


@pytest.fixture(scope="module")
def close_test_engines():
    yield
    for running in _test_engines:
        running.close()
    from brakka import _engine

    _engine._set_test_processors(0)


# ---------------------------------------------------------------------- processor count of a subprocess
# The public brakkamod has no test hook: a subprocess is made to see another number of logical
# processors by a preloaded library whose sysconf answers SHIM_PROCESSORS for the online count.
PROCESSOR_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

long sysconf(int name) {
    static long (*real)(int);
    const char* count = getenv("SHIM_PROCESSORS");
    if (name == _SC_NPROCESSORS_ONLN && count != NULL) return atol(count);
    if (real == NULL) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    return real(name);
}
"""


@pytest.fixture(scope="session")
def processor_env(tmp_path_factory):
    """env(count): the environment of a subprocess that sees `count` logical processors (None: the
    real number), with this interpreter's import path."""
    compiler = next(filter(None, map(shutil.which, ("cc", "gcc", "clang"))), None)
    assert compiler is not None, "a C compiler is needed to build the processor-count shim"
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(PROCESSOR_SHIM)
    shim = folder / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(folder / "shim.c"), "-ldl"], check=True)

    def env(count: int | None) -> dict[str, str]:
        result = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        if count is not None:
            result["LD_PRELOAD"] = os.pathsep.join(filter(None, (str(shim), os.environ.get("LD_PRELOAD"))))
            result["SHIM_PROCESSORS"] = str(count)
        return result

    return env
