#!/usr/bin/env python3
"""Fails when an include under src/ points up the layer order.

Bottom to top: core, platform, the subsystems, app, shell. A folder may include
its own layer and the ones below it. The subsystems share one layer, so they
may include one another, but never in a cycle: one of two subsystems that need
each other belongs lower down.
"""
import re
import sys
from pathlib import Path

SUBSYSTEMS = ("api", "watcher", "printed", "printer", "binder", "handoff", "updates")
LAYERS = {"core": 0, "platform": 1, **{name: 2 for name in SUBSYSTEMS}, "app": 3, "shell": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def check(src: Path) -> list[str]:
    problems = []
    subsystem_edges: dict[str, set[str]] = {name: set() for name in SUBSYSTEMS}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h"):
            continue
        relative = path.relative_to(src)
        owner = relative.parts[0]
        if owner not in LAYERS:
            problems.append(f"{relative}: folder src/{owner} has no place in the layer order")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            folder = target.split("/", 1)[0]
            if "/" not in target or folder not in LAYERS:
                problems.append(f"{relative}: includes \"{target}\", which names no folder of src/")
                continue
            if LAYERS[folder] > LAYERS[owner]:
                problems.append(f"{relative}: src/{owner} includes \"{target}\" from a higher layer")
            elif owner in subsystem_edges and folder in subsystem_edges and folder != owner:
                subsystem_edges[owner].add(folder)
    problems += [f"subsystems include one another in a cycle: {' -> '.join(c)}"
                 for c in cycles(subsystem_edges)]
    return problems


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    found, state = [], {}

    def visit(node: str, trail: list[str]) -> None:
        state[node] = "open"
        for nxt in sorted(edges[node]):
            if state.get(nxt) == "open":
                found.append(trail[trail.index(nxt):] + [node, nxt] if nxt in trail else [node, nxt])
            elif nxt not in state:
                visit(nxt, trail + [node])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [])
    return found


def main() -> int:
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    problems = check(src)
    for line in problems:
        print(line)
    if not problems:
        print(f"every include under {src} points down the layer order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
