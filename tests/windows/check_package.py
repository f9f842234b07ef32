#!/usr/bin/env python3
"""Checks the portable zip of the Windows build:
    check_package.py orpf-VERSION-windows-x64.zip VERSION
It must hold exactly the two programs, README.txt and copyright.txt in a
folder orpf-VERSION, every entry must read back with its CRC, and each
program must be a 64-bit x86 Windows executable (PE32+) of the right
subsystem: the command for the console, the window for the desktop.
Exit status 0 when all holds, 1 with the faults on stderr."""

import struct
import sys
import zipfile

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
SUBSYSTEM_WINDOWS_CUI = 3
PROGRAMS = {
    "orpf.exe": SUBSYSTEM_WINDOWS_CUI,
    "OrvaneRepairProjectFile.exe": SUBSYSTEM_WINDOWS_GUI,
}
OTHERS = ("README.txt", "copyright.txt")


def pe_fault(data, subsystem):
    """What keeps data from being a PE32+ x86-64 program of the subsystem, or None."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return "no MZ header"
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    # signature, file header (20 bytes), then the optional header's magic;
    # the subsystem is 68 bytes into the optional header
    if pe + 24 + 70 > len(data) or data[pe : pe + 4] != b"PE\0\0":
        return f"no PE signature at {pe:#x}"
    (machine,) = struct.unpack_from("<H", data, pe + 4)
    if machine != IMAGE_FILE_MACHINE_AMD64:
        return f"machine {machine:#06x}, not x86-64 ({IMAGE_FILE_MACHINE_AMD64:#06x})"
    magic, = struct.unpack_from("<H", data, pe + 24)
    if magic != PE32_PLUS_MAGIC:
        return f"optional header magic {magic:#x}, not PE32+ ({PE32_PLUS_MAGIC:#x})"
    (found,) = struct.unpack_from("<H", data, pe + 24 + 68)
    if found != subsystem:
        return f"subsystem {found}, expected {subsystem}"
    return None


def check(path, version):
    faults = []
    top = f"orpf-{version}/"
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        wanted = sorted(top + n for n in list(PROGRAMS) + list(OTHERS))
        if names != wanted:
            faults.append(f"entries {names}, expected {wanted}")
        bad = z.testzip()
        if bad is not None:
            faults.append(f"{bad}: fails its CRC check")
        for exe, subsystem in PROGRAMS.items():
            if top + exe not in names:
                continue
            fault = pe_fault(z.read(top + exe), subsystem)
            if fault:
                faults.append(f"{exe}: {fault}")
        for other in OTHERS:
            if top + other in names and z.getinfo(top + other).file_size == 0:
                faults.append(f"{other}: empty")
    return faults


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    path, version = sys.argv[1:]
    faults = check(path, version)
    for fault in faults:
        print(f"check_package: {path}: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"check_package: {path}: {len(PROGRAMS)} programs (PE32+, x86-64) and {len(OTHERS)} documents")


if __name__ == "__main__":
    main()
