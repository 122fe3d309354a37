#!/usr/bin/env python3
"""The ground of the program and its generated CA roots read as standard C++ by clang.

g++ accepts a few things the standard does not promise (a std::pair of a type
still being declared, an aggregate built from parentheses) and lets a string
literal run to any length. Sanitizer and fuzzing tools want clang, so the core
sources and the generated roots are checked with it here, with the project's
own warnings as errors. Only their syntax and types are checked: the full build
with clang is not part of the suite.

Usage: clang_syntax_test.py CLANGXX SOURCE_DIR CA_ROOTS_CPP -- WARNING_FLAGS...
"""
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def main(argv: list[str]) -> int:
    split = argv.index("--")
    compiler, source_dir, ca_roots = argv[1:split]
    # A g++-only option in the project's list is not a fault of the code.
    warnings = argv[split + 1:] + ["-Wno-unknown-warning-option"]
    src = Path(source_dir) / "src"
    files = sorted(str(p) for p in (src / "core").glob("*.cpp")) + [ca_roots]
    base = [compiler, "-std=c++20", "-fsyntax-only", f"-I{src}", '-DPELLCOVE_VERSION="0.0.0"', *warnings]

    def check(file: str) -> tuple[str, subprocess.CompletedProcess]:
        return file, subprocess.run([*base, file], capture_output=True, text=True)

    failed = 0
    with ThreadPoolExecutor(max_workers=4) as pool:
        for file, run in pool.map(check, files):
            if run.returncode != 0 or run.stderr.strip():
                failed += 1
                print(f"--- {file}\n{run.stderr}", file=sys.stderr)
    print(f"{len(files) - failed} of {len(files)} files read cleanly by {compiler}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
