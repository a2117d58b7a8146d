#!/usr/bin/env python3
"""The suppressions check on small files: the patterns it lets through and those it reports."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_lsan_suppressions  # noqa: E402

# A small tree of ours: three libraries, a program, a test program and a class; the libraries of
# others that they link (a pkg-config module, a library by name, an imported target) or dlopen.
TREE = {
    "platform/foundation/CMakeLists.txt": "tollivance_library(platform_foundation)\n",
    "platform/uikit/CMakeLists.txt": "tollivance_library(platform_uikit DEPS platform_foundation PKG zlib)\n"
                                     "target_link_libraries(platform_uikit PUBLIC gif)\n",
    "platform/uikit/SdlLibrary.cpp": 'void* load() { return dlopen("libSDL2-2.0.so.0", RTLD_NOW); }\n'
                                     'void* xcb() { return ::dlopen("libxcb.so.1", RTLD_NOW); }\n',
    "tests/apps/CMakeLists.txt": "target_link_libraries(apps_x_test PRIVATE X11::X11 platform_uikit)\n",
    "platform/foundation/Value.h": "namespace platform {\nclass Value {};\n}\n",
    "Datastore/CMakeLists.txt": "tollivance_library(Datastore DEPS platform_foundation)\n",
    "Datastore/RestStore.cpp": "class RestStore {};\n",
    "apps/CMakeLists.txt": "add_executable(tollivance-service tollivance-service.cpp)\n",
    "apps/tollivance-service.cpp": "int main() {}\n",
    "tests/app/leak_probe_test.cpp": "",
}


class SuppressionsCheck(unittest.TestCase):
    def problems(self, text):
        root = self.enterContext(tempfile.TemporaryDirectory())
        for name, content in TREE.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(content)
        path = os.path.join(root, "suppressions.txt")
        with open(path, "w") as f:
            f.write(text)
        return check_lsan_suppressions.check(root, path)

    def test_patterns(self):
        every = "hides every leak"
        ours = "hides leaks of ours: it matches the "
        cases = [
            # Other libraries' own modules, anchored or not, and comments.
            ("leak:libdbus-1.so", None),
            ("leak:^libdbus-1.so$", None),
            ("leak:libfontconfig*", None),
            ("# leak:*\n\n", None),
            # What hides every leak: a bare wildcard, nothing, a runtime every stack passes through.
            ("leak:*", every),
            ("leak:", every),
            ("leak:^*$", every),
            ("leak:lib", ours + "module libDatastore.so"),
            ("leak:libc.so", ours + "frame of every leak libc.so.6"),
            ("leak:operator new", ours + "frame of every leak operator new"),
            ("leak:main", ours + "frame of every leak main"),
            ("leak:lib*.so", ours + "module libDatastore.so"),
            # Our modules, programs, sources and functions.
            ("leak:libplatform", ours + "module libplatform_foundation.so"),
            ("leak:^libData", ours + "module libDatastore.so"),
            ("leak:tollivance-service", ours + "program tollivance-service"),
            ("leak:app_leak", ours + "program app_leak_probe_test"),
            ("leak:/Datastore/", ours + "source file Datastore/RestStore.cpp"),
            ("leak:RestStore::", ours + "function RestStore::f"),
            ("leak:platform::", ours + "function platform::f"),
            # A whole library that our code calls: our leaks made through it have its frames.
            ("leak:libSDL2", ours + "library we load libSDL2-2.0.so.0"),
            ("leak:^libSDL2-2.0.so.0", ours + "library we load libSDL2-2.0.so.0"),
            ("leak:libxcb", ours + "library we load libxcb.so.1"),
            ("leak:libX11", ours + "library we link libX11.so"),
            ("leak:libgif", ours + "library we link libgif.so"),
            ("leak:libz.so", ours + "library we link libz.so"),
            # Others of the same family that we call nowhere stay allowed.
            ("leak:libxcb-shm.so", None),
            ("leak:libX11-xcb.so", None),
            # Not a leak suppression at all.
            ("libdbus-1.so", "not a leak suppression"),
            ("race:libdbus-1.so", "not a leak suppression"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                problems = self.problems(text + "\n")
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])
                    self.assertTrue(problems[0].startswith("suppressions.txt:1: "), problems[0])

    def test_each_faulty_line_is_named(self):
        problems = self.problems("# ours\nleak:libdbus-1.so\nleak:lib\n\nleak:*\n")
        self.assertEqual([p.split(": ")[0] for p in problems], ["suppressions.txt:3", "suppressions.txt:5"])


if __name__ == "__main__":
    unittest.main()
