#!/usr/bin/env python3
"""Fails when the top-level modules of src/ include each other in a cycle.

A module is a folder directly under src/; a file of module a that has
`#include "b/..."`, where b is another such folder, is an arrow a -> b.
Every cycle found is printed with one include line per arrow, so the
line to move is plain. -v also prints the whole graph, one module a line.

Usage: module_cycles.py [-v] [SRC]   (SRC defaults to the tree's src/)
"""
import os
import re
import sys
from collections import deque

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp', '.inc')


def read_arrows(src):
    modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    known = set(modules)
    arrows = {m: {} for m in modules}  # a -> {b: first "file: line" seen}
    for m in modules:
        for root, _, files in os.walk(os.path.join(src, m)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for n, line in enumerate(f, 1):
                        hit = INCLUDE.match(line)
                        if not hit or '/' not in hit.group(1):
                            continue
                        to = hit.group(1).split('/', 1)[0]
                        if to in known and to != m and to not in arrows[m]:
                            arrows[m][to] = f'{os.path.relpath(path, os.path.dirname(src))}:{n} includes "{hit.group(1)}"'
    return arrows


def strong_groups(arrows):
    """Tarjan's algorithm, iterative; groups of more than one module only."""
    index, low, on, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in arrows:
        if start in index:
            continue
        work = [(start, iter(sorted(arrows[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on.add(start)
        while work:
            node, nexts = work[-1]
            for to in nexts:
                if to not in index:
                    index[to] = low[to] = counter
                    counter += 1
                    stack.append(to)
                    on.add(to)
                    work.append((to, iter(sorted(arrows[to]))))
                    break
                if to in on:
                    low[node] = min(low[node], index[to])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        top = stack.pop()
                        on.discard(top)
                        group.append(top)
                        if top == node:
                            break
                    if len(group) > 1:
                        groups.append(sorted(group))
    return groups


def shortest_cycle(arrows, group):
    """A shortest cycle through the group's first module, inside the group."""
    inside = set(group)
    start = group[0]
    came = {start: None}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        for to in sorted(arrows[node]):
            if to not in inside:
                continue
            if to == start:
                path = [node]
                while came[path[-1]] is not None:
                    path.append(came[path[-1]])
                return list(reversed(path)) + [start]
            if to not in came:
                came[to] = node
                queue.append(to)
    return [start]


def main(argv):
    verbose = '-v' in argv
    rest = [a for a in argv if a != '-v']
    src = rest[0] if rest else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    src = os.path.normpath(src)
    arrows = read_arrows(src)
    if verbose:
        for m in arrows:
            print(f'{m} -> {", ".join(sorted(arrows[m]))}')
    groups = strong_groups(arrows)
    for group in groups:
        cycle = shortest_cycle(arrows, group)
        print(f'include cycle between modules: {" -> ".join(cycle)}', file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            print(f'  {a} -> {b}: {arrows[a][b]}', file=sys.stderr)
        if len(group) > len(cycle) - 1:
            print(f'  (the whole knot: {", ".join(group)})', file=sys.stderr)
    total = sum(len(v) for v in arrows.values())
    print(f'module layers: {len(arrows)} modules, {total} arrows, {len(groups)} cycle(s)')
    return 1 if groups else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
