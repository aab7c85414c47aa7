#!/usr/bin/env python3
"""Builds a Rust distribution server's files for the toolchain tests.

  make_dist.py real OUT --toolchain DIR --level N
      Packs the components of an installed toolchain (DIR, as rustup left it:
      lib/rustlib/components, lib/rustlib/manifest-<component> and
      lib/rustlib/multirust-channel-manifest.toml) as .tar.xz archives with
      `xz -N -T0`, plus a small standard library for wasm32-unknown-unknown,
      and writes OUT/dist/channel-rust-stable.toml (the toolchain's real
      manifest with the packed entries' digests replaced) with its .sha256.
      Does nothing when OUT/stamp says it was built from the same toolchain
      at the same level.

  make_dist.py synthetic OUT --channel C --version V --date D [options]
      Adds one tiny release to OUT: a few small files per component and a
      script as rustc, its archives under OUT/dist/D/ and its manifest at
      OUT/dist/D/channel-rust-C.toml, with --latest also at
      OUT/dist/channel-rust-C.toml. Options:
        --unavailable PKG   the package is listed for the host but not available
        --absent PKG        the package is not in the manifest at all
        --pad N             N more bytes (incompressible) in rustc's archive
        --manifest-version T, --hash-override PKG=TEXT  faulty manifests
"""

import argparse
import fcntl
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time

DEFAULT_SERVER = "https://static.rust-lang.org"


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_manifest(out, relative, text):
    path = os.path.join(out, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = text.encode()
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".sha256", "w") as f:
        f.write("%s  %s\n" % (hashlib.sha256(data).hexdigest(), os.path.basename(path)))


def set_entry(text, pkg, target, url, digest):
    """Points one [pkg.P.target.T] table of a manifest at a new archive."""
    header = "[pkg.%s.target.%s]\n" % (pkg, target)
    start = text.find(header)
    if start < 0:
        block = '%savailable = true\nxz_url = "%s"\nxz_hash = "%s"\n\n' % (header, url, digest)
        return text.rstrip("\n") + "\n\n" + block
    end = text.find("\n[", start + len(header))
    end = len(text) if end < 0 else end + 1
    body = text[start:end]
    body = re.sub(r'(?m)^available = .*$', "available = true", body)
    body = re.sub(r'(?m)^xz_url = .*$', 'xz_url = "%s"' % url, body)
    body = re.sub(r'(?m)^xz_hash = .*$', 'xz_hash = "%s"' % digest, body)
    return text[:start] + body + text[end:]


def pack_dir(staging, stem, archive, level):
    """tar of staging/stem piped through `xz -LEVEL -T0` into archive."""
    os.makedirs(os.path.dirname(archive), exist_ok=True)
    with open(archive + ".tmp", "wb") as out:
        tar = subprocess.Popen(["tar", "-C", staging, "-cf", "-", stem], stdout=subprocess.PIPE)
        xz = subprocess.run(["xz", "-%d" % level, "-T0", "-c"], stdin=tar.stdout, stdout=out, check=True)
        tar.stdout.close()
        if tar.wait() != 0 or xz.returncode != 0:
            sys.exit("packing %s failed" % archive)
    os.replace(archive + ".tmp", archive)


def real(args):
    # Tests running side by side pack the same directory: one packs, the
    # others wait for it and find the stamp.
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(os.path.abspath(args.out) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        pack_real(args)


def pack_real(args):
    src = os.path.realpath(args.toolchain)
    rustlib = os.path.join(src, "lib", "rustlib")
    manifest_path = os.path.join(rustlib, "multirust-channel-manifest.toml")
    stamp_text = json.dumps({"toolchain": src, "level": args.level,
                             "manifest": sha256_file(manifest_path), "format": 2})
    stamp = os.path.join(args.out, "stamp")
    if os.path.exists(stamp) and open(stamp).read() == stamp_text:
        return
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    text = open(manifest_path).read()
    host = re.search(r'(?m)^\[pkg\.rustc\.target\.([^\]]+)\]$', text)
    names = [line.strip() for line in open(os.path.join(rustlib, "components")) if line.strip()]
    staging = os.path.join(args.out, "staging")
    for full in names:
        if full.startswith("rust-docs-"):
            continue  # tens of thousands of pages no test installs
        target = next(t for t in [args.host] if full.endswith("-" + t))
        pkg = full[: -len(target) - 1]
        # Real archives name the standard library's installer component with
        # its target and the others without.
        inner = full if pkg == "rust-std" else pkg
        m = re.search(r'(?ms)^\[pkg\.%s\.target\.%s\]\n.*?^xz_url = "([^"]+)"' % (re.escape(pkg), re.escape(target)), text)
        url = m.group(1)
        stem = url.rsplit("/", 1)[1][: -len(".tar.xz")]
        root = os.path.join(staging, stem)
        os.makedirs(os.path.join(root, inner))
        listing = open(os.path.join(rustlib, "manifest-" + full)).read()
        for line in listing.splitlines():
            kind, _, path = line.partition(":")
            dest = os.path.join(root, inner, path)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            source = os.path.join(src, path)
            if kind == "dir":
                shutil.copytree(source, dest, symlinks=True)
            else:
                shutil.copy2(source, dest, follow_symlinks=False)
        with open(os.path.join(root, inner, "manifest.in"), "w") as f:
            f.write(listing if listing.endswith("\n") else listing + "\n")
        with open(os.path.join(root, "components"), "w") as f:
            f.write(inner + "\n")
        with open(os.path.join(root, "rust-installer-version"), "w") as f:
            f.write("3\n")
        archive = os.path.join(args.out, url[len(DEFAULT_SERVER) + 1:])
        pack_dir(staging, stem, archive, args.level)
        shutil.rmtree(root)
        text = set_entry(text, pkg, target, url, sha256_file(archive))
    # A small standard library for another target, for `target add`.
    wasm = "wasm32-unknown-unknown"
    m = re.search(r'(?ms)^\[pkg\.rust-std\.target\.%s\]\n.*?^xz_url = "([^"]+)"' % wasm, text)
    url = m.group(1) if m else "%s/dist/extra/rust-std-%s.tar.xz" % (DEFAULT_SERVER, wasm)
    archive = os.path.join(args.out, url[len(DEFAULT_SERVER) + 1:])
    write_archive(archive, url.rsplit("/", 1)[1][:-7], {
        "rust-std-" + wasm: {"lib/rustlib/%s/lib/libstd-test.rlib" % wasm: b"wasm standard library\n"}})
    text = set_entry(text, "rust-std", wasm, url, sha256_file(archive))
    shutil.rmtree(staging, ignore_errors=True)
    write_manifest(args.out, "dist/channel-rust-stable.toml", text)
    with open(stamp, "w") as f:
        f.write(stamp_text)


def write_archive(path, stem, components, pad=0):
    """A tar.xz whose installer components map paths to contents."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        def add(name, data, mode=0o644):
            info = tarfile.TarInfo(stem + "/" + name)
            info.size = len(data)
            info.mode = mode
            info.mtime = 1600000000
            tar.addfile(info, io.BytesIO(data))
        add("components", "".join(c + "\n" for c in components).encode())
        add("rust-installer-version", b"3\n")
        for component, files in components.items():
            listing = "".join("file:%s\n" % p for p in files)
            add(component + "/manifest.in", listing.encode())
            for p, data in files.items():
                add(component + "/" + p, data, 0o755 if p.startswith("bin/") else 0o644)
        if pad:
            add("padding", os.urandom(pad))
    import lzma
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(lzma.compress(buffer.getvalue(), preset=0))
    os.replace(path + ".tmp", path)


def synthetic(args):
    host, v, date = args.host, args.version, args.date
    script = lambda name: ("#!/bin/sh\necho %s %s\n" % (name, v)).encode()
    packages = {
        "rustc": (host, {"rustc": {"bin/rustc": ("#!/bin/sh\nif [ \"$1\" = -vV ]; then echo 'rustc %s'; "
                                                  "echo 'host: %s'; else echo rustc %s; fi\n" % (v, host, v)).encode(),
                                   "lib/librustc_driver-test.so": b"driver\n"}}),
        "cargo": (host, {"cargo": {"bin/cargo": script("cargo")}}),
        "rust-std": (host, {"rust-std-" + host: {"lib/rustlib/%s/lib/libstd-test.rlib" % host: b"std\n"}}),
        "rust-std:wasm32-unknown-unknown": ("wasm32-unknown-unknown", {
            "rust-std-wasm32-unknown-unknown": {"lib/rustlib/wasm32-unknown-unknown/lib/libstd-test.rlib": b"wasm\n"}}),
        "clippy-preview": (host, {"clippy-preview": {"bin/cargo-clippy": script("clippy"),
                                                     "bin/clippy-driver": script("clippy-driver")}}),
        "rustfmt-preview": (host, {"rustfmt-preview": {"bin/rustfmt": script("rustfmt"),
                                                       "bin/cargo-fmt": script("cargo-fmt")}}),
        "rust-src": ("*", {"rust-src": {"lib/rustlib/src/rust/library/core/lib.rs": b"// core\n"}}),
        "rustc-dev": (host, {"rustc-dev": {"lib/rustlib/%s/rustc-dev/librustc_middle.rlib" % host: b"dev\n"}}),
    }
    overrides = dict(item.split("=", 1) for item in args.hash_override)
    lines = ['manifest-version = "%s"' % args.manifest_version, 'date = "%s"' % date, ""]
    by_pkg = {}
    for key, (target, components) in packages.items():
        pkg = key.split(":")[0]
        if pkg in args.absent:
            continue
        stem = "%s-%s-%s" % (pkg, v, target if target != "*" else "")
        stem = stem.rstrip("-")
        url = "%s/dist/%s/%s.tar.xz" % (DEFAULT_SERVER, date, stem)
        archive = os.path.join(args.out, url[len(DEFAULT_SERVER) + 1:])
        write_archive(archive, stem, components, args.pad if pkg == "rustc" else 0)
        digest = overrides.get(pkg, sha256_file(archive))
        available = "false" if pkg in args.unavailable and target in (host, "*") else "true"
        by_pkg.setdefault(pkg, []).append(
            '[pkg.%s.target.%s]\navailable = %s\nxz_url = "%s"\nxz_hash = "%s"\n' % (
                pkg, json.dumps(target) if target == "*" else target, available, url, digest))
    for pkg, entries in by_pkg.items():
        version = "%s (0123456789 %s)" % (v, date) if pkg == "rustc" else v
        lines.append('[pkg.%s]\nversion = "%s"\n' % (pkg, version))
        lines.extend(entries)
    lines.append('[renames.clippy]\nto = "clippy-preview"\n')
    lines.append('[renames.rustfmt]\nto = "rustfmt-preview"\n')
    lines.append('[profiles]\nminimal = ["rustc", "cargo", "rust-std"]\n'
                 'complete = ["rustc", "cargo", "rust-std", "clippy-preview", "rustfmt-preview", "rust-src"]\n')
    text = "\n".join(lines)
    write_manifest(args.out, "dist/%s/channel-rust-%s.toml" % (date, args.channel), text)
    if args.latest:
        write_manifest(args.out, "dist/channel-rust-%s.toml" % args.channel, text)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("real")
    r.add_argument("out")
    r.add_argument("--toolchain", required=True)
    r.add_argument("--level", type=int, default=1)
    r.add_argument("--host", default="x86_64-unknown-linux-gnu")
    s = sub.add_parser("synthetic")
    s.add_argument("out")
    s.add_argument("--channel", required=True)
    s.add_argument("--version", required=True)
    s.add_argument("--date", required=True)
    s.add_argument("--host", default="x86_64-unknown-linux-gnu")
    s.add_argument("--latest", action="store_true")
    s.add_argument("--unavailable", action="append", default=[])
    s.add_argument("--absent", action="append", default=[])
    s.add_argument("--pad", type=int, default=0)
    s.add_argument("--manifest-version", default="2")
    s.add_argument("--hash-override", action="append", default=[])
    args = parser.parse_args()
    real(args) if args.mode == "real" else synthetic(args)


if __name__ == "__main__":
    main()
