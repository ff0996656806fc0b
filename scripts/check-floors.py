#!/usr/bin/env python3
"""Checks every include against ARCHITECTURE.md's table of rooms by floor.

A room includes only itself and rooms on lower floors; kelm-link/ includes
nothing of the service's rooms but internal/common; production code in a
room includes nothing under test/. A unit test beside its code (NAME_test.cc)
is a program of its own, not part of the room's library: it may include any
room and test/ helpers. Files outside the rooms (test/, bench/) are not
checked. Prints each offending include and exits 1 if there is any.

Usage: scripts/check-floors.py [repository root]
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
row = re.compile(r"^\|\s*(\d+)\s*\|\s*`([^`]+)`\s*\|")
floors = {}
for line in (root / "ARCHITECTURE.md").read_text().splitlines():
    m = row.match(line)
    if m:
        floors[m.group(2).rstrip("/")] = int(m.group(1))
if not floors:
    sys.exit("check-floors: no floor table found in ARCHITECTURE.md")


def room_of(path):
    """The room holding path (the longest room that is a prefix), or None."""
    best = None
    for room in floors:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
faults = []
for file in sorted(root.rglob("*")):
    if file.suffix not in (".h", ".cc") or not file.is_file():
        continue
    rel = file.relative_to(root).as_posix()
    if rel.startswith("build"):
        continue
    room = room_of(rel)
    if room is None:
        continue
    is_test = rel.endswith("_test.cc")
    for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
        m = include.match(line)
        if not m:
            continue
        target = m.group(1)
        where = f"{rel}:{number}: includes {target}"
        if target.startswith("test/"):
            if not is_test:
                faults.append(f"{where}: only tests include test helpers")
            continue
        other = room_of(target)
        if other is None or other == room or is_test:
            continue
        if room.startswith("kelm-link") and not other.startswith("kelm-link") and other != "internal/common":
            faults.append(f"{where}: kelm-link includes only internal/common of the service's rooms")
        elif floors[other] >= floors[room]:
            faults.append(f"{where}: {room} (floor {floors[room]}) may include only lower floors, "
                          f"not {other} (floor {floors[other]})")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
