"""Peer: re-compress every entry of a ZIP at level 6 with Python's zipfile, streaming."""
import shutil
import sys
import zipfile


def main(src, dst):
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zout:
        for info in zin.infolist():
            with zin.open(info) as r, zout.open(info.filename, "w", force_zip64=info.file_size >= 1 << 31) as w:
                shutil.copyfileobj(r, w, 1 << 20)


if __name__ == "__main__":
    main(*sys.argv[1:3])
