"""The NBoard protocol, version 2: the engine as a player and analyst for the NBoard GUI.

- `protocol`: the lines themselves, search lines, evaluations and ``pong``;
- `policy`: what a search at the GUI's depth runs on a position, and running it;
- `worker`: the engine in a child process that a ``ping`` kills and replaces,
  and that never outlives the session;
- `adapter`: the session, `NBoardAdapter`, which reads the commands, keeps
  them in order behind a search and answers them.
"""

from __future__ import annotations

from .adapter import ENGINE_NAME, PROTOCOL, NBoardAdapter
from .policy import search_plan

__all__ = ["NBoardAdapter", "PROTOCOL", "search_plan", "ENGINE_NAME"]
