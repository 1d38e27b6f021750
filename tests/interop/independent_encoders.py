"""Bitmaps written by Pillow and ImageMagick, optimized by kestrane-optimize, decoded by Pillow.

Whatever the encoder, the optimized file must show exactly the same picture, keep its length and
its 54 header bytes, and hold its used colours packed at the front of the table.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

TOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "kestrane-optimize"
CONVERT = shutil.which("convert")


def optimize(*paths, bevels=False):
    args = [TOOL] + (["--bevels"] if bevels else []) + list(paths)
    return subprocess.run(args, capture_output=True, text=True)


def rgb_pixels(path):
    with Image.open(path) as image:
        return image.size, list(image.convert("RGB").getdata())


def table_entries(data):
    clr_used = int.from_bytes(data[46:50], "little")
    return clr_used or 256


def read(path):
    with open(path, "rb") as f:
        return f.read()


class IndependentEncoders(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrane-interop-")
        self.random = random.Random(1234)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def palette_picture(self, width, height, used):
        """A palette image using `used` scattered entries of a 256-entry table."""
        image = Image.new("P", (width, height))
        palette = []
        for i in range(256):
            palette += [(i * 53) % 256, (i * 101 + 7) % 256, (255 - i * 29) % 256]
        image.putpalette(palette)
        indices = self.random.sample(range(256), used)
        image.putdata([self.random.choice(indices) for _ in range(width * height)])
        return image

    def check_same_picture(self, path, before_bytes, before_pixels, bevels=False):
        result = optimize(path, bevels=bevels)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), f"{path}: Optimaztion complete.")
        after = read(path)
        self.assertEqual(len(after), len(before_bytes))
        self.assertEqual(after[:54], before_bytes[:54])
        self.assertEqual(rgb_pixels(path), before_pixels)
        with Image.open(path) as image:
            used = sorted(set(image.getdata()))
        self.assertEqual(used, list(range(len(used))), "used entries are packed at the front")
        return after

    def test_pillow_palette_bitmaps_keep_their_picture(self):
        for width, height, used in [(1, 1, 1), (1, 9, 2), (3, 5, 3), (5, 4, 17), (8, 8, 64),
                                    (33, 17, 100), (640, 3, 236), (257, 129, 200)]:
            for bevels in (False, True):
                with self.subTest(width=width, height=height, used=used, bevels=bevels):
                    path = self.path(f"pil-{width}x{height}.bmp")
                    self.palette_picture(width, height, used).save(path, "BMP")
                    before = read(path)
                    self.check_same_picture(path, before, rgb_pixels(path), bevels=bevels)

    def test_pillow_grayscale_bitmap_keeps_its_picture(self):
        path = self.path("gray.bmp")
        image = Image.new("L", (31, 7))
        image.putdata([(x * 37) % 256 for x in range(31 * 7)][:31 * 7])
        image = image.point(lambda v: v - v % 16)  # 16 grey levels of 256 entries
        image.save(path, "BMP")
        before = read(path)
        self.check_same_picture(path, before, rgb_pixels(path))

    def test_a_second_run_changes_nothing(self):
        path = self.path("twice.bmp")
        self.palette_picture(50, 20, 40).save(path, "BMP")
        once = self.check_same_picture(path, read(path), rgb_pixels(path), bevels=True)
        self.check_same_picture(path, once, rgb_pixels(path), bevels=True)
        self.assertEqual(read(path), once)

    @unittest.skipUnless(CONVERT, "ImageMagick's convert is not installed")
    def test_imagemagick_bmp3_bitmaps_keep_their_picture(self):
        source = self.path("source.png")
        self.palette_picture(45, 23, 90).convert("RGB").save(source)
        for name, extra in [("plain", []), ("gray", ["-colorspace", "Gray"])]:
            with self.subTest(name=name):
                path = self.path(f"im-{name}.bmp")
                subprocess.run([CONVERT, source] + extra +
                               ["-type", "Palette", "-compress", "None", f"BMP3:{path}"],
                               check=True)
                before = read(path)
                self.assertEqual(before[28], 8, "ImageMagick wrote 8 bits per pixel")
                self.check_same_picture(path, before, rgb_pixels(path))

    @unittest.skipUnless(CONVERT, "ImageMagick's convert is not installed")
    def test_imagemagick_refusals_leave_the_file_untouched(self):
        source = self.path("source.png")
        self.palette_picture(40, 16, 30).convert("RGB").save(source)
        cases = [
            ("v5.bmp", ["-type", "Palette"], "", "Bitmap image is not valid."),
            ("rle.bmp", ["-type", "Palette", "-compress", "RLE"], "BMP3:",
             "Compressed bitmaps not supported."),
            ("truecolor.bmp", ["-type", "TrueColor"], "BMP3:", "Not a 256 color bitmap."),
        ]
        for name, extra, prefix, message in cases:
            with self.subTest(name=name):
                path = self.path(name)
                subprocess.run([CONVERT, source] + extra + [prefix + path], check=True)
                before = read(path)
                result = optimize(path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), f"{path}: {message}")
                self.assertEqual(read(path), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
