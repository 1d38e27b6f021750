#!/usr/bin/python3
"""Draws the program's 32 x 32 icon, data/kestrane.png: a colour table whose used entries sit
packed at the front, with a dark and a light shade of each behind them and black after that,
on a raised panel. The sizes a desktop asks for besides go to data/icons/kestrane-N.png: the
larger ones the same pixels enlarged, the smaller ones reduced from the largest.

Run with Debian's python3-pil: /usr/bin/python3 data/make_icon.py
"""
import pathlib

from PIL import Image, ImageDraw

SIZE = 32
ENLARGED = [64, 128, 256]
REDUCED = [16, 48]
USED = [(220, 40, 40), (240, 160, 30), (60, 170, 70), (40, 110, 210)]


def shade(colour, percent):
    return tuple(min(255, (c * percent + 50) // 100) for c in colour)


def main():
    icon = Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 0))
    draw = ImageDraw.Draw(icon)
    # The panel, with a light edge above and left and a dark one below and right.
    draw.rectangle([0, 0, 31, 31], fill=(192, 192, 192, 255))
    draw.line([(0, 0), (31, 0)], fill=(255, 255, 255, 255))
    draw.line([(0, 0), (0, 31)], fill=(255, 255, 255, 255))
    draw.line([(0, 31), (31, 31)], fill=(64, 64, 64, 255))
    draw.line([(31, 0), (31, 31)], fill=(64, 64, 64, 255))
    # Four rows of four entries, 6 x 6 pixels each with a 1-pixel gap, from (3, 3).
    rows = [USED, [shade(c, 60) for c in USED], [shade(c, 140) for c in USED],
            [(0, 0, 0)] * 4]
    for row, colours in enumerate(rows):
        for column, colour in enumerate(colours):
            left, top = 3 + column * 7, 3 + row * 7
            draw.rectangle([left, top, left + 5, top + 5], fill=colour + (255,),
                           outline=(96, 96, 96, 255))
    data = pathlib.Path(__file__).parent
    icon.save(data / "kestrane.png", optimize=True)
    (data / "icons").mkdir(exist_ok=True)
    # Whole multiples keep the drawing's hard edges; the others need a filter.
    for size in ENLARGED:
        icon.resize((size, size), Image.NEAREST).save(data / "icons" / f"kestrane-{size}.png",
                                                      optimize=True)
    largest = icon.resize((ENLARGED[-1], ENLARGED[-1]), Image.NEAREST)
    for size in REDUCED:
        largest.resize((size, size), Image.LANCZOS).save(data / "icons" / f"kestrane-{size}.png",
                                                         optimize=True)


if __name__ == "__main__":
    main()
