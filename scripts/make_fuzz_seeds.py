#!/usr/bin/env python3
"""Writes the large seeds of the fuzz targets in tests/fuzz/seeds/: inputs
long enough to reach the paths that small ones never do, the load's later
chunks (32768 pixels, 98304 bytes each, after the 11-byte header) and the
writer's hand-over of a full 256 KiB buffer. The bytes differ from their
neighbours', so that a pixel read from the wrong place shows. Run this again
only to add a file."""

import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fuzz", "seeds")


def varied(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


def rastel(width, height, pixel_bytes):
    return b"R24" + struct.pack("<ii", width, height) + varied(pixel_bytes)


def bmp_write(width, height, little_endian):
    # fuzz_bmp_write's input: width, signed height, byte-order flag, planes.
    return struct.pack("<HhB", width, height, little_endian) + varied(3 * width * abs(height))


files = {
    # Three chunks, the last one short, and a BMP of 270054 bytes.
    "rastel/three_chunks_300x300.rastel": rastel(300, 300, 3 * 300 * 300),
    # The data ends inside the second chunk, between the bytes of a pixel.
    "rastel/ends_in_second_chunk.rastel": rastel(300, 250, 150001),
    # The largest image the target takes: a BMP of 269154 bytes.
    "bmp_write/largest_299x299.bin": bmp_write(299, 299, 1),
}

for name, content in files.items():
    path = os.path.join(HERE, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
