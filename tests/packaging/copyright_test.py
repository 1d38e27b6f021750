#!/usr/bin/python3
"""Reads the packages' copyright file with Debian's own parser (python3-debian) and checks what
a parser alone lets through: every Files pattern names files that exist, in the source tree or,
for the libraries compiled in, where the build read them; every licence named has its text; and
each holder that a compiled-in header names is in the paragraph that covers the header.

Usage: copyright_test.py COPYRIGHT SOURCE_DIR SYSTEM_ROOT HEADER_DIR...
HEADER_DIR is relative to SYSTEM_ROOT, as the file's patterns are (usr/include/CLI).
"""
import fnmatch
import pathlib
import re
import sys

from debian import copyright as dep5

HOLDER_LINES = [re.compile(r"SPDX-FileCopyrightText:\s*(.*)"),
                re.compile(r"^// Copyright \(c\)\s*(.*)")]


def holder_name(notice):
    """'2013-2022 Niels Lohmann <https://nlohmann.me>' -> 'Niels Lohmann'."""
    name = re.sub(r"^[\d\s,\-]+", "", notice)
    name = re.sub(r"<[^>]*>", "", name)
    return " ".join(name.split()).rstrip(" .")


def files_under(root, top="."):
    """Files under root/top, named relative to root; the source tree's build folders left out."""
    return [str(p.relative_to(root)) for p in (root / top).rglob("*")
            if p.is_file() and not p.relative_to(root).parts[0].startswith("build")]


def matches(pattern, names):
    # In this format '*' also crosses '/', as fnmatch's does.
    return any(fnmatch.fnmatchcase(name, pattern) for name in names)


def main():
    copyright_file, source, system = (pathlib.Path(a) for a in sys.argv[1:4])
    header_dirs = sys.argv[4:]
    with open(copyright_file, encoding="utf-8") as text:
        parsed = dep5.Copyright(text, strict=True)
    faults = []
    paragraphs = list(parsed.all_files_paragraphs())

    if paragraphs[0].files != ("*",):
        faults.append("the first Files paragraph is not Files: *")
    ours = files_under(source)
    theirs = [name for d in header_dirs for name in files_under(system, d)]
    for paragraph in paragraphs:
        for pattern in paragraph.files:
            third_party = any(pattern.startswith(d + "/") for d in header_dirs)
            if not matches(pattern, theirs if third_party else ours):
                faults.append(f"Files: {pattern} matches nothing")

    texts = {p.license.synopsis for p in parsed.all_license_paragraphs()}
    for paragraph in paragraphs:
        name = paragraph.license.synopsis
        if not paragraph.license.text and name not in texts:
            faults.append(f"License: {name} has no text")

    for header_dir in header_dirs:
        for relative in sorted(files_under(system, header_dir)):
            header = system / relative
            # The last paragraph that matches a file is the one that holds for it.
            covering = [p for p in paragraphs
                        if any(fnmatch.fnmatchcase(relative, f) for f in p.files)]
            if not covering:
                faults.append(f"{relative} is in no Files paragraph")
                continue
            stated = " ".join(covering[-1].copyright.split())
            for line in header.read_text(encoding="utf-8", errors="replace").splitlines():
                for holder_line in HOLDER_LINES:
                    found = holder_line.search(line)
                    if found and holder_name(found.group(1)) not in stated:
                        faults.append(f"{relative}: {holder_name(found.group(1))} is not named")

    for fault in sorted(set(faults)):
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
