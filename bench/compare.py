#!/usr/bin/python3
"""Times kestrane-optimize beside `cp` and a Pillow script doing the same job, in one run, and
prints medians, peak memory and the ratios. Started by scripts/bench, which builds the tool.

    compare.py --tool PATH [--ram DIR] [--disk DIR] [--runs N] [--sizes 16,64,256]
               [--batch COUNT] [--no-disk]

Every run starts from a fresh copy of the original image (the copy is not timed): a file that has
been optimized once would give the tool less to do the second time. Times are medians of
hyperfine runs with a warm page cache. On the RAM-backed file system a flush costs nothing, so the
figures there compare the work itself; on the disk each tool is timed again and the cost of
flushing is shown on its own.
"""

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_images  # noqa: E402

PYTHON = "/usr/bin/python3"
PILLOW = f"{PYTHON} {shlex.quote(os.path.join(HERE, 'pillow_optimize.py'))}"
PEAK_MEMORY = [PYTHON, os.path.join(HERE, "peak_memory.py")]
MIB = 1 << 20

# Width and height of each big image: rows padded by 3 bytes, about SIZE MiB in all.
BIG_IMAGES = {16: (4093, 4096), 64: (8189, 8192), 256: (16381, 16384)}


def q(path):
    return shlex.quote(path)


def median_times(commands, prepare, runs, label):
    """Median wall time in seconds of each command, all timed by one hyperfine call."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        arguments = ["hyperfine", "--style", "none", "--runs", str(runs), "--warmup", "1",
                     "--export-json", export.name]
        for command in commands:
            arguments += ["--prepare", prepare, command]
        print(f"   timing {label} ...", flush=True)
        done = subprocess.run(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
        if done.returncode != 0:
            sys.exit(f"hyperfine failed on {label}:\n{done.stderr}")
        results = json.load(open(export.name))["results"]
    return [r["median"] for r in results]


def peak_memory(command, prepare, runs=3):
    """Median peak resident and peak anonymous bytes over a few runs."""
    resident, anonymous = [], []
    for _ in range(runs):
        subprocess.run(prepare, shell=True, check=True)
        out = subprocess.run(PEAK_MEMORY + shlex.split(command), check=True,
                             capture_output=True, text=True).stdout.split()
        resident.append(int(out[0]))
        anonymous.append(int(out[1]))
    return statistics.median(resident), statistics.median(anonymous)


def verdict(ok):
    return "meets" if ok else "MISSES"


class Bench:
    def __init__(self, args):
        self.args = args
        self.tool = q(os.path.abspath(args.tool))
        self.cores = os.cpu_count() or 1
        self.results = {}
        self.lines = []

    def say(self, line=""):
        self.lines.append(line)
        print(line, flush=True)

    def core_sets(self):
        sets = [("2 cores", "taskset -c 0,1 ")]
        if self.cores > 2:
            sets.append((f"all {self.cores} cores", ""))
        return sets

    def make_images(self, place, source):
        originals = os.path.join(place, "originals")
        if source:
            shutil.copytree(source, originals)
            return originals
        os.makedirs(originals, exist_ok=True)
        for size in self.args.sizes:
            width, height = BIG_IMAGES[size]
            path = os.path.join(originals, f"big{size}.bmp")
            if not os.path.exists(path):
                print(f"   making a {size} MiB image in {place} ...", flush=True)
                make_images.main(["", "big", path, str(width), str(height)])
        batch = os.path.join(originals, "batch")
        if not os.path.exists(batch):
            print(f"   making {self.args.batch} small images in {place} ...", flush=True)
            make_images.main(["", "batch", batch, str(self.args.batch)])
        return originals

    def time_big(self, place, originals, size, cores, prefix, on_disk):
        original = os.path.join(originals, f"big{size}.bmp")
        work = os.path.join(place, f"work{size}.bmp")
        copy = os.path.join(place, f"copy{size}.bmp")
        flush = " && sync" if on_disk else ""
        prepare = f"cp {q(original)} {q(work)} && rm -f {q(copy)}{flush}"
        commands = {
            "cp": f"{prefix}cp {q(work)} {q(copy)}",
            "Pillow": f"{prefix}{PILLOW} {q(work)}",
            "kestrane": f"{prefix}{self.tool} {q(work)}",
        }
        if on_disk:
            commands["cp+flush"] = f"{prefix}sh -c 'cp {q(work)} {q(copy)} && sync {q(copy)}'"
            commands["Pillow+flush"] = f"{prefix}{PILLOW} --fsync {q(work)}"
        runs = self.args.runs
        times = median_times(list(commands.values()), prepare, runs, f"{size} MiB, {cores}")
        return dict(zip(commands, times))

    def time_batch(self, place, originals, cores, prefix, on_disk):
        batch = os.path.join(originals, "batch")
        work = os.path.join(place, "batch-work")
        flush = " && sync" if on_disk else ""
        prepare = f"rm -rf {q(work)} && cp -r {q(batch)} {q(work)}{flush}"
        files = f"{q(work)}/*.bmp"
        commands = {
            "Pillow": f"{prefix}{PILLOW} {files}",
            "kestrane": f"{prefix}{self.tool} {files}",
            # The same batch found by walking the directory, and only checked (which exits 1,
            # every file would change).
            "kestrane -r": f"{prefix}{self.tool} -r {q(work)}",
            "kestrane --check": f"{prefix}{self.tool} --check {files} || true",
        }
        if on_disk:
            commands["Pillow+flush"] = f"{prefix}{PILLOW} --fsync {files}"
        times = median_times(list(commands.values()), prepare, self.args.runs,
                             f"batch of {self.args.batch}, {cores}")
        return dict(zip(commands, times))

    def time_walk_start(self, place, count=100_000, runs=3):
        """Seconds from the start of `-r --check` over a tree of `count` files to its first line."""
        tree = os.path.join(place, "tree")
        one = os.path.join(place, "originals", "batch", sorted(
            os.listdir(os.path.join(place, "originals", "batch")))[0])
        print(f"   making a tree of {count} files ...", flush=True)
        for index in range(count):
            directory = os.path.join(tree, f"d{index // 1000:03d}", f"e{index // 100 % 10}")
            if index % 100 == 0:
                os.makedirs(directory)
            os.link(one, os.path.join(directory, f"f{index % 100:02d}.bmp"))
        print("   timing the start of -r over it ...", flush=True)
        firsts = []
        for _ in range(runs):
            started = time.monotonic()
            tool = subprocess.Popen([self.tool, "--check", "-r", tree], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            tool.stdout.readline()
            firsts.append(time.monotonic() - started)
            tool.kill()
            tool.wait()
        shutil.rmtree(tree)
        return statistics.median(firsts)

    def run_place(self, name, place, on_disk, source=None):
        originals = self.make_images(place, source)
        for cores, prefix in self.core_sets():
            for size in self.args.sizes:
                self.results[(name, cores, size)] = self.time_big(place, originals, size, cores,
                                                                  prefix, on_disk)
            self.results[(name, cores, "batch")] = self.time_batch(place, originals, cores,
                                                                   prefix, on_disk)
        if not on_disk:
            self.results["walk start"] = self.time_walk_start(place)
            for size in self.args.sizes:
                original = os.path.join(originals, f"big{size}.bmp")
                work = os.path.join(place, f"work{size}.bmp")
                prepare = f"cp {q(original)} {q(work)}"
                print(f"   peak memory, {size} MiB ...", flush=True)
                self.results[("memory", size)] = {
                    "Pillow": peak_memory(f"{PILLOW} {q(work)}", prepare),
                    "kestrane": peak_memory(f"{self.tool} {q(work)}", prepare),
                    "file": os.path.getsize(original),
                }

    def report(self, ram, disk):
        self.say()
        self.say(f"Machine: {self.cores} cores; {self.args.runs} runs per figure, medians.")
        for cores, _ in self.core_sets():
            self.say()
            self.say(f"== RAM-backed ({ram}), {cores}: seconds, and kestrane-optimize's ratios")
            self.say(f"{'image':>10} {'cp':>8} {'Pillow':>8} {'kestrane':>9}"
                     f" {'k/Pillow':>9} {'k/cp':>6}")
            for size in self.args.sizes:
                r = self.results[("ram", cores, size)]
                self.say(f"{size:>6} MiB {r['cp']:8.3f} {r['Pillow']:8.3f} {r['kestrane']:9.3f}"
                         f" {r['kestrane'] / r['Pillow']:9.2f} {r['kestrane'] / r['cp']:6.2f}")
            b = self.results[("ram", cores, "batch")]
            self.say(f"{'batch':>10} {'':>8} {b['Pillow']:8.3f} {b['kestrane']:9.3f}"
                     f" {b['kestrane'] / b['Pillow']:9.2f}   ({self.args.batch} files:"
                     f" {b['Pillow'] / b['kestrane']:.1f}x faster than the Pillow loop)")
            self.say(f"{'batch -r':>10} {'':>8} {'':>8} {b['kestrane -r']:9.3f}"
                     f" {b['kestrane -r'] / b['Pillow']:9.2f}   (the directory walked)")
            self.say(f"{'--check':>10} {'':>8} {'':>8} {b['kestrane --check']:9.3f}"
                     f" {b['kestrane --check'] / b['Pillow']:9.2f}   "
                     f"({b['kestrane'] / b['kestrane --check']:.1f}x faster than optimizing)")

        self.say()
        self.say("== Peak memory for one image, as multiples of the file size")
        self.say(f"{'image':>10} {'Pillow resident':>16} {'kestrane resident':>18}"
                 f" {'kestrane anonymous':>19}")
        for size in self.args.sizes:
            m = self.results[("memory", size)]
            f = m["file"]
            self.say(f"{size:>6} MiB {m['Pillow'][0] / f:16.2f} {m['kestrane'][0] / f:18.2f}"
                     f" {m['kestrane'][1] / f:19.2f}")

        if disk:
            for cores, _ in self.core_sets():
                self.say()
                self.say(f"== Disk ({disk}), {cores}: seconds; flush = the same job on disk"
                         " minus on RAM")
                self.say(f"{'image':>10} {'cp':>8} {'cp+flush':>9} {'Pillow':>8}"
                         f" {'Pillow+flush':>13} {'kestrane':>9} {'k/Pillow+flush':>15}"
                         f" {'k/cp+flush':>11} {'k flush':>8}")
                for size in self.args.sizes:
                    r = self.results[("disk", cores, size)]
                    on_ram = self.results[("ram", cores, size)]["kestrane"]
                    self.say(f"{size:>6} MiB {r['cp']:8.3f} {r['cp+flush']:9.3f}"
                             f" {r['Pillow']:8.3f} {r['Pillow+flush']:13.3f}"
                             f" {r['kestrane']:9.3f} {r['kestrane'] / r['Pillow+flush']:15.2f}"
                             f" {r['kestrane'] / r['cp+flush']:11.2f}"
                             f" {r['kestrane'] - on_ram:8.3f}")
                b = self.results[("disk", cores, "batch")]
                on_ram = self.results[("ram", cores, "batch")]["kestrane"]
                self.say(f"{'batch':>10} {'':>8} {'':>9} {b['Pillow']:8.3f}"
                         f" {b['Pillow+flush']:13.3f} {b['kestrane']:9.3f}"
                         f" {b['kestrane'] / b['Pillow+flush']:15.2f} {'':>11}"
                         f" {b['kestrane'] - on_ram:8.3f}")
                self.say(f"{'':>10} batch of {self.args.batch}: {b['Pillow+flush'] / b['kestrane']:.1f}x"
                         f" faster than the Pillow loop that flushes each file,"
                         f" {b['Pillow'] / b['kestrane']:.1f}x than the one that does not")

        self.say()
        self.say("== Targets (RAM-backed, 2 cores)")
        two = "2 cores"
        for size in self.args.sizes:
            r = self.results[("ram", two, size)]
            limit = 0.5 if size == 256 else 1.0
            ratio = r["kestrane"] / r["Pillow"]
            self.say(f"{verdict(ratio <= limit)}: {size} MiB in {ratio:.2f}x Pillow's time"
                     f" (at most {limit})")
        if 256 in self.args.sizes:
            r = self.results[("ram", two, 256)]
            ratio = r["kestrane"] / r["cp"]
            self.say(f"{verdict(ratio <= 4)}: 256 MiB in {ratio:.2f}x the time of cp (aim: 4)")
        for size in self.args.sizes:
            m = self.results[("memory", size)]
            resident, anonymous = m["kestrane"][0] / m["file"], m["kestrane"][1] / m["file"]
            self.say(f"{verdict(resident <= 2.1)}: {size} MiB peak resident {resident:.2f}x the"
                     " file (at most 2.1)")
            self.say(f"{verdict(anonymous <= 1.1)}: {size} MiB peak anonymous {anonymous:.2f}x the"
                     " file (aim: 1.1)")
        b = self.results[("ram", two, "batch")]
        check = b["kestrane"] / b["kestrane --check"]
        self.say(f"{verdict(check >= 3)}: --check on the batch {check:.1f}x faster than"
                 " optimizing it (at least 3)")
        start = self.results["walk start"]
        self.say(f"{verdict(start <= 1)}: -r over 100,000 files gives its first line after"
                 f" {start:.2f} s (at most 1)")
        speedup = b["Pillow"] / b["kestrane"]
        self.say(f"{verdict(speedup >= 5)}: batch of {self.args.batch} {speedup:.1f}x faster than"
                 " the Pillow loop (at least 5)")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--ram", default="/dev/shm")
    parser.add_argument("--disk", default="/var/tmp")
    parser.add_argument("--no-disk", action="store_true")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--sizes", default="16,64,256")
    parser.add_argument("--batch", type=int, default=2000)
    parser.add_argument("--report", help="also write the report to this file")
    args = parser.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    if any(s not in BIG_IMAGES for s in args.sizes):
        sys.exit(f"sizes are some of {sorted(BIG_IMAGES)}")

    bench = Bench(args)
    ram = tempfile.mkdtemp(prefix="kestrane-bench-", dir=args.ram)
    disk = None if args.no_disk else tempfile.mkdtemp(prefix="kestrane-bench-", dir=args.disk)
    try:
        print(f"== RAM-backed: {ram}", flush=True)
        bench.run_place("ram", ram, on_disk=False)
        if disk:
            print(f"== disk: {disk}", flush=True)
            bench.run_place("disk", disk, on_disk=True, source=os.path.join(ram, "originals"))
        bench.report(ram, disk)
    finally:
        shutil.rmtree(ram, ignore_errors=True)
        if disk:
            shutil.rmtree(disk, ignore_errors=True)
    if args.report:
        with open(args.report, "w") as out:
            out.write("\n".join(bench.lines) + "\n")


if __name__ == "__main__":
    main()
