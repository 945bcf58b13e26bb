#!/usr/bin/env python3
"""Checks the README's map of libraries against the build.

    check_layers.py <build>/qz_layers.txt

CMake writes qz_layers.txt: one line per library, "target|folder|links", the
links being the libraries of ours it links directly. The map in README.md
(the table under "## Libraries and layers") must name the same libraries,
folders and links, and:
- a library links only libraries of a lower layer;
- the kit (sdk/, platform/) never links sim/ or demo/;
- a library with an include prefix has its public headers in
  <folder>/include/<prefix>/;
- each namespace it names occurs in the library's code;
- its code (src/, include/) includes only its own public headers and those
  of the libraries it links, directly or through them.
Prints every mismatch and exits 1, or prints one line and exits 0.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = ["folder", "cmake target", "include prefix", "namespace", "layer", "may link"]
NONE = ("", "-", "\u2014")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def cells(line):
    parts = [c.strip().replace("`", "") for c in line.strip().strip("|").split("|")]
    return parts


def split_list(text):
    if text in NONE:
        return []
    return [t.strip() for t in text.split(",") if t.strip()]


def read_map(readme):
    rows, errors = {}, []
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = None
    for i, line in enumerate(lines):
        if line.startswith("|") and [c.lower() for c in cells(line)] == HEADER:
            start = i
            break
    if start is None:
        return rows, ["README.md: no table with the columns " + " | ".join(HEADER)]
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        c = cells(line)
        if len(c) != len(HEADER):
            errors.append("README.md: row with %d cells: %s" % (len(c), line))
            continue
        folder, target, prefix, namespaces, layer, links = c
        try:
            layer = int(layer)
        except ValueError:
            errors.append("README.md: %s: layer %r is not a number" % (target, layer))
            continue
        if target in rows:
            errors.append("README.md: %s listed twice" % target)
        rows[target] = {
            "folder": folder.rstrip("/"),
            "prefix": "" if prefix in NONE else prefix.rstrip("/"),
            "namespaces": split_list(namespaces),
            "layer": layer,
            "links": split_list(links),
        }
    return rows, errors


def read_build(path):
    libs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            target, folder, links = line.split("|")
            libs[target] = {"folder": folder, "links": links.split()}
    return libs


def closure(libs, target):
    seen, todo = set(), list(libs[target]["links"])
    while todo:
        t = todo.pop()
        if t not in seen and t in libs:
            seen.add(t)
            todo.extend(libs[t]["links"])
    return seen


def code_files(folder):
    for part in ("src", "include"):
        top = os.path.join(ROOT, folder, part)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    libs = read_build(sys.argv[1])
    rows, errors = read_map(os.path.join(ROOT, "README.md"))

    for t in sorted(set(libs) - set(rows)):
        errors.append("%s (%s) is built but missing from the README's map" % (t, libs[t]["folder"]))
    for t in sorted(set(rows) - set(libs)):
        errors.append("%s is in the README's map but no library of that name is built" % t)

    by_prefix = {r["prefix"]: t for t, r in rows.items() if r["prefix"]}
    for t in sorted(set(libs) & set(rows)):
        lib, row = libs[t], rows[t]
        if lib["folder"] != row["folder"]:
            errors.append("%s: folder %s in the map, %s in CMake" % (t, row["folder"], lib["folder"]))
        if sorted(lib["links"]) != sorted(row["links"]):
            errors.append("%s: links %s in the map, %s in CMake" %
                          (t, ", ".join(sorted(row["links"])) or "none", ", ".join(sorted(lib["links"])) or "none"))
        for link in lib["links"]:
            if link not in rows:
                continue
            if rows[link]["layer"] >= row["layer"]:
                errors.append("%s (layer %d) links %s (layer %d), which is not below it" %
                              (t, row["layer"], link, rows[link]["layer"]))
            link_folder = libs[link]["folder"]
            if lib["folder"].startswith(("sdk/", "platform/")):
                if link_folder.startswith(("sim/", "demo/")):
                    errors.append("%s: the kit links %s (%s)" % (t, link, link_folder))
        if row["prefix"] and not os.path.isdir(os.path.join(ROOT, lib["folder"], "include", row["prefix"])):
            errors.append("%s: no public header folder %s/include/%s/" % (t, lib["folder"], row["prefix"]))

        texts = {}
        for path in code_files(lib["folder"]):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts[path] = f.read()
        for ns in row["namespaces"]:
            if ns.lower().startswith("global"):
                continue
            name = ns.split("::")[-1]
            pattern = re.compile(r"\bnamespace\s+%s\b" % re.escape(name))
            if not any(pattern.search(text) for text in texts.values()):
                errors.append("%s: namespace %s named in the map but not in its code" % (t, ns))
        allowed = closure(libs, t) | {t}
        for path, text in texts.items():
            for prefix in sorted(set(INCLUDE_RE.findall(text))):
                owner = by_prefix.get(prefix)
                if owner is not None and owner not in allowed:
                    errors.append("%s: %s includes %s/ of %s, which it does not link" %
                                  (t, os.path.relpath(path, ROOT), prefix, owner))

    for e in errors:
        print(e)
    if errors:
        return 1
    print("layers: %d libraries match the README's map" % len(libs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
