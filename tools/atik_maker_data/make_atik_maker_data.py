#!/usr/bin/env python3
"""Writes synthetic stand-ins for the Atik camera maker's data into a folder: the FX2 firmware
image as records (length byte, 2-byte little-endian address, data; a 0 length byte ends it) and
the four configuration blocks. Quillbarrow does not ship the maker's own files; these let the tests
(and anyone without a camera) run the Atik opens against the device emulators. The bytes mean
nothing to a real camera.

Usage: make_atik_maker_data.py <folder>
"""
import os
import sys


def firmware():
    out = bytearray()
    address = 0
    for i in range(96):
        length = 1 + (i * 5) % 14
        out += bytes([length, address & 0xFF, address >> 8])
        out += bytes((address + k * 7 + i) & 0xFF for k in range(length))
        address += length
    out.append(0)
    return bytes(out)


def block(first, size, seed):
    return bytes([first]) + bytes((seed + k * 13) & 0xFF for k in range(1, size))


FILES = {
    "AtikFirmware.bin": firmware(),
    "AtikIC24Logic.bin": block(0x01, 152, 11),
    "AtikSharedLogic.bin": block(0x81, 172, 23),
    "AtikSciQuickerLogic.bin": block(0x02, 152, 37),
    "AtikLFLogic.bin": block(0x03, 152, 53),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in FILES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
