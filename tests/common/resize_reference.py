"""Reference bilinear PNG resize in numpy float32, written apart from the C++ code.

For every NAME.src in the folder given (five little-endian int32: width, height, channels,
new width, new height; then the 8-bit samples row by row) writes NAME.ref with the resized
samples. Every operation is a float32 array operation, so each step is rounded to float32:
scale = new / (size - 1); position = index / scale; weights (1 - f, f); each weight product
rounded; sum of sample * weight in the order (0,0), (0,1), (1,0), (1,1); round half to even.
A source one sample wide (high) samples position 0 with weights (1, 0).
"""
import pathlib
import sys

import numpy as np

f32 = np.float32


def axis(new, size):
    if size == 1:
        zero = np.zeros(new, dtype=np.int64)
        return zero, zero, np.ones(new, dtype=f32), np.zeros(new, dtype=f32)
    scale = f32(new) / f32(size - 1)
    pos = np.arange(new, dtype=f32) / scale
    lo = pos.astype(np.int64)  # truncation; positions are never negative
    frac = pos - lo.astype(f32)
    return np.minimum(lo, size - 1), np.minimum(lo + 1, size - 1), f32(1) - frac, frac


def resize(src, new_w, new_h):
    h, w, _ = src.shape
    x0, x1, wx0, wx1 = axis(new_w, w)
    y0, y1, wy0, wy1 = axis(new_h, h)
    s = src.astype(f32)
    terms = [  # (column weight, row weight, column index, row index) in the summing order
        (wx0, wy0, x0, y0), (wx0, wy1, x0, y1), (wx1, wy0, x1, y0), (wx1, wy1, x1, y1)]
    total = np.zeros((new_h, new_w, src.shape[2]), dtype=f32)
    for wx, wy, xi, yi in terms:
        weight = (wx[None, :] * wy[:, None]).astype(f32)
        total = (total + s[yi][:, xi] * weight[:, :, None]).astype(f32)
    assert total.dtype == f32
    return np.clip(np.rint(total), 0, 255).astype(np.uint8)


def main():
    for path in sorted(pathlib.Path(sys.argv[1]).glob('*.src')):
        data = path.read_bytes()
        w, h, ch, new_w, new_h = np.frombuffer(data[:20], dtype='<i4')
        src = np.frombuffer(data[20:], dtype=np.uint8).reshape(h, w, ch)
        path.with_suffix('.ref').write_bytes(resize(src, int(new_w), int(new_h)).tobytes())
        print(path.name, 'done')


main()
