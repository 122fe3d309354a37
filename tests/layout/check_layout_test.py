#!/usr/bin/env python3
"""The layer check itself: it must see what crosses the order, and pass the real tree."""
import runpy
import sys
import tempfile
import types
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
check_layout = types.SimpleNamespace(**runpy.run_path(str(ROOT / "tools" / "check-layout.py")))


def tree(files: dict[str, str]) -> Path:
    root = Path(tempfile.mkdtemp())
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


class CheckLayout(unittest.TestCase):
    def test_the_project_tree_keeps_the_order(self):
        self.assertEqual(check_layout.check(ROOT / "src"), [])

    def test_upward_includes_are_found(self):
        cases = {
            "core/a.hpp": '#include "api/api_client.hpp"\n',
            "platform/linux/b.cpp": '#include "app/setup.hpp"\n',
            "api/c.cpp": '#include "shell/shell.hpp"\n',
            "app/d.cpp": '#  include "shell/shell.hpp"\n',
        }
        for name, text in cases.items():
            with self.subTest(name=name):
                problems = check_layout.check(tree({name: text}))
                self.assertEqual(len(problems), 1, problems)
                self.assertIn("higher layer", problems[0])

    def test_downward_and_sideways_includes_pass(self):
        files = {
            "core/a.cpp": '#include "core/b.hpp"\n#include <vector>\n',
            "shell/s.cpp": '#include "app/x.hpp"\n#include "core/a.hpp"\n#include "platform/p.hpp"\n',
            "printed/p.cpp": '#include "api/x.hpp"\n#include "printer/y.hpp"\n',
        }
        self.assertEqual(check_layout.check(tree(files)), [])

    def test_subsystems_that_need_each_other_are_a_cycle(self):
        problems = check_layout.check(tree({
            "api/a.cpp": '#include "watcher/w.hpp"\n',
            "watcher/w.cpp": '#include "printed/p.hpp"\n',
            "printed/p.cpp": '#include "api/a.hpp"\n',
        }))
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("cycle", problems[0])

    def test_unknown_folders_are_reported(self):
        problems = check_layout.check(tree({"misc/a.cpp": "", "core/b.cpp": '#include "lib/x.hpp"\n'}))
        self.assertEqual(len(problems), 2, problems)


if __name__ == "__main__":
    sys.exit(unittest.main())
