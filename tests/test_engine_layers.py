"""The C++ folders include downward only: interface over the two searches, the searches over
their shared search layer, that over the evaluation and the library, all over the board (and
the data files' opening, beside it).

The midgame and the endgame are siblings: neither includes the other (the solvers reach the
midgame presearch through a hook of the root context).  The utility module's core takes only
board rules from the engine, and the binding kit includes no core at all.
"""

from __future__ import annotations

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
INCLUDE = re.compile(r'^#include "((?:engine/)?[a-z_]+)/', re.M)

# Folder -> the folders it may include besides itself.
ALLOWED = {
    "engine/board": set(),
    "engine/files": set(),
    "engine/evaluation": {"engine/board", "engine/files"},
    "engine/library": {"engine/board", "engine/files"},
    "engine/search": {"engine/board", "engine/evaluation", "engine/library"},
    "engine/midgame": {"engine/board", "engine/evaluation", "engine/library", "engine/search"},
    "engine/endgame": {"engine/board", "engine/evaluation", "engine/library", "engine/search"},
    "engine/interface": {"engine/board", "engine/files", "engine/evaluation", "engine/library", "engine/search",
                         "engine/midgame", "engine/endgame", "bindings"},
    "utility": {"engine/board", "bindings"},
    "bindings": set(),
}


def included_folders(folder: pathlib.Path) -> dict[str, set[str]]:
    """Each source file of `folder` and the project folders it includes."""
    found = {}
    for path in sorted(folder.iterdir()):
        if path.suffix in (".hpp", ".cpp"):
            found[path.name] = set(INCLUDE.findall(path.read_text()))
    return found


@pytest.mark.parametrize("folder", ALLOWED)
def test_a_folder_includes_only_the_layers_below_it(folder):
    files = included_folders(ROOT / folder)
    assert files, f"{folder} has no sources"
    wrong = {name: sorted(used - ALLOWED[folder] - {folder}) for name, used in files.items()}
    assert {name: used for name, used in wrong.items() if used} == {}


def test_every_engine_folder_has_its_layer():
    folders = {f"engine/{p.name}" for p in (ROOT / "engine").iterdir() if p.is_dir()}
    assert folders <= ALLOWED.keys()
