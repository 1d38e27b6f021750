#!/usr/bin/python3
"""Runs a command and prints its peak memory as two numbers of bytes:

    peak_memory.py COMMAND [ARGUMENT...]  ->  PEAK_RESIDENT PEAK_ANONYMOUS

Both come from polling /proc every half millisecond. The peak resident memory is the kernel's own
high-water mark (VmHWM: file-backed pages that the process maps count, anonymous ones too), as
last seen. The kernel keeps no high-water mark of anonymous memory alone, so that figure is the
largest RssAnon seen; memory that a program holds for less than the polling interval can slip
through, which for these programs (they hold their buffers until they are done) it does not.
"""

import subprocess
import sys
import time


def memory_bytes(pid):
    """The process's VmHWM and RssAnon, or zeros once it has gone."""
    found = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "RssAnon"):
                    found[key] = int(value.split()[0]) * 1024
    except OSError:
        pass
    return found.get("VmHWM", 0), found.get("RssAnon", 0)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    child = subprocess.Popen(argv[1:], stdout=subprocess.DEVNULL)
    peak_resident = peak_anonymous = 0
    while child.poll() is None:
        resident, anonymous = memory_bytes(child.pid)
        peak_resident = max(peak_resident, resident)
        peak_anonymous = max(peak_anonymous, anonymous)
        time.sleep(0.0005)
    if child.returncode != 0:
        sys.exit(f"{argv[1]} failed")
    print(peak_resident, peak_anonymous)


if __name__ == "__main__":
    main(sys.argv)
