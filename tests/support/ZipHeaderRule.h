// A checker of the encrypted zips the service writes, independent of its own reader: every
// entry encrypted, flag bit 3 clear (no data descriptor), CRC-32 and sizes in the local header
// as in the central record, the data followed at once by the next record, and the twelfth byte
// of the encryption header, decrypted with the password (Python's own key schedule over zlib's
// CRC-32), equal to the CRC-32's bits 24 to 31.
#pragma once

#include "support/Sandbox.h"

#include <string>

namespace testing_support {

// "ok", or what is wrong, entry by entry.
inline std::string ZipHeaderRule(const std::string &zip, const std::string &password)
{
    std::string hex;
    for (unsigned char c : password) {
        static const char *digits = "0123456789abcdef";
        hex += digits[c >> 4], hex += digits[c & 15];
    }
    std::string out;
    const int status = RunPython("import struct, zipfile, zlib\n"
                                 "path = '" + zip + "'\n"
                                 "pwd = bytes.fromhex('" + hex + "')\n" + R"(
data = open(path, 'rb').read()
def step(k, b):
    return zlib.crc32(bytes([b]), k ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
def update(k, p):
    k[0] = step(k[0], p)
    k[1] = ((k[1] + (k[0] & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
    k[2] = step(k[2], k[1] >> 24)
def decrypt(k, c):
    t = (k[2] | 2) & 0xFFFF
    p = c ^ (((t * (t ^ 1)) >> 8) & 0xFF)
    update(k, p)
    return p
z = zipfile.ZipFile(path)
bad = []
for i in z.infolist():
    o = i.header_offset
    sig, ver, flag, meth, tm, dt, crc, cs, us, nl, xl = struct.unpack('<IHHHHHIIIHH', data[o:o + 30])
    n = i.filename
    if not flag & 1: bad.append(n + ': not encrypted')
    if flag & 8: bad.append(n + ': flag bit 3 set')
    if crc != i.CRC: bad.append(n + ': local CRC %08x, central %08x' % (crc, i.CRC))
    if cs != 0xFFFFFFFF and (cs != i.compress_size or us != i.file_size): bad.append(n + ': local sizes differ')
    start = o + 30 + nl + xl
    k = [0x12345678, 0x23456789, 0x34567890]
    for b in pwd: update(k, b)
    head = [decrypt(k, c) for c in data[start:start + 12]]
    if head[11] != i.CRC >> 24: bad.append(n + ': check byte %02x, CRC %08x' % (head[11], i.CRC))
    after = data[start + i.compress_size:start + i.compress_size + 4]
    if after not in (b'PK\x03\x04', b'PK\x01\x02'): bad.append(n + ': the data is followed by %r' % after)
print('ok' if not bad else '; '.join(bad))
)",
                                 &out);
    if (status != 0) return "python: " + out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

} // namespace testing_support
