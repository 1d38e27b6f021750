#!/usr/bin/python3
"""Makes a Windows icon file from square PNG pictures with the standard library alone.

    make-ico.py OUT.ico PICTURE.png...

The icon holds 16, 24, 32, 48, 64 and 256 pixels, and the size of each picture given. A size
that a picture has is taken from it; the others are made from the first picture: smaller sizes
as averages of whole blocks of pixels where the size divides evenly, larger ones by repeating
each pixel, so that the drawing's sharp edges stay sharp. Sizes below 256 are stored as 32-bit
device-independent bitmaps, which every version of Windows reads; 256 as PNG, as is usual.
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)


def read_png(path):
    """Returns (width, height, rows of RGBA tuples) of an 8-bit RGB, RGBA or palette picture."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG picture")
    at, header, packed, palette, alpha = 8, None, b"", b"", b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            packed += body
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            alpha = body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 3, 6) or interlace != 0:
        sys.exit(f"{path}: only 8-bit RGB, RGBA or palette pictures without interlacing are read")
    channels = {2: 3, 3: 1, 6: 4}[colour]
    stride = width * channels
    raw = zlib.decompress(packed)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                near = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[x] = (row[x] + near) & 0xFF
        previous = row
        if colour == 3:
            rows.append([tuple(palette[3 * i:3 * i + 3]) + (alpha[i] if i < len(alpha) else 255,)
                         for i in row])
        else:
            rows.append([tuple(row[x:x + channels]) + ((255,) if channels == 3 else ())
                         for x in range(0, stride, channels)])
    return width, height, rows


def scaled(rows, size):
    source = len(rows)
    if size == source:
        return rows
    if size > source:
        return [[rows[y * source // size][x * source // size] for x in range(size)]
                for y in range(size)]
    if source % size == 0:
        block = source // size
        out = []
        for y in range(size):
            line = []
            for x in range(size):
                pixels = [rows[y * block + j][x * block + i]
                          for j in range(block) for i in range(block)]
                line.append(tuple((sum(p[c] for p in pixels) + len(pixels) // 2) // len(pixels)
                                  for c in range(4)))
            out.append(line)
        return out
    # A size that does not divide: the nearest pixel.
    return [[rows[(2 * y + 1) * source // (2 * size)][(2 * x + 1) * source // (2 * size)]
             for x in range(size)] for y in range(size)]


def as_bitmap(rows):
    size = len(rows)
    # The height counts the colour rows and the mask rows; rows go from the bottom up.
    info = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return info + colours + bytes(mask)


def as_png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    pictures = {}
    first = None
    for path in sys.argv[2:]:
        width, height, rows = read_png(path)
        if width != height:
            sys.exit(f"{path}: the picture is not square")
        pictures.setdefault(width, rows)
        first = first or rows
    sizes = sorted(set(SIZES) | set(pictures))
    drawn = [pictures.get(s) or scaled(first, s) for s in sizes]
    images = [as_png(rows) if len(rows) >= 256 else as_bitmap(rows) for rows in drawn]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        # A size of 256 is written 0.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(sys.argv[1], "wb") as ico:
        ico.write(out + b"".join(images))


if __name__ == "__main__":
    main()
