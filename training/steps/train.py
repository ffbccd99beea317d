"""The train step: the ten stage networks (PyTorch, training_loop.py), several at once, one
thread each."""

from __future__ import annotations

import subprocess
import sys
import time

from .work import PLY_BOUNDS, TRAINING, Work, log


def train(work: Work) -> None:
    """Trains every stage whose data is ready, up to --threads stages at once, each in
    its own single-threaded process; its log goes to stages/train-K.log."""
    started: list[subprocess.Popen] = []
    for k in reversed(range(len(PLY_BOUNDS))):
        data = work.stages(f"stage-{k}.npz")
        target = work.stages(f"model-{k}.pt")
        if target.exists():
            continue
        if not data.exists():
            log(f"train: stage {k} has no data yet")
            continue
        while sum(p.poll() is None for p in started) >= max(1, work.threads):
            time.sleep(1)
        log(f"train: stage {k} started (log in {work.stages(f'train-{k}.log')})")
        with work.stages(f"train-{k}.log").open("w") as output:
            started.append(subprocess.Popen([sys.executable, str(TRAINING / "training_loop.py"), str(k), str(data),
                                             str(target)], stderr=output, stdout=output))
    failed = [p.args[2] for p in started if p.wait() != 0]
    if failed:
        sys.exit(f"train: stages {', '.join(failed)} failed")
