"""Writes a small PNG of any colour type and bit depth, with samples that follow a fixed
pattern, for tests that need formats Qt does not write (grey with alpha, 16-bit, ...).

usage: make_png.py OUT COLOR_TYPE BIT_DEPTH WIDTH HEIGHT
"""
import struct
import sys
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out, color_type, depth, width, height = sys.argv[1], *map(int, sys.argv[2:6])
    channels = CHANNELS[color_type]
    top = (1 << depth) - 1
    if color_type == 3:
        top = min(top, 3)  # four palette entries
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter type None
        samples = [(x * 7 + y * 13 + c * 5) % (top + 1) for x in range(width) for c in range(channels)]
        if depth == 16:
            for s in samples:
                raw += struct.pack('>H', s)
        elif depth == 8:
            raw += bytes(samples)
        else:
            bits = ''.join(format(s, '0%db' % depth) for s in samples)
            bits += '0' * (-len(bits) % 8)
            raw += bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, color_type, 0, 0, 0))
    if color_type == 3:
        png += chunk(b'PLTE', bytes([0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255]))
    png += chunk(b'IDAT', zlib.compress(bytes(raw)))
    png += chunk(b'IEND', b'')
    with open(out, 'wb') as f:
        f.write(png)


main()
