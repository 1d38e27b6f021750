#!/usr/bin/env bash
# Checks a manual page as the build makes it: its title line carries the project's version, no
# placeholder is left, and man formats it without a warning, as lintian does (at a terminal's
# 80 columns rather than lintian's 120, so that a line too long shows here first).
# Usage: manual_test.sh PAGE VERSION
set -euo pipefail
page=$1
version=$2
title=$(head -n 1 "$page")
[[ $title == ".TH "*"\"Kestrane $version\""* ]] || { echo "$page: $title" >&2; exit 1; }
# A control character in the source (a form feed where "\f" was meant) prints as a stray letter.
if LC_ALL=C grep -n -P '[\x00-\x08\x0b-\x1f\x7f]' "$page" | cat -A; then
    echo "$page holds control characters" >&2
    exit 1
fi
if grep -n '@[A-Z_]*@' "$page"; then
    echo "$page keeps a placeholder" >&2
    exit 1
fi
warnings=$(env -i PATH="$PATH" LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "$warnings" >&2
    exit 1
fi
