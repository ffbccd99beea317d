"""How quickly a running analysis answers its caller: the delay from a signal to the
exception it raises, and the longest pause another Python thread sees during a search.

Interrupt latency: an interval timer raises an exception from its handler `--after`
seconds into an analysis that would run for minutes (a depth-16 midgame search, an exact
and a win/draw/loss solve of 30 empty squares); the figure is the time from the timer's
signal to the exception in the caller, per kind, median and maximum over the repeats.
The signal's moment is the timer's expiry, not the moment the handler runs: Python runs
the handler only when the engine's poll checks for signals, so the handler's own clock
would leave out the very delay measured.  With `--spread S` the repeats interrupt at
evenly spaced moments from `--after` to `--after` + S, so that they meet the analysis in
different phases.

Heartbeat: a thread that wakes every 10 ms records the gaps between its wake-ups during
a depth-14 search of a position 20 plies into a game; the figure is the longest gap
(the interpreter lock is released during the search, so it stays near 10 ms).

    python bench/bench_control.py [--repeats 5] [--after 1.0] [--spread 0.0] [--threads 8]

Prints one JSON object.
"""

from __future__ import annotations

import argparse
import os
import signal
import threading
import time

from common import game_positions, init_engine, median, record


class Interrupt(Exception):
    pass


def interrupt_latency(call, after: float) -> float:
    def handler(signum, frame):
        raise Interrupt

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, after)
        try:
            call()
        except Interrupt:
            return time.perf_counter() - (start + after)
        raise RuntimeError("the analysis ended before the signal")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def longest_pause(call) -> tuple[float, float]:
    beats: list[float] = []
    done = threading.Event()

    def heartbeat():
        while not done.is_set():
            beats.append(time.perf_counter())
            time.sleep(0.01)

    thread = threading.Thread(target=heartbeat)
    start = time.perf_counter()
    thread.start()
    try:
        call()
    finally:
        done.set()
        thread.join()
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    return max(gaps), time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--after", type=float, default=1.0)
    parser.add_argument("--spread", type=float, default=0.0)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 8)
    args = parser.parse_args()
    (midgame, mside), = game_positions(1, 24, 24, seed=16)  # 20 plies in
    (endgame, eside), = game_positions(1, 34, 34, seed=30)  # 30 empty squares
    kinds = {
        "midgame_depth_16": lambda engine: engine.BRAKKA_EVALUER(midgame, mside, 16, True),
        "exact_30_empties": lambda engine: engine.BRAKKA_RESOUDRE(endgame, eside, True),
        "wld_30_empties": lambda engine: engine.BRAKKA_WLD(endgame, eside),
    }
    engine = init_engine(args.threads)
    try:
        latencies = {name: [] for name in kinds}
        for k in range(args.repeats):
            after = args.after + args.spread * k / max(1, args.repeats - 1)
            for name, call in kinds.items():
                latencies[name].append(1000.0 * interrupt_latency(lambda: call(engine), after))
        pause, seconds = longest_pause(lambda: engine.BRAKKA_EVALUER(midgame, mside, 14, True))
    finally:
        engine.BRAKKA_TERMINER()
    print(record("control", threads=args.threads, after_seconds=args.after, spread_seconds=args.spread,
                 interrupt_ms={name: {"median": round(median(v), 2), "max": round(max(v), 2)}
                               for name, v in latencies.items()},
                 heartbeat={"longest_gap_ms": round(1000.0 * pause, 1), "search_seconds": round(seconds, 2)}))


if __name__ == "__main__":
    main()
