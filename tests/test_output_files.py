"""Output files are written whole or not at all: a write that fails (a full disk) leaves the file
that was there as it was, and no temporary file beside it.

A full disk is played by the kernel: each writer runs in a process whose files may not grow past
a few hundred bytes (RLIMIT_FSIZE), so its writes fail part way with EFBIG as they would with
ENOSPC, wherever the writer makes them.
"""

from __future__ import annotations

import errno
import os
import pathlib
import stat
import subprocess
import sys

import pytest

from brakka.files import replacing

ROOT = pathlib.Path(__file__).resolve().parents[1]
OLD = "the picture that was there\n"
SIZE_LIMIT = 600  # bytes; every writer below writes more

resource = pytest.importorskip("resource")


def run_with_small_files(code: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, SIZE_LIMIT))

    path = os.pathsep.join([str(ROOT / "training"), *(p for p in sys.path if p)])
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=dict(os.environ, PYTHONPATH=path),
                          preexec_fn=limit, capture_output=True, text=True, timeout=120)


WRITERS = {
    "show --svg": ("import sys; from brakka.cli import main; sys.exit(main(['show', '--svg', 'out', 'f5d6c3']))",
                   2),
    "write_library": ("import library_file as lf; lf.write_library('out', [lf.Entry((1 << k) - 1, 0, 0) "
                      "for k in range(4, 34)])", 1),
}


@pytest.mark.parametrize("code, status", WRITERS.values(), ids=WRITERS.keys())
def test_a_writer_on_a_full_disk_leaves_the_old_file(tmp_path, code, status):
    (tmp_path / "out").write_text(OLD)
    result = run_with_small_files(code, tmp_path)
    assert result.returncode == status, result.stderr
    assert "File too large" in result.stderr  # the writer met the full disk
    assert (tmp_path / "out").read_text() == OLD
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out"]


def test_a_file_replaced_whole(tmp_path):
    target = tmp_path / "out.txt"
    target.write_text(OLD)
    target.chmod(0o640)
    with replacing(target) as out:
        out.write("new\n")
        assert target.read_text() == OLD  # in place only once complete
    assert target.read_text() == "new\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640  # the file keeps its permissions
    with replacing(tmp_path / "data.bin", binary=True) as out:
        out.write(b"\x00\xff")
    assert (tmp_path / "data.bin").read_bytes() == b"\x00\xff"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["data.bin", "out.txt"]


@pytest.mark.parametrize("failure", [OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), KeyboardInterrupt()],
                         ids=["ENOSPC", "interrupted"])
def test_a_failed_write_leaves_the_old_file(tmp_path, failure):
    target = tmp_path / "out.txt"
    target.write_text(OLD)
    with pytest.raises(type(failure)):
        with replacing(target) as out:
            out.write("half of the new ")
            raise failure
    assert target.read_text() == OLD
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.txt"]


def test_links_are_followed_and_devices_written_in_place(tmp_path):
    real = tmp_path / "real.svg"
    real.write_text(OLD)
    link = tmp_path / "link.svg"
    link.symlink_to(real)
    with replacing(link) as out:
        out.write("new\n")
    assert link.is_symlink() and real.read_text() == "new\n"
    with replacing(os.devnull) as out:  # nothing to keep: written as it is
        out.write("anything")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["link.svg", "real.svg"]
