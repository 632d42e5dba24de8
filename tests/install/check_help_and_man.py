#!/usr/bin/python3
"""quavelin -h and quavelin(1) name the same options: the help's option lines,
the manual's OPTIONS list and its SYNOPSIS. Usage: check_help_and_man.py QUAVELIN MAN_PAGE"""
import re
import subprocess
import sys


def help_options(program):
    text = subprocess.run([program, "-h"], capture_output=True, text=True).stdout
    options = set()
    for line in text.splitlines():
        if line.startswith("Available output modes"):
            break
        match = re.match(r"^  +(--[a-z-]+|-[A-Za-z])\b", line)
        if match:
            options.add(match.group(1))

    return options


def man_sections(path):
    sections, name = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n").replace("\\-", "-")
        if line.startswith(".Sh "):
            name = line[4:].strip()
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def list_options(lines):
    # The option list's entries: ".It Fl X ..." (", Fl --long" for a second name).
    options = set()
    for line in lines:
        if line.startswith(".It Fl "):
            options.update("-" + name for name in re.findall(r"\bFl (-?[A-Za-z][a-z-]*)", line))
    return options


def synopsis_options(lines):
    options = set()
    for line in lines:
        for word in re.findall(r"\bFl (\S+)", line) + re.findall(r"\| (-\S+)", line):
            if word.startswith("-"):
                options.add("-" + word)
            else:
                options.update("-" + letter for letter in word)
    return options


def main():
    program, page = sys.argv[1], sys.argv[2]
    # -h stands for its long name too, and --version is the one option the
    # help text leaves to the manual.
    helped = help_options(program) | {"--help", "--version"}
    sections = man_sections(page)
    listed = list_options(sections.get("OPTIONS", []))
    synopsis = synopsis_options(sections.get("SYNOPSIS", []))
    failed = False
    for what, found in (("the manual's OPTIONS", listed), ("the manual's SYNOPSIS", synopsis)):
        if helped - found:
            print(f"in -h but not in {what}: {' '.join(sorted(helped - found))}")
            failed = True
        if found - helped:
            print(f"in {what} but not in -h: {' '.join(sorted(found - helped))}")
            failed = True
    if not failed:
        print(f"{len(helped)} options, the same in -h, OPTIONS and SYNOPSIS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
