#!/usr/bin/env python3
"""Writes a small archive for the unpacking tests.

Usage: make_archive.py OUTPUT KIND SPEC [OUTPUT KIND SPEC ...]
Each triple writes one archive, so a test's archives cost one start.
KIND is tar.xz, tar.gz or zip. SPEC is a JSON object with
"entries" (a list) and optionally "format" (gnu, pax or ustar, for tar),
"cut" (keep only that many bytes of the uncompressed tar stream) and
"corrupt_at" (flip a byte of the compressed file at that offset).
Each entry has "name" and optionally "type" (file, dir, symlink, hardlink,
fifo, char), "data" (text) or "size" (that many bytes of "x"), "mode",
"mtime", "target" (of a link) and, for zip, "unix_mode" and "system".
"""
import gzip
import io
import json
import lzma
import sys
import tarfile
import warnings
import zipfile


def tar_stream(plan):
    formats = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=formats[plan.get("format", "pax")]) as tar:
        for entry in plan["entries"]:
            info = tarfile.TarInfo(entry["name"])
            info.mtime = entry.get("mtime", 1600000000)
            kind = entry.get("type", "file")
            info.mode = entry.get("mode", 0o755 if kind == "dir" else 0o644)
            data = None
            if kind == "file":
                data = b"x" * entry["size"] if "size" in entry else entry.get("data", "").encode()
                info.size = len(data)
            else:
                info.type = {
                    "dir": tarfile.DIRTYPE,
                    "symlink": tarfile.SYMTYPE,
                    "hardlink": tarfile.LNKTYPE,
                    "fifo": tarfile.FIFOTYPE,
                    "char": tarfile.CHRTYPE,
                }[kind]
                info.linkname = entry.get("target", "")
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    stream = buffer.getvalue()
    if "cut" in plan:
        stream = stream[: plan["cut"]]
    return stream


def zip_bytes(plan):
    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted here
        with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            for entry in plan["entries"]:
                info = zipfile.ZipInfo(entry["name"], date_time=(2020, 9, 13, 12, 26, 40))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.create_system = entry.get("system", 3)
                if "unix_mode" in entry:
                    info.external_attr = entry["unix_mode"] << 16
                elif "attributes" in entry:
                    info.external_attr = entry["attributes"]
                else:
                    info.external_attr = (0o40755 if entry["name"].endswith("/") else 0o100644) << 16
                data = b"x" * entry["size"] if "size" in entry else entry.get("data", "").encode()
                archive.writestr(info, data)
    return buffer.getvalue()


def write_archive(output, kind, plan):
    if kind == "zip":
        data = zip_bytes(plan)
    elif kind == "tar.xz":
        data = lzma.compress(tar_stream(plan), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
    elif kind == "tar.gz":
        data = gzip.compress(tar_stream(plan))
    else:
        raise SystemExit(f"unknown kind {kind}")
    if "corrupt_at" in plan:
        data = bytearray(data)
        data[plan["corrupt_at"]] ^= 0xFF
        data = bytes(data)
    with open(output, "wb") as out:
        out.write(data)


def main():
    args = sys.argv[1:]
    if not args or len(args) % 3 != 0:
        raise SystemExit("usage: make_archive.py OUTPUT KIND SPEC [OUTPUT KIND SPEC ...]")
    for i in range(0, len(args), 3):
        write_archive(args[i], args[i + 1], json.loads(args[i + 2]))


if __name__ == "__main__":
    main()
