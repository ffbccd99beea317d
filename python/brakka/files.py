"""Output files written whole or not at all: `replacing`.

A file written in place is truncated first: a write that fails part way (a
full disk, a killed process) leaves a damaged file where a good one was.  So
the new content goes to a temporary file in the same folder, is flushed to
the disk, and only then renamed over the old file, which a rename replaces in
one step (POSIX and Windows alike, within one file system).  On failure the
temporary file is removed and the old file is left as it was.

The command line and the tools (training, benchmarks) write every output file
through here.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from collections.abc import Iterator
from typing import IO, Any, Literal, overload

__all__ = ["replacing"]


@overload
def replacing(path: str | os.PathLike[str], *, binary: Literal[False] = False,
              encoding: str = "utf-8") -> contextlib.AbstractContextManager[IO[str]]: ...


@overload
def replacing(path: str | os.PathLike[str], *, binary: Literal[True],
              encoding: str = "utf-8") -> contextlib.AbstractContextManager[IO[bytes]]: ...


def replacing(path: str | os.PathLike[str], *, binary: bool = False,
              encoding: str = "utf-8") -> contextlib.AbstractContextManager[IO[Any]]:
    """A file to write the new content of `path` into (text in `encoding`, or bytes when
    `binary`); at the end of the ``with`` block it replaces `path` whole, and if the block
    raises, `path` is left as it was.

    A symbolic link is followed (its target is replaced, as writing through it would), and a
    file that exists keeps its permission bits.  A target that is not a regular file (a
    device such as /dev/null, a pipe) holds nothing to keep and is written as it is.
    """
    return _replacing(os.fspath(path), binary, encoding)


@contextlib.contextmanager
def _replacing(path: str, binary: bool, encoding: str) -> Iterator[IO[Any]]:
    target = os.path.realpath(path)
    try:
        mode: int | None = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with _open(target, binary, encoding) as direct:
            yield direct
        return
    folder, name = os.path.split(target)
    descriptor, temporary = _create_beside(folder, name)
    try:
        if mode is not None:
            os.chmod(temporary, stat.S_IMODE(mode))
        with _open(descriptor, binary, encoding) as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    _sync_folder(folder)


def _open(file: str | int, binary: bool, encoding: str) -> IO[Any]:
    return open(file, "wb") if binary else open(file, "w", encoding=encoding)


def _create_beside(folder: str, name: str) -> tuple[int, str]:
    """A new, empty file in `folder` named after `name`, created with the permissions a plain
    `open` gives (the user's umask applies), and its descriptor."""
    while True:
        temporary = os.path.join(folder or ".", f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                           0o666), temporary
        except FileExistsError:
            continue


def _sync_folder(folder: str) -> None:
    """Make the rename itself durable where the system allows a folder to be synced."""
    with contextlib.suppress(OSError):
        descriptor = os.open(folder or ".", os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
