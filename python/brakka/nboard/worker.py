"""The engine in a child process, supervised: started, fed one search at a time, killed and replaced.

An analysis can be stopped only by a signal of its own process, and the
search the GUI abandons is of no use to anyone; so the engine lives in a child
process (started with ``spawn``, so nothing of this process's threads leaks
into it) that is simply killed, and a fresh one is started at once, so the
next search finds an engine ready (starting one takes well under a second).

The child sends each completed iteration's analysis (and, analysing a game,
each position's value; for a hint in the opening book, the book's moves
first) over the connection its answers take, so only the search in progress
writes: a search abandoned by a kill writes nothing more.
The GUI reads the engine's standard output and error as one stream, the
protocol's: the child's standard output and error (the engine's own
diagnostics included) go to the null device, as what it has to say reaches
the parent as messages.  The child never outlives its parent, however the
parent ends (SIGKILL and SIGTERM included): on Linux the kernel kills it when
its parent goes (``PR_SET_PDEATHSIG``); elsewhere a thread of the child
watches for its parent (the engine lets the interpreter run while it
searches).
"""

from __future__ import annotations

import contextlib
import ctypes
import multiprocessing
import os
import queue
import signal
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

from ..book import BookMove
from ..engine import Engine
from ..results import Analysis
from .policy import SearchRequest, run_search

__all__ = ["EngineProcess"]

_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


def _set_death_signal() -> bool:
    """Ask Linux to SIGKILL this process when its parent goes; False where that cannot be asked."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return False
    # prctl reads its arguments as unsigned longs: pass them at that width.
    status: int = prctl(ctypes.c_int(_PR_SET_PDEATHSIG), ctypes.c_ulong(signal.SIGKILL),
                        ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0))
    return status == 0


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(1)


def _die_with_parent(parent: int) -> None:
    """End this process when `parent` ends, however it ends (SIGKILL included).

    A search left running uses every core and the engine's tables for as
    long as it lasts, with nobody to read its answer.  The kernel's death
    signal reaches the child even in the middle of a search; the watching
    thread of other systems polls, and needs an engine module that lets the
    interpreter run during searches, so it is the fallback only.
    """
    armed = _set_death_signal()
    if os.getppid() != parent:  # the parent died before the signal was armed
        os._exit(1)
    if not armed:
        threading.Thread(target=_watch_parent, args=(parent,), name="parent-watch", daemon=True).start()


def _silence() -> None:
    """Send this process's standard output and error, at the descriptor level, to the null device."""
    sys.stdout.flush()
    sys.stderr.flush()
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        for descriptor in (1, 2):
            os.dup2(null, descriptor)
    finally:
        os.close(null)


def _serve_engine(connection: Any, factory: Callable[[], Engine], parent: int) -> None:
    """Child process: start an engine, then answer (job, request) pairs until told to stop.

    Each search iteration's analysis goes to the parent as it completes, so
    that the GUI sees the engine think; the parent drops those of a search it
    abandoned.
    """
    _die_with_parent(parent)
    _silence()
    try:
        engine = factory()
    except Exception as error:  # reported to the parent, which decides what to say
        connection.send(("failed", str(error)))
        return
    connection.send(("ready", engine.version))
    with engine:
        while True:
            try:
                request = connection.recv()
            except (EOFError, OSError):
                return
            if request is None:
                return
            job, search = request

            def report(analysis: Analysis, job: int = job) -> None:
                connection.send(("iteration", job, analysis))

            def position_value(moves_made: int, value: float, job: int = job) -> None:
                connection.send(("position", job, moves_made, value))

            def book(moves: list[BookMove], job: int = job) -> None:
                connection.send(("book", job, moves))

            try:
                connection.send(("done", job, run_search(engine, search, report, position_value, book)))
            except Exception as error:
                connection.send(("error", job, str(error)))


class EngineProcess:
    """The engine in a child process, one request at a time; `cancel` kills it and starts another.

    Messages from the child arrive on `events` as ("engine", generation,
    message); "exit" messages say a child is gone.  A generation number
    tells the messages of a killed child from those of its replacement.
    """

    def __init__(self, factory: Callable[[], Engine], events: queue.Queue[tuple[Any, ...]]) -> None:
        self._factory = factory
        self._events = events
        self._context = multiprocessing.get_context("spawn")
        self._process: Any = None
        self._connection: Any = None
        self.generation = 0
        self.ready = False  # the current child has started its engine

    def start(self) -> None:
        self.generation += 1
        self.ready = False
        parent, child = self._context.Pipe()
        # The death signal of the child follows the thread that starts it: that is
        # always the protocol's main loop, which outlives its children.
        self._process = self._context.Process(target=_serve_engine,
                                              args=(child, self._factory, os.getpid()),
                                              name="brakka-engine", daemon=True)
        self._process.start()
        child.close()
        self._connection = parent
        threading.Thread(target=self._listen, args=(parent, self.generation), daemon=True).start()

    def _listen(self, connection: Any, generation: int) -> None:
        # Only this thread closes the connection, once the child is gone: closed under a
        # reading thread, its descriptor could be reused by the next child's pipe, and
        # that thread would go on to read (and lose) the next child's messages.
        with connection:
            while True:
                try:
                    message = connection.recv()
                except (EOFError, OSError):
                    self._events.put(("engine", generation, ("exit",)))
                    return
                self._events.put(("engine", generation, message))

    def submit(self, job: int, request: SearchRequest) -> None:
        # A child that has just died cannot take the request; its "exit" event ends the job.
        with contextlib.suppress(OSError):
            self._connection.send((job, request))

    def _stop(self) -> None:
        if self._process is not None:
            self._process.kill()
            # Its end of the pipe closed with it: its listener reads the end and stops.
            self._process.join()
            self._process = None

    def cancel(self) -> None:
        """Abandon whatever the child is doing: kill it and start a fresh one."""
        self._stop()
        self.start()

    def close(self) -> None:
        self._stop()
