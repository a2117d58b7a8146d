#!/usr/bin/env python3
"""LeakSanitizer's suppressions hide other libraries' leaks only, never one of ours.

A "leak:" pattern hides a leak when it matches the function, the source file or the module of any
frame of the leak's stack. So a pattern must match none of: the frames every leak passes through
(the allocator, main, the C and C++ runtimes), the modules we build (lib<name>.so, lib<name>.a,
the programs), our source files, and the functions of our classes and namespaces. "leak:*" or
"leak:lib" would hide every leak (each stack passes through libc.so.6) and say nothing.

Nor may it match a whole library that our code calls itself: one our targets link (the pkg-config
modules and libraries the CMake files name) or one we dlopen. Our own leak made through it (an SDL
surface never freed) has that library's frames in its stack. Such a library's own leaks are
suppressed by the frames that leak, not by its name.

usage: check_lsan_suppressions.py SOURCE_DIR [SUPPRESSIONS_FILE]
The file defaults to SOURCE_DIR/cmake/lsan-suppressions.txt. Exit status 1 with one line per
faulty pattern, 0 when every pattern is clean.
"""
import glob
import os
import re
import shutil
import subprocess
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
# Words of the CMake commands that name no library.
CMAKE_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "DEPS", "LIBS", "PKG", "KEYRING", "REQUIRED", "QUIET",
                  "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH"}
LIBRARY_FOLDERS = ["/usr/local/lib", "/usr/lib", "/lib"] + sorted(
    glob.glob("/usr/lib/*-linux-gnu") + glob.glob("/lib/*-linux-gnu"))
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


def pkg_config_libraries(module):
    """The -l names pkg-config gives for a module (the module's own name when it cannot say)."""
    if shutil.which("pkg-config"):
        result = subprocess.run(["pkg-config", "--libs-only-l", module], capture_output=True, text=True)
        if result.returncode == 0:
            return [word[2:] for word in result.stdout.split() if word.startswith("-l")]
    return [module]


def file_names(library):
    """The library's name and the name of the file it is installed as (libX11.so.6.4.0)."""
    names = [library]
    for folder in LIBRARY_FOLDERS:
        path = os.path.join(folder, library)
        if os.path.exists(path):
            installed = os.path.basename(os.path.realpath(path))
            if installed != library:
                names.append(installed)
            break
    return names


def libraries_we_call(root):
    """(description, file name) of the libraries our targets link and the ones we dlopen."""
    ours = set()
    modules, linked, loaded = set(), set(), set()
    target = re.compile(r"\b(?:tollivance_library|add_library|add_executable)\(\s*([A-Za-z0-9_.+-]+)")
    command = re.compile(r"\b(tollivance_library|tollivance_tests|tollivance_fuzzer|target_link_libraries|"
                         r"pkg_check_modules)\(([^)]*)\)", re.S)
    opened = re.compile(r"\bdlopen\(\s*\"([^\"]+)\"")
    for folder, files in source_folders(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = re.sub(r"#[^\n]*", "", f.read())
                ours.update(target.findall(text))
                for what, args in command.findall(text):
                    words = args.split()
                    if what == "pkg_check_modules":
                        modules.update(w for w in words[1:] if w not in CMAKE_KEYWORDS)
                        continue
                    section = None
                    for word in words[1:] if what == "target_link_libraries" else words:
                        if word in CMAKE_KEYWORDS:
                            section = word
                        elif section == "PKG":
                            modules.add(word)
                        elif what == "target_link_libraries" or section == "LIBS":
                            linked.add(word)
            elif name.endswith(SOURCE_SUFFIXES):
                with open(path, encoding="utf-8", errors="replace") as f:
                    loaded.update(opened.findall(f.read()))
    for module in modules:
        if "$" not in module:
            linked.update(pkg_config_libraries(module))
    libraries = []
    for word in sorted(linked):
        # pkg_check_modules' imported targets: their modules are asked of pkg-config above.
        if "$" in word or "<" in word or word in ours or word.startswith("PkgConfig::"):
            continue
        # An imported target names its library after the "::" (X11::X11, GTest::gmock).
        base = word.rpartition("::")[2]
        libraries += [("library we link", n) for n in file_names("lib" + base + ".so")]
    for library in sorted(loaded):
        libraries += [("library we load", n) for n in file_names(library)]
    return libraries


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
            names = our_names(root) + libraries_we_call(root)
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
