#!/usr/bin/env bash
# The desktop entry as desktop-file-validate reads it, and its command as a file manager runs it:
# the window opens one file, so the entry asks for one (%f), and a file manager starts the
# program once for each file chosen rather than once for all, of which only the first would open.
# Usage: desktop_test.sh ENTRY
set -euo pipefail
entry=$1
desktop-file-validate "$entry"
exec_line=$(grep -x 'Exec=.*' "$entry")
[ "$exec_line" = "Exec=kestrane %f" ] || { echo "$entry: $exec_line" >&2; exit 1; }
