#!/usr/bin/env python3
"""Checks the layout of httpd/ and aspd/ against the map in docs/architecture.md.

Counts the source and header files of each folder (a folder over the limit
is reported), the includes that the map's "may include" column does not
allow (one that runs back up, or into another program), and the circles
among folders and among files. Prints the figures; exits 1 when anything
is wrong. Run from anywhere: scripts/include-check.py [--limit N] [--quiet]
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ("httpd", "aspd")
OTHER_PROGRAMS = ("httpd", "aspd", "logd", "stated", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed_table():
    """folder -> set of folders it may include, read from the map's table."""
    table = {}
    with open(os.path.join(ROOT, "docs", "architecture.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 3:
                continue
            m = re.fullmatch(r"`((%s)/[^/`]+)/`" % "|".join(PROGRAMS), cells[0])
            if not m:
                continue
            folder, program = m.group(1), m.group(2)
            may = cells[2]
            if may.startswith("nothing"):
                table[folder] = set()
            elif may.startswith("every"):
                table[folder] = {"*"}
            else:
                names = re.findall(r"`([^`/]+)/`", may)
                table[folder] = {f"{program}/{n}" for n in names}
    return table


def folders():
    found = []
    for program in PROGRAMS:
        base = os.path.join(ROOT, program)
        for name in sorted(os.listdir(base)):
            if os.path.isdir(os.path.join(base, name)):
                found.append(f"{program}/{name}")
    return found


def sources(folder):
    path = os.path.join(ROOT, folder)
    return sorted(n for n in os.listdir(path) if n.endswith((".h", ".cpp")))


def includes(folder, name):
    with open(os.path.join(ROOT, folder, name), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def circles(graph):
    """Strongly connected parts with more than one node (Tarjan)."""
    index, low, on, stack, found, counter = {}, {}, set(), [], [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=24, help="most files a folder may hold")
    parser.add_argument("--quiet", action="store_true", help="print the totals only")
    args = parser.parse_args()

    table = allowed_table()
    all_folders = folders()
    folder_graph, file_graph = {}, {}
    against, over, unmapped = [], [], []
    for folder in all_folders:
        program = folder.split("/")[0]
        names = sources(folder)
        if len(names) > args.limit:
            over.append(folder)
        if not args.quiet:
            print(f"{len(names):4d}  {folder}/")
        if folder not in table:
            unmapped.append(folder)
        may = table.get(folder, set())
        for name in names:
            for number, target in includes(folder, name):
                parts = target.split("/")
                if len(parts) < 2 or parts[0] not in OTHER_PROGRAMS:
                    continue
                file_graph.setdefault(f"{folder}/{name}", set()).add(target)
                if parts[0] != program:
                    against.append(f"{folder}/{name}:{number}: {target} (another program)")
                    continue
                if len(parts) < 3:
                    continue
                to = f"{parts[0]}/{parts[1]}"
                if to == folder:
                    continue
                folder_graph.setdefault(folder, set()).add(to)
                if "*" not in may and to not in may:
                    against.append(f"{folder}/{name}:{number}: {target}")

    folder_circles = circles(folder_graph)
    file_circles = circles(file_graph)
    for line in against:
        print("against the map:", line)
    for folder in unmapped:
        print("not in the map:", folder)
    for part in folder_circles:
        print("folder circle:", " ".join(part))
    for part in file_circles:
        print("file circle:", " ".join(part))
    print(f"folders {len(all_folders)}, over {args.limit} files: {len(over)}"
          + (f" ({', '.join(over)})" if over else "")
          + f"; includes against the map: {len(against)}; folder circles: {len(folder_circles)}"
          + f"; file circles: {len(file_circles)}")
    return 1 if over or against or unmapped or folder_circles or file_circles else 0


if __name__ == "__main__":
    sys.exit(main())
