#!/usr/bin/env python3
"""Makes the office engine pack's download: its ZIP archive and a manifest signed with an Ed25519 key.

  scripts/make_engine_pack.py --key KEY.pem --base https://host/downloads/oxvantis-bundles/ --out DIR

DIR receives "quillmark-headless-<version>.zip" (the pack folder, its npm packages and WebAssembly modules
included, inside one top folder) and "latest.json" (version, released_at, archive_url, sha256 and the
signature over the other four, keys sorted and written compactly), the layout a download mirror serves
under "quillmark-headless/". The pack's packages must be installed first (scripts/setup.sh does it).
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import zipfile

PACK = pathlib.Path(__file__).resolve().parent.parent / "quillmark-headless"
REQUIRED = ["quillmark-headless.cjs", "xlsx-sidecar-wasi.cjs", "wasm/xlsx-sidecar.wasm", "wasm/pdfium.wasm"]
SKIPPED = {".gitignore", ".oxvantis-lock", ".package-lock.json"}


def pack_files(pack):
    for root, dirs, files in os.walk(pack):
        dirs[:] = sorted(d for d in dirs if not (pathlib.Path(root) / d).is_symlink() and d != ".bin")
        for name in sorted(files):
            path = pathlib.Path(root) / name
            if name in SKIPPED or path.is_symlink() or not path.is_file():
                continue
            yield path


def make_zip(pack, archive, top):
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as out:
        for path in pack_files(pack):
            rel = path.relative_to(pack).as_posix()
            info = zipfile.ZipInfo(f"{top}/{rel}", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            out.writestr(info, path.read_bytes())


def sign(key, payload):
    with tempfile.NamedTemporaryFile() as data:
        data.write(payload)
        data.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key), "-in", data.name],
                                   check=True, capture_output=True).stdout
    return base64.b64encode(signature).decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--key", required=True, help="Ed25519 private key (PEM) that signs the manifest")
    parser.add_argument("--base", required=True, help="download base URL, ending in /downloads/oxvantis-bundles/")
    parser.add_argument("--out", required=True, help="folder for the archive and latest.json")
    parser.add_argument("--pack", default=str(PACK), help="the pack folder (default: the source tree's)")
    args = parser.parse_args()

    pack = pathlib.Path(args.pack)
    missing = [name for name in REQUIRED if not (pack / name).is_file()]
    if missing:
        sys.exit(f"make_engine_pack: {', '.join(missing)} missing in {pack}: run scripts/setup.sh first")
    if not args.base.endswith("/downloads/oxvantis-bundles/"):
        sys.exit("make_engine_pack: --base must end with /downloads/oxvantis-bundles/")
    version = json.loads((pack / "manifest.json").read_text())["version"]
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    name = f"quillmark-headless-{version}.zip"
    make_zip(pack, out / name, "quillmark-headless")
    digest = hashlib.sha256((out / name).read_bytes()).hexdigest()
    manifest = {
        "version": version,
        "released_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "archive_url": args.base + "quillmark-headless/" + name,
        "sha256": digest,
    }
    payload = json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    manifest["signature"] = sign(args.key, payload)
    (out / "latest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    print(out / name)


if __name__ == "__main__":
    main()
