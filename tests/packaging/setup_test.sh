#!/usr/bin/env bash
# The set-up scripts' installing step for a user who is not root, on a machine without sudo (a
# fresh Debian 12 installed with a root password has none): it names what is missing and how
# to install it, and fails, instead of stopping on "sudo: command not found". Needs root to
# become that user; skipped otherwise (exit status 77).
# Usage: setup_test.sh PACKAGES_SH
set -euo pipefail
packages_sh=$1
[ "$(id -u)" -eq 0 ] || { echo "not root: cannot run as another user" >&2; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A PATH of the tools the step uses, and no sudo.
mkdir "$scratch/bin"
for tool in bash dpkg-query grep id; do
    ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
chmod 755 "$scratch" "$scratch/bin"
status=0
said=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$scratch/bin" \
    bash -c 'source "$1" && kestrane_install_missing bash kestrane-no-such-package' \
    setup "$packages_sh" 2>&1) || status=$?
echo "$said"
[ "$status" -eq 1 ] || { echo "exit status $status, not 1" >&2; exit 1; }
grep -q -F "command not found" <<<"$said" && { echo "a tool was missing" >&2; exit 1; }
# The missing package is named, the installed one is not, and the command to give as root.
grep -q -x -F "Missing: kestrane-no-such-package" <<<"$said"
grep -q -F "apt-get install kestrane-no-such-package" <<<"$said"
exit 0
