#!/usr/bin/env python3
"""Checks the layering of the sources: a folder includes only headers of the folders below it
in LAYERS (or its own), never one above it, and no two folders include each other by any path.

Usage: check-layers.py [ROOT]   (default: the tree this script stands in)

Exit status 0 when the tree keeps its layers; 1 with one line per fault (the file, the include
and what it breaks) otherwise. README.md, "Code layout", shows the same order.
"""
import os
import re
import sys

# Lowest first. A folder may include its own headers and those of every folder before it.
# A subfolder is a layer of its own (records/sqlite is not records).
LAYERS = [
    "platform",
    "config",
    "status",
    "records",
    "records/sqlite",
    "records/postgres",
    "encoder",
    "encoder/sim",
    "encoder/wine",
    "cards",
    "protocols/xml",
    "dispatch",
    "listener",
    "protocols/fias",
    "protocols/opera",
    "server",
    "ui/logic",
    "ui",
    "tools",
]
# Folders whose files may include any layer (and are never included by one).
ABOVE_ALL = ["tests", "bench"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE = re.compile(r"\.(h|hpp|c|cpp)$")


def layer_of(path):
    """The layer a path inside the tree belongs to: its longest listed folder."""
    best = None
    for layer in LAYERS + ABOVE_ALL:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def rank(layer):
    return LAYERS.index(layer) if layer in LAYERS else len(LAYERS)


def cycles(edges):
    """Every folder circle of the include graph, each as a list of folders (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def check(root):
    faults = []
    edges = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for name in files:
            if not SOURCE.search(name):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            own = layer_of(path)
            if own is None:
                continue
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
                text = source.read()
            for included in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(root, included)):
                    continue  # a header beside the file, or one that a build makes
                target = layer_of(included)
                if target is None or target == own:
                    continue
                edges.setdefault(own, set()).add(target)
                if own in ABOVE_ALL:
                    continue
                if target in ABOVE_ALL:
                    faults.append(f"{path}: includes {included}, which is test or benchmark code")
                elif rank(target) > rank(own):
                    faults.append(f"{path}: includes {included}: {own}/ stands below {target}/")
    for circle in cycles(edges):
        faults.append("include circle between the folders " + ", ".join(f + "/" for f in circle))
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) break the layers (README.md, Code layout)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
