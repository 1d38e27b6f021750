#!/usr/bin/python3
"""Peak resident memory and time per file of a batch of many tiny pictures (`-q -r DIR`), for
kestrane-optimize and any other builds beside it, interleaved: one warm-up round and then N
rounds, each running every build once per count in a shuffled order. Every output is checked
byte for byte against the floor program's. Started by `scripts/bench --memory`.

    batch_memory.py --tool PATH --floor PATH [--baseline NAME=PATH ...] [--ram DIR]
                    [--counts 5000,50000,200000] [--rounds N] [--jobs 0,1] [--report FILE]

`--jobs 0` is the tool's default number of jobs. The tiny pictures are 4 x 4 pixels of a few
used entries in a 256-entry table, each with pixels of its own, so no two files are alike.
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def tiny_bitmap(n):
    width = height = 4
    table = bytes((k * 7 + n) & 0xFF for k in range(4 * 256))
    pixels = bytes(((n >> (2 * k)) & 3) * 50 + 3 for k in range(width * height))
    offset = 14 + 40 + len(table)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info_header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 2835,
                              2835, 0, 0)
    return file_header + info_header + table + pixels


def names(count):
    return [f"tiny{n:06d}.bmp" for n in range(count)]


def make_originals(place, count, floor):
    """The tiny pictures and the digest of each one's reference output."""
    originals = os.path.join(place, f"originals-{count}")
    os.makedirs(originals)
    for n, name in enumerate(names(count)):
        with open(os.path.join(originals, name), "wb") as out:
            out.write(tiny_bitmap(n))
    reference = os.path.join(place, f"reference-{count}")
    shutil.copytree(originals, reference)
    files = [os.path.join(reference, name) for name in names(count)]
    for start in range(0, count, 1000):
        subprocess.run([floor] + files[start:start + 1000], check=True)
    digests = [digest(path) for path in files]
    shutil.rmtree(reference)
    return originals, digests


def digest(path):
    with open(path, "rb") as source:
        return hashlib.sha1(source.read()).hexdigest()


def run(argv, work, originals, digests):
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(originals, work)
    os.sync()
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv + [work],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        resident = int(peak.read().split()[-1]) * 1024 if done.returncode == 0 else 0
    if done.returncode != 0:
        sys.exit(f"{argv} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    for name, expected in zip(names(len(digests)), digests):
        if digest(os.path.join(work, name)) != expected:
            sys.exit(f"{argv}: {name} is not the reference bytes")
    return elapsed, resident


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--baseline", action="append", default=[])
    parser.add_argument("--ram", default="/dev/shm")
    parser.add_argument("--counts", default="5000,50000,200000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--jobs", default="0,1")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--report")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",") if c]
    builds = [("kestrane", os.path.abspath(args.tool))] + [
        (name, os.path.abspath(path)) for name, path in (b.split("=", 1) for b in args.baseline)]
    tools = []
    for jobs in (int(j) for j in args.jobs.split(",")):
        for name, path in builds:
            label = name if jobs == 0 else f"{name} --jobs {jobs}"
            argv = [path, "-q", "-r"] + ([] if jobs == 0 else ["--jobs", str(jobs)])
            tools.append((label, argv))
    lines = [f"Machine: {os.cpu_count()} cores, unpinned, other work on it; {args.rounds} rounds "
             "after a warm-up, builds shuffled in each; tiny pictures on a RAM-backed file "
             "system, -q -r."]
    place = tempfile.mkdtemp(prefix="kestrane-memory-", dir=args.ram)
    rng = random.Random(args.seed)
    try:
        for count in counts:
            print(f"   making {count} tiny pictures ...", flush=True)
            originals, digests = make_originals(place, count, os.path.abspath(args.floor))
            work = os.path.join(place, "work")
            times, peaks = {}, {}
            order = list(tools)
            for round_ in range(args.rounds + 1):
                rng.shuffle(order)
                print(f"   {count} files: round {round_ or 'warm-up'}", flush=True)
                for label, argv in order:
                    elapsed, resident = run(argv, work, originals, digests)
                    if round_:
                        times.setdefault(label, []).append(elapsed)
                        peaks.setdefault(label, []).append(resident)
            shutil.rmtree(originals)
            shutil.rmtree(work, ignore_errors=True)
            lines.append(f"-- {count} files: seconds, microseconds per file and peak resident "
                         "MiB, median [min-max]")
            for label, _ in tools:
                t, p = times[label], [r / MIB for r in peaks[label]]
                lines.append(
                    f"   {label:<22} {statistics.median(t):7.3f} s [{min(t):.3f}-{max(t):.3f}]"
                    f"  {1e6 * statistics.median(t) / count:6.1f} us/file"
                    f"  {statistics.median(p):7.1f} MiB [{min(p):.1f}-{max(p):.1f}]")
    finally:
        shutil.rmtree(place, ignore_errors=True)
    print("\n".join(lines))
    if args.report:
        with open(args.report, "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
