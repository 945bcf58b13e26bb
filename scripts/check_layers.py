#!/usr/bin/env python3
"""Checks the map of libraries in docs/ARCHITECTURE.md against the build.

    check_layers.py [--root DIR] <build>/qz_layers.txt

CMake writes qz_layers.txt: one line per library, "target|folder|links", the
links being the libraries of ours it links directly. The map (the tables
under "## Folder groups" and "## Libraries and layers" of
docs/ARCHITECTURE.md) must name the same libraries, folders and links, and:
- a library links only libraries of a lower layer;
- a library's folder group is listed, and a library links no library of a
  group listed above its own;
- the kit (sdk/, platform/) never links sim/ or demo/;
- a library with an include prefix has its public headers in
  <folder>/include/<prefix>/;
- each namespace it names occurs in the library's code;
- its code (src/, include/) includes only its own public headers and those
  of the libraries it links, directly or through them;
- no CMake file outside a library's folder puts that library's src/ or
  tests/ among its include folders, and no source reaches into them with a relative
  include (what suites share lives in tests/support).
Prints every mismatch and exits 1, or prints one line and exits 0.
"""

import os
import re
import sys

MAP_FILE = os.path.join("docs", "ARCHITECTURE.md")
HEADER = ["folder", "cmake target", "include prefix", "namespace", "layer", "may link"]
GROUP_HEADER = ["group", "folder", "what"]
NONE = ("", "-", "\u2014")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/', re.M)
RELATIVE_INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"((?:\.\./)+[^"]+)"', re.M)
# The include folders a CMake file names, and the paths in them:
# ${QZ_SOURCE_ROOT}/..., ${PROJECT_SOURCE_DIR}/..., ${CMAKE_SOURCE_DIR}/... or
# ${CMAKE_CURRENT_SOURCE_DIR}/... (data folders such as corpora may be shared).
CMAKE_INCLUDE_RE = re.compile(r'\b(?:target_)?include_directories\s*\(([^)]*)\)', re.S)
CMAKE_PATH_RE = re.compile(
    r'\$\{(QZ_SOURCE_ROOT|PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR|CMAKE_CURRENT_SOURCE_DIR)\}((?:/[A-Za-z0-9_.\-]+)+)')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIP_DIRS = {".git", "build", "node_modules"}


def cells(line):
    return [c.strip().replace("`", "") for c in line.strip().strip("|").split("|")]


def split_list(text):
    if text in NONE:
        return []
    return [t.strip() for t in text.split(",") if t.strip()]


def table_rows(lines, header):
    """The rows of the first table whose header cells are header, or None."""
    for i, line in enumerate(lines):
        if line.startswith("|") and [c.lower() for c in cells(line)] == header:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append(row)
            return rows
    return None


def read_map(path):
    rows, groups, errors = {}, [], []
    name = os.path.basename(path)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        return rows, groups, ["%s: %s" % (name, e.strerror)]

    group_lines = table_rows(lines, GROUP_HEADER)
    if group_lines is None:
        errors.append("%s: no table with the columns %s" % (name, " | ".join(GROUP_HEADER)))
    else:
        for line in group_lines:
            c = cells(line)
            if len(c) != len(GROUP_HEADER):
                errors.append("%s: group row with %d cells: %s" % (name, len(c), line))
                continue
            groups.append(c[1].rstrip("/"))

    lib_lines = table_rows(lines, HEADER)
    if lib_lines is None:
        errors.append("%s: no table with the columns %s" % (name, " | ".join(HEADER)))
        return rows, groups, errors
    for line in lib_lines:
        c = cells(line)
        if len(c) != len(HEADER):
            errors.append("%s: row with %d cells: %s" % (name, len(c), line))
            continue
        folder, target, prefix, namespaces, layer, links = c
        try:
            layer = int(layer)
        except ValueError:
            errors.append("%s: %s: layer %r is not a number" % (name, target, layer))
            continue
        if target in rows:
            errors.append("%s: %s listed twice" % (name, target))
        rows[target] = {
            "folder": folder.rstrip("/"),
            "prefix": "" if prefix in NONE else prefix.rstrip("/"),
            "namespaces": split_list(namespaces),
            "layer": layer,
            "links": split_list(links),
        }
    return rows, groups, errors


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


def group_of(folder, groups):
    """The longest listed group that holds folder, or None."""
    best = None
    for g in groups:
        if folder == g or folder.startswith(g + "/"):
            if best is None or len(g) > len(best):
                best = g
    return best


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def code_files(root, folder):
    for part in ("src", "include"):
        top = os.path.join(root, folder, part)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def walk_repo(root):
    for dirpath, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            yield dirpath, name


def private_part(rel, lib_folders):
    """(library folder, 'src' or 'tests') when rel lies in a library's
    src/ or tests/ (tests/support is shared by all), else None."""
    if inside(rel, "tests/support"):
        return None
    owner = None
    for folder in lib_folders:
        if inside(rel, folder) and (owner is None or len(folder) > len(owner)):
            owner = folder
    if owner is None:
        return None
    rest = rel[len(owner):].lstrip("/").split("/")
    if rest and rest[0] in ("src", "tests"):
        return owner, rest[0]
    return None


def owning_library(rel_dir, lib_folders):
    owner = None
    for folder in lib_folders:
        if inside(rel_dir, folder) and (owner is None or len(folder) > len(owner)):
            owner = folder
    return owner


def check_private_includes(root, lib_folders):
    """CMake include paths and relative includes that reach into another
    library's src/ or tests/."""
    errors = []
    for dirpath, name in walk_repo(root):
        path = os.path.join(dirpath, name)
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        if rel_dir == ".":
            rel_dir = ""
        own = owning_library(rel_dir, lib_folders)
        if name == "CMakeLists.txt" or name.endswith(".cmake"):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            paths = []
            for body in CMAKE_INCLUDE_RE.findall(text):
                paths.extend(CMAKE_PATH_RE.findall(body))
            for var, tail in paths:
                base = rel_dir if var == "CMAKE_CURRENT_SOURCE_DIR" else ""
                target = os.path.normpath(os.path.join(base, tail.lstrip("/"))).replace(os.sep, "/")
                hit = private_part(target, lib_folders)
                if hit is not None and hit[0] != own:
                    errors.append("%s: reaches into %s/%s/ of another library" %
                                  (os.path.relpath(path, root), hit[0], hit[1]))
        elif name.endswith(SOURCE_SUFFIXES):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in RELATIVE_INCLUDE_RE.findall(text):
                target = os.path.normpath(os.path.join(rel_dir, inc)).replace(os.sep, "/")
                hit = private_part(target, lib_folders)
                if hit is not None and hit[0] != own:
                    errors.append("%s: includes %s of another library" % (os.path.relpath(path, root), inc))
    return sorted(set(errors))


def check(root, layers_file):
    libs = read_build(layers_file)
    rows, groups, errors = read_map(os.path.join(root, MAP_FILE))

    for t in sorted(set(libs) - set(rows)):
        errors.append("%s (%s) is built but missing from the map" % (t, libs[t]["folder"]))
    for t in sorted(set(rows) - set(libs)):
        errors.append("%s is in the map but no library of that name is built" % t)

    rank = {g: i for i, g in enumerate(groups)}
    by_prefix = {r["prefix"]: t for t, r in rows.items() if r["prefix"]}
    for t in sorted(libs):
        if groups and group_of(libs[t]["folder"], groups) is None:
            errors.append("%s: folder %s is in no listed folder group" % (t, libs[t]["folder"]))

    for t in sorted(set(libs) & set(rows)):
        lib, row = libs[t], rows[t]
        if lib["folder"] != row["folder"]:
            errors.append("%s: folder %s in the map, %s in CMake" % (t, row["folder"], lib["folder"]))
        if sorted(lib["links"]) != sorted(row["links"]):
            errors.append("%s: links %s in the map, %s in CMake" %
                          (t, ", ".join(sorted(row["links"])) or "none", ", ".join(sorted(lib["links"])) or "none"))
        group = group_of(lib["folder"], groups)
        for link in lib["links"]:
            if link not in rows or link not in libs:
                continue
            if rows[link]["layer"] >= row["layer"]:
                errors.append("%s (layer %d) links %s (layer %d), which is not below it" %
                              (t, row["layer"], link, rows[link]["layer"]))
            link_folder = libs[link]["folder"]
            link_group = group_of(link_folder, groups)
            if group is not None and link_group is not None and rank[link_group] > rank[group]:
                errors.append("%s (group %s) links %s of group %s, which is listed above it" %
                              (t, group, link, link_group))
            if lib["folder"].startswith(("sdk/", "platform/")) and link_folder.startswith(("sim/", "demo/")):
                errors.append("%s: the kit links %s (%s)" % (t, link, link_folder))
        if row["prefix"] and not os.path.isdir(os.path.join(root, lib["folder"], "include", row["prefix"])):
            errors.append("%s: no public header folder %s/include/%s/" % (t, lib["folder"], row["prefix"]))

        texts = {}
        for path in code_files(root, lib["folder"]):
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
                                  (t, os.path.relpath(path, root), prefix, owner))

    errors.extend(check_private_includes(root, [l["folder"] for l in libs.values()]))
    return libs, errors


def main(argv):
    args = list(argv[1:])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(args) == 3 and args[0] == "--root":
        root = os.path.abspath(args[1])
        args = args[2:]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    libs, errors = check(root, args[0])
    for e in errors:
        print(e)
    if errors:
        return 1
    print("layers: %d libraries match the map in %s" % (len(libs), MAP_FILE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
