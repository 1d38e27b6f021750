#!/usr/bin/python3
"""Makes the images that scripts/bench times: 256-colour BMP files whose pixels use about 100
entries scattered over a 256-entry table, with padded rows whose padding holds an index that no
pixel uses.

    make_images.py big FILE WIDTH HEIGHT
    make_images.py batch DIRECTORY COUNT

The same arguments always give the same bytes.
"""

import os
import random
import struct
import sys

USED_ENTRIES = 100


def color_table(rng):
    return bytes(rng.randrange(256) for _ in range(4 * 256))


def used_indices(rng):
    indices = rng.sample(range(256), USED_ENTRIES)
    unused = next(k for k in range(256) if k not in indices)
    return indices, unused


def bitmap(rng, width, height):
    table = color_table(rng)
    indices, unused = used_indices(rng)
    row_size = (width + 3) // 4 * 4
    # Random bytes sent through a table onto the used indices: every pixel on its own.
    onto_used = bytes(indices[b % USED_ENTRIES] for b in range(256))
    size = row_size * height
    piece = 1 << 20
    pixels = bytearray(b"".join(rng.randbytes(min(piece, size - at)) for at in range(0, size, piece))
                       .translate(onto_used))
    for column in range(width, row_size):
        pixels[column::row_size] = bytes([unused]) * height
    offset = 14 + 40 + len(table)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info_header = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 2835,
                              2835, 0, 0)
    return file_header + info_header + table + pixels


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def main(argv):
    if len(argv) == 5 and argv[1] == "big":
        width, height = int(argv[3]), int(argv[4])
        write(argv[2], bitmap(random.Random(width * 65536 + height), width, height))
    elif len(argv) == 4 and argv[1] == "batch":
        directory, count = argv[2], int(argv[3])
        os.makedirs(directory, exist_ok=True)
        rng = random.Random(count)
        for n in range(count):
            width, height = rng.randint(16, 256), rng.randint(16, 256)
            write(os.path.join(directory, f"sprite{n:04d}.bmp"), bitmap(rng, width, height))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
