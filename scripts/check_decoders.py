#!/usr/bin/python3
"""Converts rastelimage files with rasteltobmp and checks that ImageMagick,
netpbm and Pillow all decode the BMP to the source pixels, row 0 at the bottom.

Usage: scripts/check_decoders.py BINARY [FILE.rastel ...]
Without files it checks the test image and a few sizes that need row padding.
Needs Debian's imagemagick, netpbm and python3-pil."""

import io
import os
import random
import struct
import subprocess
import sys
import tempfile

from PIL import Image


def rastel(width, height, seed):
    rng = random.Random(seed)
    pixels = bytes(rng.randrange(256) for _ in range(3 * width * height))
    return b"R24" + struct.pack("<ii", width, height) + pixels


def expected_top_down(data):
    width, height = struct.unpack("<ii", data[3:11])
    row = 3 * width
    rows = [data[11 + y * row:11 + (y + 1) * row] for y in range(height)]
    return width, height, b"".join(reversed(rows))


def ppm_pixels(ppm):
    # P6 header: magic, width, height, maxval, each followed by white space.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    return ppm[pos + 1:]


def decoders(bmp_path):
    with Image.open(bmp_path) as im:
        yield "Pillow", im.convert("RGB").tobytes()
    yield "ImageMagick", subprocess.run(["convert", bmp_path, "-depth", "8", "rgb:-"],
                                        check=True, capture_output=True).stdout
    yield "netpbm", ppm_pixels(subprocess.run(["bmptopnm", bmp_path], check=True,
                                              capture_output=True).stdout)


def check(binary, rastel_path, workdir):
    with open(rastel_path, "rb") as f:
        data = f.read()
    width, height, want = expected_top_down(data)
    bmp_path = os.path.join(workdir, "out.bmp")
    subprocess.run([binary, "o", rastel_path, bmp_path], check=True, capture_output=True)
    ok = True
    for name, got in decoders(bmp_path):
        same = got == want
        ok &= same
        print(f"{os.path.basename(rastel_path)} {width}x{height} {name}: "
              f"{'exact' if same else 'DIFFERENT'}")
    return ok


def main():
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as workdir:
        files = sys.argv[2:]
        if not files:
            subprocess.run([binary, "maketest"], cwd=workdir, check=True, capture_output=True)
            files = [os.path.join(workdir, "test.rastel")]
            for width, height in [(1, 1), (2, 3), (3, 2), (5, 7), (255, 17)]:
                path = os.path.join(workdir, f"random_{width}x{height}.rastel")
                with open(path, "wb") as f:
                    f.write(rastel(width, height, width * 1000 + height))
                files.append(path)
        results = [check(binary, path, workdir) for path in files]
    sys.exit(0 if all(results) else 1)


if __name__ == "__main__":
    main()
