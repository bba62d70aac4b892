#!/usr/bin/env python3
"""Lays out the Unity package com.vorx.client from the sources and the built
native libraries, in the layout Unity's package manager reads, and optionally
packs it as the tarball the package manager installs.

Every file and folder gets its .meta. The GUIDs come from the paths inside
the package, so they stay the same from one build to the next and a scene
keeps its reference to the sample's component across updates.

Usage: package.py OUT_DIR [--linux libvorxcore.so] [--windows vorxcore.dll]
                  [--version X.Y.Z] [--tgz FILE]
"""
import argparse
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
CSHARP = os.path.dirname(HERE)
NAME = "com.vorx.client"

# Where each platform's library goes and what its import settings enable: the
# editor on that system and the 64-bit player of that system, nothing else.
PLUGINS = {
    "linux": {"path": "Runtime/Plugins/Linux/x86_64/libvorxcore.so", "editor_os": "Linux", "player": "Linux64"},
    "windows": {"path": "Runtime/Plugins/Windows/x86_64/vorxcore.dll", "editor_os": "Windows", "player": "Win64"},
}
PLAYERS = ["Linux64", "OSXUniversal", "Win", "Win64"]

TAIL = "  userData: \n  assetBundleName: \n  assetBundleVariant: \n"


def guid(path):
    return hashlib.md5((NAME + "/" + path).encode("utf-8")).hexdigest()


def folder_meta(path):
    return ("fileFormatVersion: 2\nguid: %s\nfolderAsset: yes\nDefaultImporter:\n  externalObjects: {}\n" % guid(path)) + TAIL


def file_meta(path):
    g = guid(path)
    if path.endswith(".cs"):
        return ("fileFormatVersion: 2\nguid: %s\nMonoImporter:\n  externalObjects: {}\n  serializedVersion: 2\n"
                "  defaultReferences: []\n  executionOrder: 0\n  icon: {instanceID: 0}\n" % g) + TAIL
    if path.endswith(".asmdef"):
        return ("fileFormatVersion: 2\nguid: %s\nAssemblyDefinitionImporter:\n  externalObjects: {}\n" % g) + TAIL
    if path == "package.json":
        return ("fileFormatVersion: 2\nguid: %s\nPackageManifestImporter:\n  externalObjects: {}\n" % g) + TAIL
    return ("fileFormatVersion: 2\nguid: %s\nTextScriptImporter:\n  externalObjects: {}\n" % g) + TAIL


def plugin_meta(path, plugin):
    lines = ["fileFormatVersion: 2", "guid: " + guid(path), "PluginImporter:", "  externalObjects: {}",
             "  serializedVersion: 2", "  iconMap: {}", "  executionOrder: {}", "  defineConstraints: []",
             "  isPreloaded: 0", "  isOverridable: 0", "  isExplicitlyReferenced: 0", "  validateReferences: 1",
             "  platformData:", "  - first:", "      : Any", "    second:", "      enabled: 0", "      settings:",
             "        Exclude Editor: 0"]
    lines += ["        Exclude %s: %d" % (p, 0 if p == plugin["player"] else 1) for p in PLAYERS]
    lines += ["  - first:", "      Any: ", "    second:", "      enabled: 0", "      settings: {}",
              "  - first:", "      Editor: Editor", "    second:", "      enabled: 1", "      settings:",
              "        CPU: x86_64", "        DefaultValueInitialized: true", "        OS: " + plugin["editor_os"]]
    for p in PLAYERS:
        on = p == plugin["player"]
        lines += ["  - first:", "      Standalone: " + p, "    second:", "      enabled: %d" % on, "      settings:",
                  "        CPU: " + ("x86_64" if on else "None")]
    return "\n".join(lines) + "\n" + TAIL


def sources():
    """The package's files from the tree: (path in the package, source file)."""
    files = [("package.json", None), ("README.md", os.path.join(HERE, "README.md")),
             ("Runtime/Vorx.asmdef", os.path.join(HERE, "Vorx.asmdef"))]
    binding = os.path.join(CSHARP, "Vorx")
    files += [("Runtime/" + f, os.path.join(binding, f)) for f in sorted(os.listdir(binding)) if f.endswith(".cs")]
    files.append(("Samples~/SkeletonViewer/VorxSkeletonBehaviour.cs",
                  os.path.join(CSHARP, "examples", "unity", "VorxSkeletonBehaviour.cs")))
    return files


def lay_out(out, version, libraries):
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(out)
    written = []

    def write(path, data):
        full = os.path.join(out, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        written.append(path)

    for path, source in sources():
        if source is None:
            with open(os.path.join(HERE, "package.json"), encoding="utf-8") as f:
                manifest = json.load(f)
            manifest["version"] = version
            data = (json.dumps(manifest, indent=2) + "\n").encode("utf-8")
        else:
            with open(source, "rb") as f:
                data = f.read()
        write(path, data)
        write(path + ".meta", file_meta(path).encode("utf-8"))
    for platform, library in sorted(libraries.items()):
        plugin = PLUGINS[platform]
        with open(library, "rb") as f:
            write(plugin["path"], f.read())
        write(plugin["path"] + ".meta", plugin_meta(plugin["path"], plugin).encode("utf-8"))
    # Every folder inside the package has its .meta too.
    folders = set()
    for path in written:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    for folder in sorted(folders):
        # Unity does not import a folder whose name ends in ~, nor need it one.
        if not folder.endswith("~"):
            write(folder + ".meta", folder_meta(folder).encode("utf-8"))
    return sorted(written)


def pack(out, files, tgz):
    """The npm layout the package manager installs: everything under package/."""
    os.makedirs(os.path.dirname(os.path.abspath(tgz)), exist_ok=True)
    with tarfile.open(tgz, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in files:
            with open(os.path.join(out, path), "rb") as f:
                data = f.read()
            info = tarfile.TarInfo("package/" + path)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--linux", help="the Linux x86-64 libvorxcore.so")
    parser.add_argument("--windows", help="the Windows x86-64 vorxcore.dll")
    parser.add_argument("--version", default="1.0.0")
    parser.add_argument("--tgz", help="also pack the package into this tarball")
    args = parser.parse_args()
    libraries = {p: getattr(args, p) for p in PLUGINS if getattr(args, p)}
    for library in libraries.values():
        if not os.path.isfile(library):
            print("unity package: no such file: " + library, file=sys.stderr)
            return 1
    files = lay_out(args.out, args.version, libraries)
    if args.tgz:
        pack(args.out, files, args.tgz)
    return 0


if __name__ == "__main__":
    sys.exit(main())
