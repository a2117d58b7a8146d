#!/usr/bin/env python3
"""Checks every #include "..." of the project's own headers against the declared dependencies.

Each folder with a CMakeLists.txt is a unit; a folder without one belongs to the nearest folder
above it that has one. A unit may include the headers of its own folder and of every library it
names in its CMakeLists.txt (the library's own name, DEPS, LIBS, target_link_libraries), with
those libraries' declared dependencies in turn (transitive: the project links them PUBLIC).
A header belongs to the library whose folder holds it. Includes that are not a file of the tree
(system and package headers) are not checked.

usage: check_includes.py [ROOT]   (default: the source tree this script is in)
The declared dependencies must point one way: a cycle among them is reported too.
Exits 1 and lists each include that crosses to a library the unit does not depend on.
"""
import os
import re
import sys

SKIP_DIRS = {".git", "resources"}
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")
LIBRARY_CALL = re.compile(r"\b(?:tollivance_library|add_library)\s*\(\s*([A-Za-z0-9_]+)")
DEPS_CALL = re.compile(r"\btollivance_library\s*\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
FOREACH_CALL = re.compile(r"\bforeach\s*\(\s*[A-Za-z0-9_]+([^)]*)\)", re.S)
LINK_CALL = re.compile(r"\btarget_link_libraries\s*\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TOKEN = re.compile(r"[A-Za-z0-9_]+")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def scan(root):
    units = {}  # folder (relative, "" for the root) -> CMakeLists text without comments
    sources = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        rel = "" if rel == "." else rel
        # Build trees sit at the top (build, build-static ...).
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not (rel == "" and d.startswith("build")))
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                units[rel] = strip_comments(f.read())
        sources += [os.path.join(rel, name) for name in files if name.endswith(SOURCE_EXT)]
    return units, sorted(sources)


def unit_of(path, units):
    folder = os.path.dirname(path)
    while folder not in units:
        if not folder:
            return None
        folder = os.path.dirname(folder)
    return folder


def cycles(deps):
    """One cycle per strongly connected group of libraries, as a path back to its start."""
    found, state = [], {}  # state: 1 on the current path, 2 done

    def visit(name, path):
        state[name] = 1
        path.append(name)
        for dep in sorted(deps.get(name, ())):
            if state.get(dep) == 1:
                found.append(path[path.index(dep):] + [dep])
            elif dep not in state:
                visit(dep, path)
        path.pop()
        state[name] = 2

    for name in sorted(deps):
        if name not in state:
            visit(name, [])
    return found


def check(root):
    units, sources = scan(root)
    library_folder = {}
    for folder, text in units.items():
        for name in LIBRARY_CALL.findall(text):
            library_folder[name] = folder
    deps = {name: set() for name in library_folder}
    for text in units.values():
        for name, args in DEPS_CALL.findall(text):
            deps[name] |= {t for t in TOKEN.findall(args.split("PKG")[0]) if t in library_folder}
        looped = {t for args in FOREACH_CALL.findall(text) for t in TOKEN.findall(args) if t in library_folder}
        for name, args in LINK_CALL.findall(text):
            if name in deps:
                deps[name] |= {t for t in TOKEN.findall(args) if t in library_folder}
                if "${" in args:  # a loop over optional libraries
                    deps[name] |= looped

    problems = [f"declared dependencies form a cycle: {' -> '.join(c)}" for c in cycles(deps)]

    def closure(names):
        seen, todo = set(), list(names)
        while todo:
            name = todo.pop()
            if name not in seen:
                seen.add(name)
                todo += deps.get(name, ())
        return seen

    allowed = {}
    for folder, text in units.items():
        named = {t for t in TOKEN.findall(text) if t in library_folder}
        if "tollivance_tests" in text:
            named.add("tollivance_test_support")  # every test program links the harness
        allowed[folder] = {library_folder[n] for n in closure(named)} | {folder}

    for path in sources:
        unit = unit_of(path, units)
        if unit is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for include in INCLUDE.findall(text):
            if not os.path.isfile(os.path.join(root, include)):
                continue
            owner = unit_of(include, units)
            # Only library headers are checked: a folder of test programs may keep header-only
            # fixtures that its neighbours include.
            if owner is None or owner in allowed[unit] or owner not in library_folder.values():
                continue
            problems.append(f'{path}: includes "{include}" of {owner or "the root"}/, which {unit}/ does not depend on')
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) outside the declared dependencies")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
