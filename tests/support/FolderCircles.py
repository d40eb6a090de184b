#!/usr/bin/env python3
"""Checks that no two folders of the library include each other, through any number of others.

Each folder under TessivaneSensors/ (platform/ and platform/codesign/ are two folders) is a node;
a file's #include "TessivaneSensors/..." of a file in another folder is an edge between theirs.
Every group of folders that reach each other is reported with one include per edge of a circle,
and the check fails.

    python3 FolderCircles.py <source root>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"(TessivaneSensors/[^"]+)"', re.MULTILINE)


def include_graph(root):
    """folder -> {included folder: (including file, included file)}"""
    graph = {}
    library = os.path.join(root, "TessivaneSensors")
    for folder, _, files in os.walk(library):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(folder, name)
            source = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as file:
                text = file.read()
            here = os.path.dirname(source)
            edges = graph.setdefault(here, {})
            for included in INCLUDE.findall(text):
                there = os.path.dirname(included)
                if there != here:
                    edges.setdefault(there, (source, included))
    return graph


def circles(graph):
    """The groups of two or more folders that reach each other (Tarjan's components)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for successor in graph.get(node, {}):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def one_circle(graph, group):
    """A shortest circle through the group's first folder, as a list of folders."""
    start = group[0]
    members = set(group)
    paths = {start: [start]}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for successor in sorted(graph.get(node, {})):
            if successor == start:
                return paths[node] + [start]
            if successor in members and successor not in paths:
                paths[successor] = paths[node] + [successor]
                queue.append(successor)
    return [start]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    if not os.path.isdir(os.path.join(root, "TessivaneSensors")):
        sys.exit(f"FolderCircles: no TessivaneSensors folder in {root}")
    graph = include_graph(root)
    groups = circles(graph)
    for group in groups:
        circle = one_circle(graph, group)
        print(f"folders that include each other: {', '.join(group)}; one circle:")
        for here, there in zip(circle, circle[1:]):
            source, included = graph[here][there]
            print(f"  {here} -> {there}: {source} includes {included}")
    if groups:
        sys.exit(1)
    print(f"no include circle among the {len(graph)} folders of TessivaneSensors")


if __name__ == "__main__":
    sys.setrecursionlimit(10000)
    main()
