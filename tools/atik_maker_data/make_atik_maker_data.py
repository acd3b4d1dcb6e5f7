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


# The shape of the maker's firmware image, which Quillbarrow checks before it sends one: 766
# records of 1 to 14 bytes, 6,773 data bytes in all, for FX2 code-memory addresses 0x0000 to
# 0x1A97, and the end mark (9,072 bytes).
RECORDS = 766
DATA_BYTES = 6773
LAST_ADDRESS = 0x1A97


def firmware():
    lengths = [1 + (i * 5) % 14 for i in range(RECORDS)]
    # Lengthen (or shorten) records one byte at a time, in turn, until the data bytes add up.
    i = 0
    while sum(lengths) != DATA_BYTES:
        step = 1 if sum(lengths) < DATA_BYTES else -1
        if 1 <= lengths[i] + step <= 14:
            lengths[i] += step
        i = (i + 7) % RECORDS
    # The free addresses go into gaps of one byte between records, spread evenly, so the last
    # record ends at the last address.
    gaps = LAST_ADDRESS + 1 - DATA_BYTES
    spacing = RECORDS // gaps
    out = bytearray()
    address = 0
    for i, length in enumerate(lengths):
        out += bytes([length, address & 0xFF, address >> 8])
        out += bytes((address + k * 7 + i) & 0xFF for k in range(length))
        address += length
        if gaps and i % spacing == spacing - 1:
            address += 1
            gaps -= 1
    assert address == LAST_ADDRESS + 1 and len(out) + 1 == 9072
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
