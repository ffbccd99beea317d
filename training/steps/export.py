"""The export step: the weights file of a round, written with training/weights_file.py;
the last round's is the shipped data/brakkamod.dat.xz with its test fixture."""

from __future__ import annotations

import lzma
import pathlib
import sys

from brakka.files import replacing

from .search_labels import DEEP_LABEL_STAGES
from .work import PLY_BOUNDS, ROOT, ROUNDS, Work, log

SHIPPED_FIXTURE = ROOT / "tests" / "data" / "network_predictions.json"


def round_fixture(work: Work, round_number: int) -> pathlib.Path:
    """The fixture that round's export wrote: the shipped one while that round is the last
    in the repository's history, which is how a sixth round finds the fifth's."""
    own = work.path(f"round-{round_number}.fixture.json")
    return own if own.exists() else SHIPPED_FIXTURE


def export(work: Work) -> None:
    """The weights file of the round's stage networks; the last round's is also the shipped file
    and the tests' fixture."""
    import training_loop  # needs PyTorch, which no other step imports

    final = work.round == ROUNDS
    target = work.round_network(work.round)
    if not final and target.exists():
        return
    models = [work.stages(f"model-{k}.pt") for k in range(len(PLY_BOUNDS))]
    fixture = SHIPPED_FIXTURE if final else target.with_suffix(".fixture.json")
    base = None
    if work.round >= 6:
        # The stages this round did not train keep the previous round's weights, taken from
        # its file when its stage folder is not in this work folder.
        base = work.previous_network()
        models = [m if m.exists() or k in DEEP_LABEL_STAGES else None for k, m in enumerate(models)]
    missing = [str(m) for m in models if m is not None and not m.exists()]
    if missing:
        sys.exit(f"export: stages not trained: {', '.join(missing)}")
    training_loop.export(models, [work.stages(f"stage-{k}.npz") for k in range(len(PLY_BOUNDS))],
                         target, work.tool, fixture, base=base, base_fixture=round_fixture(work, work.round - 1))
    if not final:
        return
    shipped = ROOT / "data" / "brakkamod.dat.xz"
    shipped.parent.mkdir(exist_ok=True)
    with replacing(shipped, binary=True) as out:
        out.write(lzma.compress(target.read_bytes(), preset=9 | lzma.PRESET_EXTREME))
    log(f"export: {target} ({target.stat().st_size} bytes), shipped as {shipped} ({shipped.stat().st_size} bytes)")
