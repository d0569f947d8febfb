#!/usr/bin/env python3
"""Writes the corpus of bad and odd rastelimage files in tests/corpus/.
The tests list each file with the status and messages it must give; run this
again only to add a file."""

import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "corpus")


def header(width, height, signature=b"R24"):
    return signature + struct.pack("<ii", width, height)


TWO_BY_ONE = header(2, 1) + bytes([10, 20, 30, 40, 50, 60])
INT_MIN, INT_MAX = -2**31, 2**31 - 1

files = {f"header_{n:02}.rastel": TWO_BY_ONE[:n] for n in range(11)}
files.update({
    "letter_r.rastel": header(2, 1, b"r24") + TWO_BY_ONE[11:],
    "letter_x.rastel": header(2, 1, b"X24") + TWO_BY_ONE[11:],
    "depth_14.rastel": header(2, 1, b"R14") + TWO_BY_ONE[11:],
    "depth_25.rastel": header(2, 1, b"R25") + TWO_BY_ONE[11:],
    "depth_42.rastel": header(2, 1, b"R42") + TWO_BY_ONE[11:],
    "width_minus_1.rastel": header(-1, 1),
    "height_minus_1.rastel": header(1, -1),
    "width_int_min.rastel": header(INT_MIN, 1),
    "height_int_min.rastel": header(1, INT_MIN),
    "width_int_max.rastel": header(INT_MAX, 1),
    "height_int_max.rastel": header(1, INT_MAX),
    "both_int_max.rastel": header(INT_MAX, INT_MAX),
    "size_65536.rastel": header(65536, 65536),
    # Just past the largest BMP file: (3 * 21845 + 1) * 65536 + 54 and
    # 4 * 1073741811 + 54 bytes.
    "past_limit_width.rastel": header(21845, 65536),
    "past_limit_height.rastel": header(1, 1073741811),
    "width_int_max_height_0.rastel": header(INT_MAX, 0),
    "huge_few_pixels.rastel": header(2048, 2048) + bytes([1, 2, 3, 4]),
    "trailing_garbage.rastel": TWO_BY_ONE + b"garbage after the last pixel",
    "truncated.rastel": TWO_BY_ONE[:-2],
})

os.makedirs(HERE, exist_ok=True)
for name, content in files.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(content)
