"""The command table's rows, and the parser and ``--help`` built from them.

A command is one row: its name, its help, its handler and its options, each
option a row of argparse settings.  A handler takes the parsed arguments and
the engine maker and returns the exit status; bad input it finds is an
`InputError`, reported on one line with status 2.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn

from ..engine import Engine

__all__ = ["PROGRAM", "EXIT_OK", "EXIT_WRONG", "EXIT_INPUT", "EXIT_ENGINE", "EXIT_SKIPPED", "EXIT_INTERRUPTED",
           "EXIT_TERMINATED", "EngineFactory", "InputError", "Option", "Command", "build_parser"]

PROGRAM = "brakka"
EXIT_OK, EXIT_WRONG, EXIT_INPUT, EXIT_ENGINE, EXIT_SKIPPED = 0, 1, 2, 3, 4
# As shells report a process ended by SIGINT or SIGTERM: 128 + the signal's number.
EXIT_INTERRUPTED, EXIT_TERMINATED = 130, 143

# Makes the engine; called with the keyword `library`.
EngineFactory = Callable[..., Engine]


class InputError(Exception):
    """Bad input found by a command: reported on one line, exit status 2."""


@dataclass(frozen=True)
class Option:
    flags: tuple[str, ...]
    help: str
    settings: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Command:
    name: str
    summary: str
    handler: Callable[[argparse.Namespace, EngineFactory], int]
    options: tuple[Option, ...]
    description: str = ""


class _Parser(argparse.ArgumentParser):
    """Command-line errors on one line, as every other error of the command (usage is in --help)."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_INPUT, f"{self.prog}: error: {message}\n")


def build_parser(commands: Sequence[Command], description: str, epilog: str, version: str) -> _Parser:
    """The parser of `commands`: one subcommand per row, one argument per option row."""
    parser = _Parser(prog=PROGRAM, description=description, epilog=epilog)
    parser.add_argument("--version", action="version", version=version,
                        help="print the package's and the engine's versions and exit")
    subparsers = parser.add_subparsers(title="commands", dest="command", metavar="COMMAND", required=True)
    for command in commands:
        sub = subparsers.add_parser(command.name, help=command.summary,
                                    description=command.description or command.summary)
        for option in command.options:
            sub.add_argument(*option.flags, help=option.help, **dict(option.settings))
        sub.set_defaults(handler=command.handler)
    return parser
