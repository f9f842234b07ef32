#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: small archives covering the records
the reader handles. Run from anywhere; writes into corpus/ beside this file.
Inputs the fuzzer once failed on are kept in corpus/ beside these, as they
were found (flagged_names_not_utf8*.zip, unicode_path_not_utf8.zip,
flag_only_in_directory.zip)."""
import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
WHEN = (2025, 4, 15, 13, 33, 2)
TEXT = b"".join(b"line %d of some text\n" % i for i in range(40))


def info(name, method=zipfile.ZIP_DEFLATED, comment=b""):
    i = zipfile.ZipInfo(name, WHEN)
    i.compress_type = method
    i.comment = comment
    return i


def archive(entries, comment=b"", stream=None):
    buf = stream or io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.comment = comment
        for i, data in entries:
            z.writestr(i, data)
    return buf.getvalue()


class Unseekable(io.RawIOBase):
    """A sink zipfile cannot seek in: it writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)

    def getvalue(self):
        return bytes(self.data)


def descriptors():
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as z:
        for name, method in (("d.txt", zipfile.ZIP_DEFLATED), ("s.txt", zipfile.ZIP_STORED)):
            with z.open(info(name, method), "w") as f:
                f.write(TEXT[:300])
    return sink.getvalue()


def zip64_records(data):
    """Adds a ZIP64 end record and locator and saturates the classic end record."""
    end = data.rfind(b"PK\x05\x06")
    (_, _, _, count, _, size, offset, clen) = struct.unpack("<IHHHHIIH", data[end:end + 22])
    rec = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, size, offset)
    loc = struct.pack("<IIQI", 0x07064B50, 0, end, 1)
    tail = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return data[:end] + rec + loc + tail


def wrapped_count(data):
    """Entry count stored modulo 65536 by a 32-bit writer: here 1 for 2."""
    end = data.rfind(b"PK\x05\x06")
    b = bytearray(data)
    struct.pack_into("<HH", b, end + 8, 1, 1)
    return bytes(b)


def cp437_name():
    data = archive([(info("x.txt", zipfile.ZIP_STORED), b"cp437")])
    return data.replace(b"x.txt", b"\x81.txt")  # no flag bit 11: code page 437


def tool_archives(out):
    """Archives by Info-ZIP zip and 7-Zip, with their extra fields."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.makedirs(os.path.join(src, "dir"))
        with open(os.path.join(src, "dir", "a.txt"), "wb") as f:
            f.write(TEXT[:200])
        with open(os.path.join(src, "b.txt"), "wb") as f:
            f.write(b"b")
        for name, cmd in (("infozip.zip", ["zip", "-qr"]), ("7zip.zip", ["7zz", "a", "-tzip", "-bd", "-bso0"]),
                          ("7zip_xz.zip", ["7zz", "a", "-tzip", "-mm=XZ", "-bd", "-bso0"]),
                          ("7zip_deflate64.zip", ["7zz", "a", "-tzip", "-mm=Deflate64", "-bd", "-bso0"])):
            if shutil.which(cmd[0]):
                target = os.path.join(tmp, name)
                subprocess.run(cmd + [target, "."], cwd=src, check=True)
                shutil.copy(target, os.path.join(out, name))


def main():
    os.makedirs(OUT, exist_ok=True)
    two = archive([(info("a.txt"), TEXT), (info("b.bin", zipfile.ZIP_STORED), bytes(range(64)))])
    seeds = {
        "empty.zip": archive([]),
        "stored.zip": archive([(info("s.txt", zipfile.ZIP_STORED), b"stored bytes")], comment=b"archive comment"),
        "deflated.zip": archive([(info("dir/"), b""), (info("dir/t.txt"), TEXT), (info("zero.txt"), b"")]),
        "descriptor.zip": descriptors(),
        "utf8.zip": archive([(info("\u00fcn\u00efcode.txt", comment=b"entry comment"), b"utf-8 name")]),
        "cp437.zip": cp437_name(),
        "zip64.zip": zip64_records(two),
        "wrapped_count.zip": wrapped_count(two),
        "prefixed.zip": b"#!/bin/sh\nexit 0\n" + two,
        "bzip2_lzma.zip": archive([(info("b.txt", zipfile.ZIP_BZIP2), TEXT), (info("l.txt", zipfile.ZIP_LZMA), TEXT)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    tool_archives(OUT)


if __name__ == "__main__":
    main()
