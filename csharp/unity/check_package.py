#!/usr/bin/env python3
"""Checks a Unity package laid out by package.py, as a folder or a tarball:
the manifest, the assembly definition, a .meta for every file and folder
(and none without its asset), GUIDs unique, each native library built for
x86-64 and enabled for its own platform only, and the C# compiling with
Mono's compiler (the binding alone, then the sample against it and stub
UnityEngine types).

Usage: check_package.py PACKAGE_DIR_OR_TGZ --stubs UnityEngineStubs.cs
                        [--expect linux,windows]
Prints one line per failure; exit code 0 when none.
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

EXPECTED = {
    "Runtime/Plugins/Linux/x86_64/libvorxcore.so": {"format": "elf", "editor_os": "Linux", "player": "Linux64"},
    "Runtime/Plugins/Windows/x86_64/vorxcore.dll": {"format": "pe", "editor_os": "Windows", "player": "Win64"},
}
PLATFORM_OF = {"linux": "Runtime/Plugins/Linux/x86_64/libvorxcore.so",
               "windows": "Runtime/Plugins/Windows/x86_64/vorxcore.dll"}


def x86_64(path, kind):
    with open(path, "rb") as f:
        head = f.read(4096)
    if kind == "elf":
        return head[:5] == b"\x7fELF\x02" and struct.unpack_from("<H", head, 18)[0] == 0x3E
    if head[:2] != b"MZ" or len(head) < 0x40:
        return False
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    return head[pe:pe + 4] == b"PE\0\0" and struct.unpack_from("<H", head, pe + 4)[0] == 0x8664


def platform_data(meta):
    """The enabled platforms of a PluginImporter .meta: {platform: settings}."""
    entries, current = [], None
    lines = meta.splitlines()
    for i, line in enumerate(lines):
        if line.strip() == "- first:":
            current = {"key": lines[i + 1].strip(), "enabled": None, "settings": {}}
            entries.append(current)
        elif current is not None:
            m = re.match(r"^\s+enabled: (\d)$", line)
            if m:
                current["enabled"] = m.group(1) == "1"
            m = re.match(r"^        ([A-Za-z ]+): (.*)$", line)
            if m:
                current["settings"][m.group(1)] = m.group(2).strip()
    return {e["key"]: e["settings"] for e in entries if e["enabled"]}, entries


def check(root, stubs, expect):
    failures = []
    fail = failures.append
    files, folders = [], []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel != ".":
            folders.append(rel)
        files += [(f if rel == "." else rel + "/" + f) for f in filenames]
    present = set(files)

    try:
        with open(os.path.join(root, "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        if not re.match(r"^[a-z0-9-]+(\.[a-z0-9-]+){2,}$", manifest.get("name", "")):
            fail("package.json: the name is not a reverse-domain name: %r" % manifest.get("name"))
        for key in ("version", "displayName", "unity"):
            if not manifest.get(key):
                fail("package.json: no " + key)
        for sample in manifest.get("samples", []):
            if not any(p.startswith(sample["path"] + "/") for p in present):
                fail("package.json: the sample folder %s is empty or missing" % sample["path"])
    except (OSError, ValueError) as e:
        fail("package.json: " + str(e))

    asmdefs = [p for p in files if p.startswith("Runtime/") and p.endswith(".asmdef")]
    if len(asmdefs) != 1:
        fail("Runtime/: %d assembly definitions, expected one" % len(asmdefs))
    else:
        with open(os.path.join(root, asmdefs[0]), encoding="utf-8") as f:
            if not json.load(f).get("name"):
                fail(asmdefs[0] + ": no name")

    guids = {}
    for asset in sorted([p for p in files if not p.endswith(".meta")] + folders):
        # Unity imports nothing in a folder whose name ends in ~: no .meta there.
        if asset.endswith("~"):
            continue
        if asset + ".meta" not in present:
            fail(asset + ": no .meta")
    for meta in sorted(p for p in files if p.endswith(".meta")):
        asset = meta[:-len(".meta")]
        if asset not in present and asset not in folders:
            fail(meta + ": no asset beside it")
        with open(os.path.join(root, meta), encoding="utf-8") as f:
            text = f.read()
        m = re.search(r"^guid: ([0-9a-f]{32})$", text, re.M)
        if not m:
            fail(meta + ": no GUID")
        elif m.group(1) in guids:
            fail(meta + ": the GUID of " + guids[m.group(1)])
        else:
            guids[m.group(1)] = meta

    for platform in expect:
        if PLATFORM_OF[platform] not in present:
            fail(PLATFORM_OF[platform] + ": missing")
    for path, plugin in EXPECTED.items():
        if path not in present:
            continue
        if not x86_64(os.path.join(root, path), plugin["format"]):
            fail(path + ": not an x86-64 " + plugin["format"].upper() + " library")
        if path + ".meta" not in present:
            continue
        with open(os.path.join(root, path + ".meta"), encoding="utf-8") as f:
            text = f.read()
        if "PluginImporter:" not in text:
            fail(path + ".meta: not a plug-in's import settings")
        enabled, _ = platform_data(text)
        expected = {"Editor: Editor", "Standalone: " + plugin["player"]}
        if set(enabled) != expected:
            fail(path + ".meta: enabled for %s, expected %s" % (sorted(enabled), sorted(expected)))
            continue
        editor = enabled["Editor: Editor"]
        if editor.get("OS") != plugin["editor_os"] or editor.get("CPU") != "x86_64":
            fail(path + ".meta: the editor's settings name %s %s, expected %s x86_64" %
                 (editor.get("OS"), editor.get("CPU"), plugin["editor_os"]))
        if enabled["Standalone: " + plugin["player"]].get("CPU") != "x86_64":
            fail(path + ".meta: the player's CPU is not x86_64")

    mcs = shutil.which("mcs")
    if mcs is None:
        fail("mcs not found (scripts/setup test installs it)")
        return failures
    work = tempfile.mkdtemp()
    try:
        runtime = sorted(os.path.join(root, p) for p in files if p.startswith("Runtime/") and p.endswith(".cs"))
        samples = sorted(os.path.join(root, p) for p in files if p.startswith("Samples~/") and p.endswith(".cs"))
        flags = [mcs, "-langversion:7.2", "-warn:4", "-warnaserror", "-nologo", "-target:library"]
        dll = os.path.join(work, "Vorx.dll")
        for what, command in (("the binding", flags + ["-out:" + dll] + runtime),
                              ("the sample", flags + ["-out:" + os.path.join(work, "Sample.dll"), "-r:" + dll, stubs] + samples)):
            result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
            if result.returncode != 0:
                fail(what + " does not compile:\n" + result.stdout)
                break
    finally:
        shutil.rmtree(work)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("package")
    parser.add_argument("--stubs", required=True)
    parser.add_argument("--expect", default="", help="the platforms whose library must be there")
    args = parser.parse_args()
    expect = [p for p in args.expect.split(",") if p]
    root, unpacked = args.package, None
    if not os.path.exists(root):
        print("unity package: no such folder or file: " + root)
        return 1
    if os.path.isfile(args.package):
        unpacked = tempfile.mkdtemp()
        with tarfile.open(args.package) as tar:
            names = tar.getnames()
            if not names or any(not n.startswith("package/") or ".." in n.split("/") for n in names):
                print("the tarball does not hold everything under package/")
                return 1
            tar.extractall(unpacked)
        root = os.path.join(unpacked, "package")
    try:
        failures = check(root, args.stubs, expect)
    finally:
        if unpacked:
            shutil.rmtree(unpacked)
    for f in failures:
        print(f)
    print("unity package: %s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
