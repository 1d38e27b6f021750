#!/usr/bin/python3
"""Peak resident memory of kestrane-optimize saving one picture in place, to a new file (-o), over
another file (-o) and under a directory (--dir), as GNU time reads it from the kernel (its own
small process starts the tool, so none of this script's memory is counted); every result is
checked byte for byte against the save in place.

    output_memory.py TOOL [--sizes 16,256] [--dir /dev/shm]

Sizes are in MiB. Prints one line per run: size, way, peak resident MiB, seconds.
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time


def run(argv, cwd, base):
    figure = os.path.join(base, "peak")
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figure] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv)}: exit {done.returncode}: {done.stderr}")
    with open(figure) as text:
        return int(text.read().split()[-1]) / 1024, took  # GNU time's %M is in KiB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--sizes", default="16,256")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)
    failed = False
    for mib in (int(s) for s in options.sizes.split(",")):
        width = 4093  # odd, so that every row has padding
        height = (mib << 20) // (width + 3)
        with tempfile.TemporaryDirectory(dir=options.dir) as base:
            source = os.path.join(base, "source.bmp")
            subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "make_images.py"),
                            "big", source, str(width), str(height)], check=True)
            work = os.path.join(base, "work")
            os.mkdir(work)
            ways = [
                ("in place", ["x.bmp"], "x.bmp"),
                ("-o new", ["-o", "../new.bmp", "x.bmp"], "../new.bmp"),
                ("-o over", ["-o", "../over.bmp", "x.bmp"], "../over.bmp"),
                ("--dir", ["--dir", "../tree", "x.bmp"], "../tree/x.bmp"),
            ]
            reference = None
            for name, arguments, result in ways:
                shutil.copyfile(source, os.path.join(work, "x.bmp"))
                if name == "-o over":
                    shutil.copyfile(source, os.path.join(base, "over.bmp"))
                peak, took = run([tool, "-q"] + arguments, work, base)
                produced = os.path.normpath(os.path.join(work, result))
                if reference is None:
                    reference = os.path.join(base, "reference.bmp")
                    shutil.copyfile(produced, reference)
                elif not filecmp.cmp(produced, reference, shallow=False):
                    print(f"{mib} MiB, {name}: the result differs from the save in place")
                    failed = True
                if name != "in place" and not filecmp.cmp(os.path.join(work, "x.bmp"), source,
                                                          shallow=False):
                    print(f"{mib} MiB, {name}: the input changed")
                    failed = True
                print(f"{mib:5d} MiB  {name:9s}  peak {peak:7.1f} MiB  {took:6.3f} s", flush=True)
                for leftover in ("new.bmp", "over.bmp", "tree"):
                    path = os.path.join(base, leftover)
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    elif os.path.exists(path):
                        os.remove(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
