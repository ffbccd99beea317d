"""The front end's layers: the modules of python/brakka import one another without a circle.

The graph is read from the source (every import statement, at the top of a
module or inside a function), so that a lower module importing a higher one,
even lazily, shows up as the circle it makes.  A package's ``__init__``
importing its own modules is no circle: only explicit imports are edges.
"""

from __future__ import annotations

import ast
import pathlib

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "python" / "brakka"


def module_name(path: pathlib.Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def is_module(name: str) -> bool:
    base = PACKAGE.parent.joinpath(*name.split("."))
    return any(candidate.is_file() for candidate in
               (base.with_suffix(".py"), base.with_suffix(".pyi"), base / "__init__.py"))


def imports_of(path: pathlib.Path) -> set[str]:
    """The modules of the package that `path` imports."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[:len(package.split(".")) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            for alias in node.names:
                submodule = f"{target}.{alias.name}"
                found.add(submodule if is_module(submodule) else target)
    return {module for module in found if module.split(".")[0] == "brakka" and is_module(module)} - {name}


def import_graph() -> dict[str, set[str]]:
    return {module_name(path): imports_of(path) for path in sorted(PACKAGE.rglob("*.py"))}


def find_circle(graph: dict[str, set[str]]) -> list[str] | None:
    """A circle of imports as the list of its modules (the first one again at the end), or None."""
    done: set[str] = set()

    def visit(module: str, path: list[str]) -> list[str] | None:
        if module in path:
            return path[path.index(module):] + [module]
        if module in done:
            return None
        for imported in sorted(graph.get(module, ())):
            circle = visit(imported, path + [module])
            if circle is not None:
                return circle
        done.add(module)
        return None

    for module in sorted(graph):
        circle = visit(module, [])
        if circle is not None:
            return circle
    return None


def test_the_reading_of_imports_finds_a_circle():
    assert find_circle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == ["a", "b", "c", "a"]
    assert find_circle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None
    graph = import_graph()
    # Relative imports of every form resolve: a module, a package, a module named in `from . import`
    # (which does not make the package itself an edge).
    assert {"brakka.formats", "brakka.move", "brakka.svg"} <= graph["brakka.board"]
    assert "brakka.cli.review" in graph["brakka.cli"] and "brakka.review" in graph["brakka.cli.review"]
    assert "brakka.cli.options" in graph["brakka.cli.review"] and "brakka.cli" not in graph["brakka.cli.review"]


def test_the_package_imports_without_a_circle():
    graph = import_graph()
    assert len(graph) > 20
    assert find_circle(graph) is None, " -> ".join(find_circle(graph) or [])
