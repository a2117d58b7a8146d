#!/usr/bin/env python3
"""The include check on small trees: what it lets through and what it reports."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

# a <- b <- c, a library in a folder of another (e/w, linked by e and f alone), and a folder of
# test programs that links b.
LISTS = {
    "a/CMakeLists.txt": "tollivance_library(lib_a)\n",
    "b/CMakeLists.txt": "tollivance_library(lib_b DEPS lib_a PKG zlib)\n",
    "c/CMakeLists.txt": "# lib_a is named only in this comment\ntollivance_library(lib_c DEPS lib_b)\n",
    "d/CMakeLists.txt": "tollivance_library(lib_d)\nforeach(_opt lib_c)\n  target_link_libraries(lib_d PUBLIC ${_opt})\nendforeach()\n",
    "e/CMakeLists.txt": "tollivance_library(lib_e DEPS lib_w)\n",
    "e/w/CMakeLists.txt": "tollivance_library(lib_w)\n",
    "f/CMakeLists.txt": "tollivance_library(lib_f DEPS lib_w)\n",
    "tests/b/CMakeLists.txt": "tollivance_tests(unit LIBS lib_b)\n",
    "tests/support/CMakeLists.txt": "add_library(tollivance_test_support STATIC x.cpp)\n",
}
HEADERS = ["a/A.h", "b/B.h", "c/C.h", "c/inner/Inner.h", "d/D.h", "e/E.h", "e/w/W.h", "tests/support/Support.h", "tests/b/Fixture.h"]


class IncludeCheck(unittest.TestCase):
    def tree(self, path, includes):
        root = self.enterContext(tempfile.TemporaryDirectory())
        for name, text in LISTS.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        for name in HEADERS:
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            open(os.path.join(root, name), "w").close()
        with open(os.path.join(root, path), "w") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes))
        return root

    def test_cases(self):
        cases = [
            # (file, includes, expected problem or None)
            ("b/b.cpp", ["b/B.h", "a/A.h", "zlib.h", "missing/Gone.h"], None),
            ("c/c.cpp", ["a/A.h"], None),  # through lib_b
            ("c/inner/x.cpp", ["c/C.h", "a/A.h"], None),  # a folder without a list belongs above
            ("d/d.cpp", ["a/A.h"], None),  # a library linked in a loop
            ("tests/b/t_test.cpp", ["b/B.h", "a/A.h", "tests/support/Support.h", "tests/b/Fixture.h"], None),
            ("f/f.cpp", ["e/w/W.h"], None),
            ("e/e.cpp", ["e/w/W.h"], None),
            ("a/a.cpp", ["b/B.h"], 'a/a.cpp: includes "b/B.h" of b/'),
            ("a/A2.h", ["c/inner/Inner.h"], 'a/A2.h: includes "c/inner/Inner.h" of c/'),
            ("b/b.cpp", ["c/C.h"], 'b/b.cpp: includes "c/C.h" of c/'),
            ("tests/b/t_test.cpp", ["c/C.h"], 'tests/b/t_test.cpp: includes "c/C.h" of c/'),
            # The inner library's dependents do not reach the folder around it.
            ("f/f.cpp", ["e/E.h"], 'f/f.cpp: includes "e/E.h" of e/'),
            ("e/w/w.cpp", ["e/E.h"], 'e/w/w.cpp: includes "e/E.h" of e/'),
        ]
        for path, includes, expected in cases:
            with self.subTest(path=path, includes=includes):
                problems = check_includes.check(self.tree(path, includes))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith(expected), problems[0])

    def test_cycle(self):
        root = self.tree("a/a.cpp", [])
        with open(os.path.join(root, "a/CMakeLists.txt"), "w") as f:
            f.write("tollivance_library(lib_a DEPS lib_c)\n")
        self.assertEqual(check_includes.check(root), ["declared dependencies form a cycle: lib_a -> lib_c -> lib_b -> lib_a"])

    def test_shared_dependency_is_no_cycle(self):
        self.assertEqual(check_includes.cycles({"x": {"y"}, "y": set(), "z": {"x", "y"}}), [])


if __name__ == "__main__":
    unittest.main()
