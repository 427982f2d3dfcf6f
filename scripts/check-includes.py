#!/usr/bin/python3
"""Fails when the modules of a source directory include each other in a circle.

A module is name.h together with name.cpp; an edge a -> b means a file of a
includes b.h. Headers that do not live in the directory (moklib.h of
src/common, system headers) are not modules and are left out. Each cycle is
printed on a line of its own, e.g. "args -> util -> args", and the exit
status is 1; without cycles nothing is printed and the status is 0.

The graph of a tangled directory holds hundreds of distinct cycles, too many
to read. What is printed instead is, for every include that a depth-first
walk finds closing a loop, the shortest cycle through that include: removing
one include of every printed cycle is needed before the check can pass, and
when nothing is printed there is no cycle at all.
"""

import argparse
import collections
import pathlib
import re
import sys

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SUFFIXES = (".h", ".cpp")


def module_graph(directory):
    """Maps each module to the set of modules it includes."""
    files = {p.resolve(): p.stem for p in directory.iterdir()
             if p.suffix in SUFFIXES and p.is_file()}
    graph = {name: set() for name in files.values()}
    for path, name in files.items():
        text = path.read_text(encoding="utf-8", errors="replace")
        for included in INCLUDE.findall(text):
            # Quoted includes are looked up next to the including file first;
            # one that is not found there comes from elsewhere.
            target = files.get((path.parent / included).resolve())
            if target is not None and target != name:
                graph[name].add(target)
    return graph


def shortest_path(graph, start, goal):
    """The shortest list of modules leading from start to goal."""
    before = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        if node == goal:
            path = []
            while node is not None:
                path.append(node)
                node = before[node]
            return path[::-1]
        for nxt in sorted(graph[node]):
            if nxt not in before:
                before[nxt] = node
                queue.append(nxt)
    return None


def closing_edges(graph):
    """Edges that lead back to a module still open in a depth-first walk."""
    state = {}  # absent: unseen, 1: open, 2: done
    edges = []
    for root in sorted(graph):
        if root in state:
            continue
        state[root] = 1
        stack = [(root, iter(sorted(graph[root])))]
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                state[node] = 2
                stack.pop()
            elif state.get(child) == 1:
                edges.append((node, child))
            elif child not in state:
                state[child] = 1
                stack.append((child, iter(sorted(graph[child]))))
    return edges


def cycles(graph):
    """Distinct cycles, each starting at its alphabetically first module."""
    found = []
    for source, target in closing_edges(graph):
        loop = shortest_path(graph, target, source)
        first = loop.index(min(loop))
        loop = loop[first:] + loop[:first]
        if loop not in found:
            found.append(loop)
    return sorted(found)


def dot(graph, loops):
    in_loop = {(a, b) for loop in loops for a, b in zip(loop, loop[1:] + loop[:1])}
    lines = ["digraph includes {"]
    for name in sorted(graph):
        lines.append(f'    "{name}";')
        for target in sorted(graph[name]):
            colour = " [color=red]" if (name, target) in in_loop else ""
            lines.append(f'    "{name}" -> "{target}"{colour};')
    lines.append("}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("directory", nargs="?", default="src/ruvo", type=pathlib.Path)
    parser.add_argument("--dot", action="store_true",
                        help="print the graph for Graphviz (edges on cycles in red) "
                             "instead of the cycles; the exit status is the same")
    args = parser.parse_args()
    if not args.directory.is_dir():
        parser.error(f"{args.directory}: not a directory")
    graph = module_graph(args.directory)
    loops = cycles(graph)
    if args.dot:
        print(dot(graph, loops))
    else:
        for loop in loops:
            print(" -> ".join(loop + loop[:1]))
    return 1 if loops else 0


if __name__ == "__main__":
    sys.exit(main())
