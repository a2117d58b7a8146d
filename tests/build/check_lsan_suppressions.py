#!/usr/bin/env python3
"""LeakSanitizer's suppressions hide other libraries' leaks only, never one of ours.

A "leak:" pattern hides a leak when it matches the function, the source file or the module of any
frame of the leak's stack. So a pattern must match none of: the frames every leak passes through
(the allocator, main, the C and C++ runtimes), the modules we build (lib<name>.so, lib<name>.a,
the programs), our source files, and the functions of our classes and namespaces. "leak:*" or
"leak:lib" would hide every leak (each stack passes through libc.so.6) and say nothing.

usage: check_lsan_suppressions.py SOURCE_DIR [SUPPRESSIONS_FILE]
The file defaults to SOURCE_DIR/cmake/lsan-suppressions.txt. Exit status 1 with one line per
faulty pattern, 0 when every pattern is clean.
"""
import os
import re
import sys

# Frames in the stack of every leak of a program (and of every thread's): module, file and
# function names alike.
EVERY_STACK = [
    "malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "operator new", "operator new[]",
    "main", "__libc_start_main", "__libc_start_call_main", "_start", "start_thread", "clone3",
    "libc.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6", "ld-linux-x86-64.so.2",
    "libasan.so.8", "libubsan.so.1", "liblsan.so.0",
]

SKIPPED_FOLDERS = {".git", "build", "node_modules"}
SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".cc", ".hpp")


def pattern_regex(pattern):
    """The pattern as the sanitizer reads it: a substring, "*" for any text, "^" and "$" anchors."""
    anchored_start = pattern.startswith("^")
    body = pattern[1:] if anchored_start else pattern
    anchored_end = body.endswith("$")
    if anchored_end:
        body = body[:-1]
    text = ".*".join(re.escape(part) for part in body.split("*"))
    return re.compile(("^" if anchored_start else "") + text + ("$" if anchored_end else ""), re.S)


def source_folders(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS and not d.startswith("build"))
        yield folder, files


def our_names(root):
    """(description, name) of what a frame of ours can be called."""
    names = []
    target = re.compile(r"\b(tollivance_library|add_library|add_executable)\(\s*([A-Za-z0-9_.+-]+)")
    declared = re.compile(r"^\s*(?:class|struct|namespace)\s+([A-Za-z_]\w*)", re.M)
    for folder, files in source_folders(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name == "CMakeLists.txt":
                with open(path, encoding="utf-8", errors="replace") as f:
                    for command, t in target.findall(f.read()):
                        if command == "add_executable":
                            names.append(("program", t))
                        else:
                            names += [("module", "lib" + t + ".so"), ("module", "lib" + t + ".a")]
            elif name.endswith(SOURCE_SUFFIXES):
                names.append(("source file", path))
                if name.endswith("_test.cpp") and os.sep + "tests" + os.sep in path:
                    rel = os.path.relpath(os.path.dirname(path), os.path.join(root, "tests"))
                    names.append(("program", rel.replace(os.sep, "_") + "_" + name[: -len(".cpp")]))
                with open(path, encoding="utf-8", errors="replace") as f:
                    for declaration in declared.findall(f.read()):
                        names.append(("function", declaration + "::" + "f"))
    names += [("frame of every leak", n) for n in EVERY_STACK]
    return names


def check(root, suppressions):
    with open(suppressions, encoding="utf-8") as f:
        lines = f.read().splitlines()
    names = None
    problems = []
    for number, line in enumerate(lines, 1):
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        where = f"{os.path.basename(suppressions)}:{number}: {entry}"
        kind, colon, pattern = entry.partition(":")
        if not colon or kind != "leak":
            problems.append(f"{where}: not a leak suppression (leak:<pattern>)")
            continue
        if not pattern.strip("*^$"):
            problems.append(f"{where}: hides every leak")
            continue
        if names is None:
            names = our_names(root)
        regex = pattern_regex(pattern)
        hits = [(what, name) for what, name in names if regex.search(name)]
        if hits:
            what, name = hits[0]
            shown = os.path.relpath(name, root) if what == "source file" else name
            problems.append(f"{where}: hides leaks of ours: it matches the {what} {shown}"
                            + (f" and {len(hits) - 1} more" if len(hits) > 1 else ""))
    return problems


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: check_lsan_suppressions.py SOURCE_DIR [SUPPRESSIONS_FILE]", file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    suppressions = argv[2] if len(argv) == 3 else os.path.join(root, "cmake", "lsan-suppressions.txt")
    problems = check(root, suppressions)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
