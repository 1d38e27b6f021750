#!/usr/bin/python3
"""The same job done with Pillow, for scripts/bench to time beside kestrane-optimize: for each
256-colour BMP file, count the indices the pixels use, pack the used entries at the front of the
table in their old order, remap the pixels to match and save the file in place (a new file
beside it, then a rename, as a careful script does).

    pillow_optimize.py [--fsync] FILE...

With --fsync each new file is flushed to disk before it takes the old one's place, which is the
durability that kestrane-optimize gives.
"""

import os
import sys

from PIL import Image

MAX_USED_COLORS = 236
Image.MAX_IMAGE_PIXELS = None  # the big benchmark image is meant to be big


def optimize(path, flush):
    with Image.open(path) as image:
        image.load()  # an uncompressed 8-bit file is memory-mapped
        entries = len(image.getpalette()) // 3
        counts = image.histogram()
        used = [k for k in range(min(entries, 256)) if counts[k] != 0]
        if len(used) > MAX_USED_COLORS:
            return False
        palette = image.getpalette()
        table = [0] * 256
        packed_palette = []
        for new, old in enumerate(used):
            table[old] = new
            packed_palette += palette[3 * old:3 * old + 3]
        packed = image.point(table)
        packed.putpalette(packed_palette + [0] * (3 * entries - len(packed_palette)))
    temporary = path + ".pillow-tmp"
    with open(temporary, "wb") as out:
        packed.save(out, format="BMP")
        if flush:
            out.flush()
            os.fsync(out.fileno())
    os.replace(temporary, path)
    return True


def main(argv):
    flush = "--fsync" in argv
    files = [a for a in argv[1:] if a != "--fsync"]
    if not files:
        sys.exit(__doc__)
    ok = True
    for path in files:
        ok = optimize(path, flush) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main(sys.argv)
