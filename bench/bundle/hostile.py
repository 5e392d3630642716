#!/usr/bin/env python3
"""Writes the hostile bundles of the bundle benchmark into the current folder, and a normal
bundle of about the same archive size to compare each with.

  overlap.zip  200 directory entries sharing the data of one 100 MB image (about 100 KB)
  keys.zip     a manifest holding 8 million zeros under an unknown key (about 16 KB)
  window.zip   a zstd image of 300 MB whose frame asks for a 256 MB window
  normal.zip   a valid manifest and a 16 KB image
"""
import os
import struct
import subprocess
import zipfile
import zlib

MANIFEST = b'{"productId":"bench","chip":"vx1","flashSize":"detect","files":[%s]}'


def file_list(names):
    return b",".join(b'{"path":"%s","address":"0x10000"}' % n.encode() for n in names)


def raw_zip(path, entries):
    """entries: (name, method, compressed, crc, size, offset or None to write the data)."""
    out = bytearray()
    central = bytearray()
    for name, method, data, crc, size, shared in entries:
        name_b = name.encode()
        if shared is None:
            offset = len(out)
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0, crc, len(data), size, len(name_b), 0)
            out += name_b + data
        else:
            offset = shared
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0, crc, len(data), size,
                               len(name_b), 0, 0, 0, 0, 0, offset)
        central += name_b
    start = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), start, 0)
    with open(path, "wb") as f:
        f.write(out)


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def main():
    image = bytes(100 << 20)
    names = ["e%d.bin" % i for i in range(200)]
    manifest = MANIFEST % file_list(names)
    big = deflated(image)
    entries = [("manifest.json", 8, deflated(manifest), zlib.crc32(manifest), len(manifest), None),
               ("big.bin", 8, big, zlib.crc32(image), len(image), None)]
    big_offset = 30 + len("manifest.json") + len(entries[0][2])
    entries += [(n, 8, big, zlib.crc32(image), len(image), big_offset) for n in names]
    raw_zip("overlap.zip", entries)

    zeros = b"[" + b",".join([b"0"] * (8 << 20)) + b"]"
    keys = b'{"productId":"bench","chip":"vx1","junk":%s,"files":[%s]}' % (zeros, file_list(["app.bin"]))
    with zipfile.ZipFile("keys.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", keys)
        z.writestr("app.bin", b"app")

    with open("window.raw", "wb") as f:
        f.write(bytes(300 << 20))
    packed = subprocess.run(["zstd", "-q", "-c", "--long=28", "-19", "window.raw"], check=True,
                            stdout=subprocess.PIPE).stdout
    os.remove("window.raw")
    crc = zlib.crc32(bytes(300 << 20))
    manifest = MANIFEST % file_list(["app.bin"])
    raw_zip("window.zip", [("manifest.json", 8, deflated(manifest), zlib.crc32(manifest), len(manifest), None),
                           ("app.bin", 93, packed, crc, 300 << 20, None)])

    with zipfile.ZipFile("normal.zip", "w", zipfile.ZIP_STORED) as z:
        z.writestr("manifest.json", manifest)
        z.writestr("app.bin", os.urandom(16 << 10))


if __name__ == "__main__":
    main()
