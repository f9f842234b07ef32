"""Checks a repaired archive against the corpus list of its input: the same
names, CRC-32s and sizes in the same order, the expected methods, and a
sample of entries read back in full (zipfile checks each CRC-32 at the end).

usage: check_output.py REPAIRED EXPECTED.list deflate|keep
"""
import sys
import zipfile

SAMPLE_EVERY = 40
SAMPLE_MAX_BYTES = 64 << 20


def main(repaired, expected_list, mode):
    expected = []
    with open(expected_list, encoding="utf-8") as f:
        for line in f:
            name, crc, size, method = line.rstrip("\n").split("\t")
            expected.append((name, int(crc), int(size), int(method)))
    with zipfile.ZipFile(repaired) as z:
        infos = z.infolist()
        if len(infos) != len(expected):
            return f"{len(infos)} entries, expected {len(expected)}"
        for i, (info, (name, crc, size, method)) in enumerate(zip(infos, expected)):
            if (info.filename, info.CRC, info.file_size) != (name, crc, size):
                return f"entry {i}: {info.filename} {info.CRC:08x} {info.file_size}, expected {name} {crc:08x} {size}"
            want = 8 if mode == "deflate" else method
            if info.compress_type != want:
                return f"entry {i} ({name}): method {info.compress_type}, expected {want}"
        for i, info in enumerate(infos):
            if (i % SAMPLE_EVERY == 0 or i == len(infos) - 1) and info.file_size <= SAMPLE_MAX_BYTES:
                with z.open(info) as r:
                    while r.read(1 << 20):
                        pass
    return None


if __name__ == "__main__":
    try:
        problem = main(*sys.argv[1:4])
    except Exception as e:  # a broken archive is a finding, not a crash
        problem = f"{type(e).__name__}: {e}"
    if problem:
        print(problem)
        sys.exit(1)
