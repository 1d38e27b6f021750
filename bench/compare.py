#!/usr/bin/python3
"""Times kestrane-optimize beside `cp`, the Pillow script a user would write and a floor C program
doing the same job, interleaved, and prints medians with their spread, peak memory and ratios.
Started by scripts/bench, which builds the tool and the floor program.

    compare.py --tool PATH --floor PATH [--steps PATH] [--baseline NAME=PATH ...] [--ram DIR]
               [--disk DIR]
               [--rounds N] [--sizes 16,64,256,1024] [--batch COUNT] [--pin all --pin 0,1]
               [--no-ram] [--no-disk] [--tools kestrane,cp,...] [--report FILE]

Every run is one round's turn: each round runs every tool once, in a shuffled order, after one
warm-up round that is not counted. Before every run the input is copied afresh and everything is
flushed (`sync`), untimed, so no run finds the work of another in the page cache's dirty pages or
gets a file that was optimized already. Every output is checked: kestrane-optimize's and the floor
program's must be byte for byte the reference (made by the floor program and checked once against
the input by decoding both with Pillow), Pillow's must decode to the reference's pixels and table,
and cp's must be the input. A ratio is kestrane-optimize's time over the other's in the same
round; its median and spread are over the rounds. Every timed command is pinned to the same cores:
each `--pin` (a list of cores, or `all`) is a pass of its own, all cores and then cores 0 and 1
unless told.

`cp` copies the file to a fresh one; `cp over` copies it over a copy made beforehand, untimed.
The batch is run with the default number of jobs and with `--jobs 1` and `--jobs 2`.
`--tools` keeps only the tools named (kestrane-optimize always), for a shorter run that looks at
a few ratios.

Where the disk's file system keeps a journal (ext3, ext4), each tool's line also gives the journal
commits its runs made (/proc/fs/jbd2), median [min-max]: what a flushed batch waits for.

With --steps (bench/batch_steps.c) the batch on the disk is also timed as the file system's steps
of its saves alone, without reading the pictures' pixels or computing anything: "steps" in the
order of one save after the other on each thread, each file flushed on its own; "steps in groups"
in the cheapest order measured, up to 256 new files written, flushed together, named, and their
names flushed with the next group; "steps unflushed" with no flush at all. They keep each file's
bytes. What kestrane-optimize's batch can come to on that file system, with a save's guarantees,
lies above the grouped steps.

On the RAM-backed file system no tool flushes. On the disk kestrane-optimize always flushes, and
cp, Pillow and the floor are timed without a flush and with one (the new file, then for Pillow and
the floor its directory), so that the cost of the flush shows on the same file system.
"""

import argparse
import glob
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_images  # noqa: E402

from PIL import Image  # noqa: E402

Image.MAX_IMAGE_PIXELS = None
PYTHON = "/usr/bin/python3"
PILLOW = [PYTHON, os.path.join(HERE, "pillow_optimize.py")]
MIB = 1 << 20

# Width and height of each big image: rows padded by 3 bytes, about SIZE MiB in all.
BIG_IMAGES = {16: (4093, 4096), 64: (8189, 8192), 256: (16381, 16384), 1024: (32765, 32768)}


def digest(path):
    hasher = hashlib.sha1()
    with open(path, "rb") as source:
        while chunk := source.read(8 * MIB):
            hasher.update(chunk)
    return hasher.hexdigest()


def decoded(path):
    """A digest of the decoded pixels, and the colour table, as Pillow reads the file."""
    with Image.open(path) as image:
        image.load()
        return hashlib.sha1(image.tobytes()).hexdigest(), image.getpalette()


def check_reference(original, reference):
    """The floor program's output shows every pixel in the colour it had, the used entries
    packed at the front in their old order."""
    with Image.open(original) as before, Image.open(reference) as after:
        assert before.size == after.size
        width, height = before.size
        band = max(1, (64 * MIB) // (3 * width))
        for top in range(0, height, band):
            box = (0, top, width, min(height, top + band))
            old = before.crop(box).convert("RGB").tobytes()
            new = after.crop(box).convert("RGB").tobytes()
            assert old == new, f"{reference}: colours differ in rows {box[1]}-{box[3]}"
        old_palette, new_palette = before.getpalette(), after.getpalette()
        used = [k for k, n in enumerate(before.histogram()) if n]
        for new, old in enumerate(used):
            assert new_palette[3 * new:3 * new + 3] == old_palette[3 * old:3 * old + 3]


def journal_of(path):
    """The record of the journal of the file system that holds `path` (ext3 and ext4 keep one in
    /proc/fs/jbd2), or None."""
    device = os.stat(path).st_dev
    try:
        block = os.readlink(f"/sys/dev/block/{os.major(device)}:{os.minor(device)}")
    except OSError:
        return None
    found = glob.glob(f"/proc/fs/jbd2/{os.path.basename(block)}-*/info")
    return found[0] if found else None


def journal_commits(record):
    """The commits the journal has made since it was mounted: the first word of its record."""
    with open(record) as info:
        return int(info.readline().split()[0])


def median_spread(values):
    return statistics.median(values), min(values), max(values)


class Job:
    """One job (a big image, or the batch) in one place: its tools, prepared and checked."""

    def __init__(self, bench, place, name, inputs, references):
        self.bench = bench
        self.place = place
        self.name = name
        self.inputs = inputs            # the original files
        self.references = references    # per input: (digest, decoded digest, table)
        self.work = os.path.join(place, f"work-{name}")
        self.tools = {}                 # name -> (argv builder, check, untimed preparation)
        self.times = {}
        self.peaks = {}
        self.commits = {}               # per tool, the journal's commits in each run, if any
        self.journal = journal_of(place)

    def add(self, tool, argv, check, before=None):
        self.tools[tool] = (argv, check, before)

    def work_files(self):
        return [os.path.join(self.work, os.path.basename(p)) for p in self.inputs]

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        for path in self.inputs:
            shutil.copyfile(path, os.path.join(self.work, os.path.basename(path)))
        os.sync()

    def run(self, tool, counted):
        argv, check, before = self.tools[tool]
        self.prepare()
        files = self.work_files()
        if before:
            before(files)
            os.sync()
        command = argv(files)
        with tempfile.NamedTemporaryFile("r") as peak:
            # GNU time reports the peak resident memory of the command alone: a child forked
            # from this script would count the script's own.
            commits = journal_commits(self.journal) if self.journal else 0
            start = time.perf_counter()
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + command,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            elapsed = time.perf_counter() - start
            if self.journal:
                commits = journal_commits(self.journal) - commits
            resident = int(peak.read().split()[-1]) * 1024 if done.returncode == 0 else 0
        if done.returncode != 0:
            errors = done.stderr.decode(errors="replace")
            sys.exit(f"{tool} failed on {self.name} ({done.returncode}): {errors[:2000]}")
        check(files)
        if counted:
            self.times.setdefault(tool, []).append(elapsed)
            self.peaks.setdefault(tool, []).append(resident)
            if self.journal:
                self.commits.setdefault(tool, []).append(commits)

    # The checks of a tool's outputs.
    def same_bytes(self, files):
        for path, reference in zip(files, self.references):
            if digest(path) != reference[0]:
                sys.exit(f"{path}: not the reference bytes")

    def same_picture(self, files):
        for path, reference in zip(files, self.references):
            if decoded(path) != (reference[1], reference[2]):
                sys.exit(f"{path}: not the reference picture")

    def unchanged(self, files):
        for path, original in zip(files, self.inputs):
            if digest(path) != digest(original):
                sys.exit(f"{path}: not the input's bytes")

    def copied(self, files):
        for path, original in zip(files, self.inputs):
            copy = path + ".copy"
            if digest(copy) != digest(original):
                sys.exit(f"{copy}: not a copy")


class Bench:
    def __init__(self, args):
        self.args = args
        every = list(range(os.cpu_count()))
        self.pins = [(pin, every if pin == "all" else [int(c) for c in pin.split(",")])
                     for pin in args.pin or ["all", "0,1"]]
        self.lines = []
        self.jobs = []

    def say(self, line=""):
        self.lines.append(line)
        print(line, flush=True)

    def make_originals(self, place):
        originals = os.path.join(place, "originals")
        os.makedirs(originals, exist_ok=True)
        made = {}
        for size in self.args.sizes:
            width, height = BIG_IMAGES[size]
            path = os.path.join(originals, f"big{size}.bmp")
            print(f"   making a {size} MiB image ...", flush=True)
            make_images.main(["", "big", path, str(width), str(height)])
            made[size] = [path]
        if self.args.batch:
            batch = os.path.join(originals, "batch")
            print(f"   making {self.args.batch} small images ...", flush=True)
            make_images.main(["", "batch", batch, str(self.args.batch)])
            made["batch"] = sorted(os.path.join(batch, n) for n in os.listdir(batch))
        return originals, made

    def references(self, place, inputs):
        """The floor program's output for each input, checked against it once."""
        scratch = os.path.join(place, "reference")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        results = []
        for path in inputs:
            copy = os.path.join(scratch, os.path.basename(path))
            shutil.copyfile(path, copy)
            subprocess.run([self.args.floor, copy], check=True)
            check_reference(path, copy)
            results.append((digest(copy),) + decoded(copy))
            os.remove(copy)
        return results

    def jobs_for(self, place, made, references, on_disk):
        jobs = []
        for key, inputs in made.items():
            name = "batch" if key == "batch" else f"{key}MiB"
            job = Job(self, place, name, inputs, references[key])
            tools = [("kestrane", self.args.tool)] + self.args.baseline
            for tool, path in tools:
                job.add(tool, lambda files, p=path: [p] + files, job.same_bytes)
                if key == "batch":
                    for count in ("1", "2"):
                        job.add(f"{tool} --jobs {count}",
                                lambda files, p=path, j=count: [p, "--jobs", j] + files,
                                job.same_bytes)
            if key == "batch" and on_disk and self.args.steps:
                threads = str(len(self.cores))
                steps = lambda files, *how: [self.args.steps, os.path.dirname(files[0]),  # noqa
                                             threads] + list(how)
                job.add("steps", lambda files: steps(files, "--look"), job.unchanged)
                job.add("steps in groups",
                        lambda files: steps(files, "--groups", "256", "--start-writeback",
                                            "--name-by-threads", "--group-flush", "merged"),
                        job.unchanged)
                job.add("steps unflushed", lambda files: steps(files, "--no-flush"),
                        job.unchanged)
            job.add("Pillow", lambda files: PILLOW + files, job.same_picture)
            job.add("floor", lambda files: [self.args.floor] + files, job.same_bytes)
            if on_disk:
                job.add("Pillow+flush", lambda files: PILLOW + ["--fsync"] + files,
                        job.same_picture)
                job.add("floor+flush", lambda files: [self.args.floor, "--fsync"] + files,
                        job.same_bytes)
            if key != "batch":
                # The picture through standard input and out again: the memory a pipeline costs.
                job.add("kestrane -",
                        lambda files, p=self.args.tool: [
                            "sh", "-c", '"$0" - <"$1" >"$1.out" && mv "$1.out" "$1"', p,
                            files[0]], job.same_bytes)
                copy = lambda files: ["cp", files[0], files[0] + ".copy"]  # noqa: E731
                existing = lambda files: shutil.copyfile(files[0], files[0] + ".copy")  # noqa
                job.add("cp", copy, job.copied)
                job.add("cp over", copy, job.copied, existing)
                if on_disk:
                    flushed = lambda files: ["sh", "-c", 'cp "$1" "$1.copy" && sync "$1.copy"',  # noqa
                                             "-", files[0]]
                    job.add("cp+flush", flushed, job.copied)
                    job.add("cp over+flush", flushed, job.copied, existing)
            if self.args.tools:
                job.tools = {tool: how for tool, how in job.tools.items()
                             if tool == "kestrane" or tool in self.args.tools}
            jobs.append(job)
        return jobs

    def measure(self, jobs, label):
        rng = random.Random(self.args.seed)
        for job in jobs:
            tools = list(job.tools)
            for round_ in range(self.args.rounds + 1):
                rng.shuffle(tools)
                print(f"   {label} {job.name}: round {round_ or 'warm-up'}: {' '.join(tools)}",
                      flush=True)
                for tool in tools:
                    job.run(tool, counted=round_ > 0)
            shutil.rmtree(job.work, ignore_errors=True)

    def report_place(self, title, jobs, on_disk):
        self.say()
        self.say(f"== {title}: seconds, median [min-max] of {self.args.rounds} rounds")
        for job in jobs:
            self.say(f"-- {job.name}")
            for tool in job.tools:
                times = job.times[tool]
                median, low, high = median_spread(times)
                peak = statistics.median(job.peaks[tool])
                size = sum(os.path.getsize(p) for p in job.inputs) if job.name != "batch" else 0
                memory = f"  peak resident {peak / MIB:7.1f} MiB" + (
                    f" ({peak / size:.2f}x the file)" if size else "")
                if tool in job.commits:
                    many, few, most = median_spread(job.commits[tool])
                    memory += f"  journal commits {many:.0f} [{few}-{most}]"
                self.say(f"   {tool:<18} {median:8.3f} [{low:.3f}-{high:.3f}]{memory}")
            mine = job.times["kestrane"]
            others = [t for t in job.tools if t != "kestrane"]
            self.say("   kestrane's time over, per round: median [min-max]")
            for tool in others:
                ratios = [a / b for a, b in zip(mine, job.times[tool])]
                median, low, high = median_spread(ratios)
                self.say(f"     / {tool:<18} {median:6.2f} [{low:.2f}-{high:.2f}]")

    def run(self):
        ram = tempfile.mkdtemp(prefix="kestrane-bench-", dir=self.args.ram)
        disk = None if self.args.no_disk else tempfile.mkdtemp(prefix="kestrane-bench-",
                                                               dir=self.args.disk)
        try:
            originals, made = self.make_originals(ram)
            print("   making the reference outputs ...", flush=True)
            references = {key: self.references(ram, inputs) for key, inputs in made.items()}
            places = []
            if not self.args.no_ram:
                places.append((f"RAM-backed ({self.args.ram})", ram, made, False))
            if disk:
                on_disk = {}
                for key, inputs in made.items():
                    folder = os.path.join(disk, "originals", str(key))
                    os.makedirs(folder)
                    on_disk[key] = []
                    for path in inputs:
                        target = os.path.join(folder, os.path.basename(path))
                        shutil.copyfile(path, target)
                        on_disk[key].append(target)
                places.append((f"disk ({self.args.disk}), kestrane flushing every save", disk,
                               on_disk, True))
            for pin, cores in self.pins:
                # Every timed command inherits the cores, and so does the timer that starts it.
                os.sched_setaffinity(0, cores)
                self.cores = cores
                pinned = "all cores" if pin == "all" else f"pinned to cores {pin}"
                for title, place, inputs, on_disk in places:
                    jobs = self.jobs_for(place, inputs, references, on_disk)
                    self.measure(jobs, f"{title.split()[0]} {pin}")
                    self.jobs.append((f"{title}; {pinned}", jobs, on_disk))
            self.say(f"Machine: {os.cpu_count()} cores, other work on it;"
                     f" {self.args.rounds} rounds after a warm-up, tools shuffled in each.")
            for title, jobs, on_disk in self.jobs:
                self.report_place(title, jobs, on_disk)
        finally:
            shutil.rmtree(ram, ignore_errors=True)
            if disk:
                shutil.rmtree(disk, ignore_errors=True)
        if self.args.report:
            with open(self.args.report, "w") as out:
                out.write("\n".join(self.lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--steps", help="bench/batch_steps built: the batch's file system steps")
    parser.add_argument("--baseline", action="append", default=[],
                        help="NAME=PATH: another kestrane-optimize to time beside it")
    parser.add_argument("--ram", default="/dev/shm")
    parser.add_argument("--disk", default="/var/tmp")
    parser.add_argument("--no-ram", action="store_true")
    parser.add_argument("--no-disk", action="store_true")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="16,64,256,1024")
    parser.add_argument("--batch", type=int, default=2000)
    parser.add_argument("--pin", action="append",
                        help="cores to pin to, as 0,1 or all; once per pass (all and 0,1)")
    parser.add_argument("--tools", help="only these tools beside kestrane: cp,cp+flush,...")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--report", help="also write the report to this file")
    args = parser.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",") if s]
    if any(s not in BIG_IMAGES for s in args.sizes):
        sys.exit(f"sizes are some of {sorted(BIG_IMAGES)}")
    args.baseline = [tuple(b.split("=", 1)) for b in args.baseline]
    args.tools = set(args.tools.split(",")) if args.tools else None
    args.tool = os.path.abspath(args.tool)
    args.floor = os.path.abspath(args.floor)
    args.steps = os.path.abspath(args.steps) if args.steps else None
    Bench(args).run()


if __name__ == "__main__":
    main()
