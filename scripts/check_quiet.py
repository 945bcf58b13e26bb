#!/usr/bin/env python3
"""Fails when code of the kit's libraries writes to the program's standard
output or standard error: the kit's lines go to its log (infra/kit_log.h).

    check_quiet.py ROOT FOLDER...

Scans the C and C++ sources under each folder (relative to ROOT), leaving out
tests/ folders. A line may carry the comment "stderr: the process ends" when
it reports a broken precondition just before the process aborts."""
import os
import re
import sys

WRITES = [
    re.compile(r'(?<![\w.>:])(?:std::)?(printf|vprintf|puts|putchar|perror)\s*\('),
    re.compile(r'(?<![\w.>])(?:std::)?(fprintf|vfprintf|fputs|fputc|putc|fwrite|fflush)\s*\([^;]*\b(stdout|stderr)\b'),
    re.compile(r'\bstd::(cout|cerr|clog|wcout|wcerr)\b'),
    re.compile(r'(?<![\w.>])(?:::)?write\s*\(\s*(1|2|STDOUT_FILENO|STDERR_FILENO)\s*,'),
    re.compile(r'\b(dprintf)\s*\(\s*(1|2|STDOUT_FILENO|STDERR_FILENO)\s*,'),
]
ALLOWED = "stderr: the process ends"
DECLARATION = re.compile(r'\b(?!return\b)[A-Za-z_]\w*[\s*&]+$')
SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hpp")


def strip(line, in_comment):
    """The code of a line without comments and string literals."""
    out = []
    i = 0
    while i < len(line):
        if in_comment:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_comment = False
            continue
        c = line[i]
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_comment = True
            i += 2
            continue
        if c in "\"'":
            j = i + 1
            while j < len(line) and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), in_comment


def scan(path):
    found = []
    in_comment = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            code, in_comment = strip(line, in_comment)
            if ALLOWED in line:
                continue
            for pattern in WRITES:
                match = pattern.search(code)
                # A declaration of a method of that name ("int puts(...)") is no call.
                if match and not DECLARATION.search(code[: match.start()]):
                    found.append((number, line.rstrip()))
                    break
    return found


def main():
    root = sys.argv[1]
    bad = 0
    files = 0
    for folder in sys.argv[2:]:
        for base, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d != "tests"]
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                files += 1
                path = os.path.join(base, name)
                for number, line in scan(path):
                    print(f"{os.path.relpath(path, root)}:{number}: writes to a standard stream: {line.strip()}")
                    bad += 1
    print(f"quiet: {files} files, {bad} direct writes to the standard streams")
    return 1 if bad or files == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
