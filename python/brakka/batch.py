"""Batch work: one job over many items, on this machine or on the nodes of a Ray cluster.

A job is a function ``job(engine, item) -> result`` defined at the top level
of a module (Ray sends it to its workers by reference, so they import it).
An executor runs it over an iterable of items and yields the results in the
order of the items, as they come, whatever order the work finished in; a
`Progress` callback hears of each result.  Two executors have that one
interface:

- `LocalExecutor`: one engine in this process, the items one after the other
  (what every command did before batches existed: the engine searches with
  all of the machine's threads already).
- `RayExecutor` (the ``cluster`` extra, ``pip install 'brakka[cluster]'``):
  one engine per node as a Ray actor, each holding its node's threads and
  its own search tables (the engine is one per process, and an actor is a
  process of its own), the items handed out to whichever is free, a few
  ahead so that no node waits for the driver.  With no address Ray runs on
  this machine; with one (``ray://HOST:10001`` or ``HOST:6379``) on that
  cluster, whose nodes need the same brakka installed.

`executor(cluster)` picks one from a command line's ``--cluster [ADDRESS]``.
The engine maker (default `Engine`) is called once per engine; on Ray it is
pickled to the nodes, so it must be a top-level function, a class or a
``functools.partial`` of one.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterable, Iterator
from types import TracebackType
from typing import Any, Generic, Protocol, TypeVar

from .engine import Engine
from .limits import EngineError

__all__ = ["Executor", "LocalExecutor", "RayExecutor", "executor", "Job", "EngineMaker", "BatchProgress",
           "rate_text", "LOCAL_RAY"]

Item = TypeVar("Item")
Result = TypeVar("Result")
Job = Callable[[Engine, Item], Result]
EngineMaker = Callable[[], Engine]
# Told, after each result, how many are done, of how many (None: not known), and the seconds since the start.
BatchProgress = Callable[[int, "int | None", float], None]
# The value of ``--cluster`` without an address: Ray started on this machine.
LOCAL_RAY = "local"
# Items handed to a node beyond the one it works on: it starts the next at once.
AHEAD = 2


class Executor(Protocol):
    """Runs a job over items, yielding the results in the items' order (`total`, when known, is
    passed on to `progress`); `close` releases its engines (both executors are context managers)."""

    def map(self, job: Callable[[Engine, Item], Result], items: Iterable[Item],
            progress: BatchProgress | None = None, total: int | None = None) -> Iterator[Result]: ...

    def close(self) -> None: ...


def rate_text(done: int, total: int | None, seconds: float) -> str:
    """``120/4,000 done, 3.2/s, 20 min left``: a progress line's figures."""
    line = f"{done:,}" + ("" if total is None else f"/{total:,}") + " done"
    if seconds > 0 and done:
        rate = done / seconds
        line += f", {rate:.2f}/s" if rate < 10 else f", {rate:,.0f}/s"
        if total is not None and total > done:
            left = (total - done) / rate
            line += f", {left / 60:.0f} min left" if left >= 120 else f", {left:.0f} s left"
    return line


class _Base:
    def __enter__(self) -> Any:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    def close(self) -> None:
        raise NotImplementedError


class LocalExecutor(_Base):
    """The items one after the other on one engine of this process: `engine` when given (it stays
    the caller's), else one made by `engines` when the first item comes and closed by `close`."""

    def __init__(self, engines: EngineMaker = Engine, engine: Engine | None = None) -> None:
        self._engines = engines
        self._engine = engine
        self._owned = engine is None

    def map(self, job: Callable[[Engine, Item], Result], items: Iterable[Item],
            progress: BatchProgress | None = None, total: int | None = None) -> Iterator[Result]:
        start = time.perf_counter()
        for done, item in enumerate(items, 1):
            if self._engine is None:
                self._engine = self._engines()
            result = job(self._engine, item)
            if progress is not None:
                progress(done, total, time.perf_counter() - start)
            yield result

    def close(self) -> None:
        if self._owned and self._engine is not None:
            engine, self._engine = self._engine, None
            engine.close()


class _Failed:
    """An item whose job raised `error` on a node."""

    def __init__(self, error: BaseException) -> None:
        self.error = error


class _Worker(Generic[Item, Result]):
    """A Ray actor: the engine of one node, running the jobs it is handed one at a time."""

    def __init__(self, engines: EngineMaker) -> None:
        self.engine = engines()

    def run(self, job: Callable[[Engine, Item], Result], item: Item) -> Result:
        return job(self.engine, item)

    def close(self) -> None:
        self.engine.close()


def _ray() -> Any:
    try:
        import ray
    except ImportError:
        raise EngineError("batch work on Ray needs the cluster extra: pip install 'brakka[cluster]'") from None
    return ray


class RayExecutor(_Base):
    """One engine per Ray node (see the module).  `address` None starts Ray on this machine, with
    `local_cpus` processors (default: all); a Ray already started in this process is used as it is.
    `nodes` caps the number of nodes used (default: every node); `per_node` engines share a node's
    processors (default one, which takes them all: more only pays where the engine cannot use them)."""

    def __init__(self, address: str | None = None, engines: EngineMaker = Engine, *, local_cpus: int | None = None,
                 nodes: int | None = None, per_node: int = 1) -> None:
        ray = self._ray = _ray()
        self._started = False
        if not ray.is_initialized():
            settings: dict[str, Any] = {"include_dashboard": False, "logging_level": "warning",
                                        "log_to_driver": True}
            if address is None:
                settings["num_cpus"] = local_cpus or os.cpu_count() or 1
            else:
                settings["address"] = address
            try:
                ray.init(**settings)
            except (ConnectionError, RuntimeError, ValueError) as error:
                raise EngineError(f"cannot reach the Ray cluster {address or '(local)'}: {error}") from None
            self._started = True
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        alive = sorted((node for node in ray.nodes() if node.get("Alive") and node["Resources"].get("CPU", 0) >= 1),
                       key=lambda node: node["NodeID"])[:nodes]
        if not alive:
            self.close()
            raise EngineError("the Ray cluster has no node with a processor")
        actor = ray.remote(_Worker)
        # Every processor of the node, so that no other task of ours shares it with the engine's threads.
        self._actors = [actor.options(num_cpus=node["Resources"]["CPU"] / per_node,
                                      scheduling_strategy=NodeAffinitySchedulingStrategy(node["NodeID"], soft=False)
                                      ).remote(engines) for node in alive for _ in range(per_node)]

    @property
    def engines(self) -> int:
        return len(self._actors)

    def map(self, job: Callable[[Engine, Item], Result], items: Iterable[Item],
            progress: BatchProgress | None = None, total: int | None = None) -> Iterator[Result]:
        ray = self._ray
        start = time.perf_counter()
        source = enumerate(items)
        busy: dict[Any, tuple[int, int]] = {}  # result reference: (item index, actor index)
        load = [0] * len(self._actors)
        finished: dict[int, Any] = {}
        next_out = done = 0
        exhausted = False
        while True:
            while not exhausted and min(load) <= AHEAD:
                try:
                    index, item = next(source)
                except StopIteration:
                    exhausted = True
                    break
                chosen = load.index(min(load))
                busy[self._actors[chosen].run.remote(job, item)] = (index, chosen)
                load[chosen] += 1
            if not busy:
                return
            ready, _ = ray.wait(list(busy), num_returns=1)
            for reference in ready:
                index, chosen = busy.pop(reference)
                load[chosen] -= 1
                try:
                    finished[index] = ray.get(reference)
                except ray.exceptions.RayTaskError as error:
                    # Raised in its turn, after the results of the items before it.
                    finished[index] = _Failed(error.as_instanceof_cause())
            while next_out in finished:
                result = finished.pop(next_out)
                if isinstance(result, _Failed):
                    raise result.error
                done += 1
                if progress is not None:
                    progress(done, total, time.perf_counter() - start)
                yield result
                next_out += 1

    def close(self) -> None:
        ray = self._ray
        for actor in getattr(self, "_actors", ()):
            try:
                ray.get(actor.close.remote())
            except Exception:  # an actor that died has nothing left to release
                pass
            ray.kill(actor)
        self._actors = []
        if self._started:
            ray.shutdown()
            self._started = False


def executor(cluster: str | None, engines: EngineMaker = Engine, engine: Engine | None = None) -> LocalExecutor | RayExecutor:
    """The executor of a ``--cluster`` value: None runs on this process's engine (`engine`, or one of
    `engines`), `LOCAL_RAY` on a Ray started on this machine, anything else is a cluster's address."""
    if cluster is None:
        return LocalExecutor(engines, engine)
    return RayExecutor(None if cluster == LOCAL_RAY else cluster, engines)

