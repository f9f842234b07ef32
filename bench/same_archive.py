"""Compares two archives byte for byte, except the modification times that a
repair stamps on each entry (DOS time and date in every local header and
central directory record). Two repairs of the same input must agree
everywhere else, however many threads made them.

With --across-systems, also the fields that a build fills with its own
system's values in each central record: "version made by" (its host: Unix
on Linux, MS-DOS on Windows) and the external attributes (Unix modes, or
MS-DOS attributes): for a repair made on Linux against one made on Windows.

usage: same_archive.py [--across-systems] A B
       exit 0 when they agree, else 1 with the first difference
"""
import struct
import sys
import zipfile

CHUNK = 1 << 20


def time_fields(path, across_systems=False):
    """Byte ranges [start, end) that hold entry times (and with across_systems
    the system's own fields of each central record)."""
    ranges = []
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        pos = z.start_dir
        with open(path, "rb") as f:
            for info in infos:
                ranges.append((info.header_offset + 10, info.header_offset + 14))
                f.seek(pos)
                head = f.read(46)
                if len(head) != 46 or head[:4] != b"PK\x01\x02":
                    raise ValueError(f"no central record at {pos}")
                n, m, k = struct.unpack("<HHH", head[28:34])
                ranges.append((pos + 12, pos + 16))
                if across_systems:
                    ranges += [(pos + 4, pos + 6), (pos + 38, pos + 42)]
                pos += 46 + n + m + k
    return sorted(ranges)


def first_difference(a, b, across_systems=False):
    allowed = time_fields(a, across_systems)
    if allowed != time_fields(b, across_systems):
        return "the entries lie at different positions"
    with open(a, "rb") as fa, open(b, "rb") as fb:
        at, r = 0, 0
        while True:
            x, y = bytearray(fa.read(CHUNK)), bytearray(fb.read(CHUNK))
            if len(x) != len(y):
                return f"sizes differ (at {at + min(len(x), len(y))})"
            if not x:
                return None
            end = at + len(x)
            # Blank the time fields that touch this chunk in both copies.
            while r < len(allowed) and allowed[r][1] <= at:
                r += 1
            q = r
            while q < len(allowed) and allowed[q][0] < end:
                lo, hi = max(allowed[q][0], at) - at, min(allowed[q][1], end) - at
                x[lo:hi] = y[lo:hi] = bytes(hi - lo)
                q += 1
            if x != y:
                i = next(i for i in range(len(x)) if x[i] != y[i])
                return f"byte {at + i} differs"
            at = end

if __name__ == "__main__":
    try:
        args = sys.argv[1:]
        across = args[:1] == ["--across-systems"]
        problem = first_difference(*args[across:], across_systems=across)
    except Exception as e:
        problem = f"{type(e).__name__}: {e}"
    if problem:
        print(problem)
        sys.exit(1)
