#!/usr/bin/python3
"""The library's writable data is what docs/design.md lists, each with its reason.

A synthesizer's state lives in the records a host creates; what the library
itself may keep in writable memory (.data, .bss and thread-local sections) is
listed in the design document's "Writable data of the library" section as
lines "- `name`, `name`: reason" (names as objdump -C shows them, without
"(anonymous namespace)::"). Read-only data that the loader relocates
(.data.rel.ro, which nm also shows as d/D) is not writable after loading and
is left out. A symbol in the library and not in the list fails the test; a
listed one that the build no longer has is reported, so that the list can
shrink with the code.

Usage: check_writable_data.py LIBRARY DESIGN_MD
"""
import re
import subprocess
import sys

WRITABLE_SECTIONS = {".data", ".bss", ".tdata", ".tbss"}
HEADING = "## Writable data of the library"


def writable_symbols(library):
    table = subprocess.run(["objdump", "-t", "-C", library], check=True, capture_output=True,
                           text=True).stdout
    names = set()
    for line in table.splitlines():
        # "addr flags section\tsize name": the section is the last field before the tab.
        head, tab, rest = line.partition("\t")
        if not tab:
            continue
        fields = head.split()
        if not fields or fields[-1] not in WRITABLE_SECTIONS:
            continue
        name = rest.split(None, 1)
        if len(name) < 2:
            continue
        symbol = name[1].strip()
        if symbol.startswith(".hidden "):
            symbol = symbol[len(".hidden "):]
        names.add(symbol.replace("(anonymous namespace)::", ""))
    return names


def listed_symbols(design):
    text = open(design, encoding="utf-8").read()
    start = text.find(HEADING)
    if start < 0:
        sys.exit(f"{design}: no section '{HEADING}'")
    section = text[start + len(HEADING):]
    end = section.find("\n## ")
    if end >= 0:
        section = section[:end]
    listed = {}
    for line in section.splitlines():
        if not line.startswith("- `"):
            continue
        names, colon, reason = line[2:].partition(": ")
        if not colon or not reason.strip():
            sys.exit(f"{design}: '{line}' gives no reason")
        for name in re.findall(r"`([^`]+)`", names):
            listed[name] = reason.strip()
    return listed


def main():
    library, design = sys.argv[1], sys.argv[2]
    found = writable_symbols(library)
    listed = listed_symbols(design)
    unlisted = sorted(found - listed.keys())
    gone = sorted(listed.keys() - found)
    for name in gone:
        print(f"listed but not in this build: {name}")
    if unlisted:
        print(f"{len(unlisted)} writable symbols of {library} are not listed in {design}:")
        for name in unlisted:
            print(f"  {name}")
        return 1
    print(f"{len(found)} writable symbols, each listed with its reason")
    return 0


if __name__ == "__main__":
    sys.exit(main())
