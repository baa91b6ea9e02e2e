#!/usr/bin/env python3
"""Fails when a source includes a header against the layers' arrows.

Headers are included by their library's name from the source root
("core/sys.hpp", "framework/app.hpp"). The arrows: the shell uses the
framework and the core, everything uses base; the framework and the core never
include the shell or each other; the stand-in backend shares nothing with the
desktop program beyond base. Benchmarks, fuzzers and the end-to-end tests
stand outside the layers and may include anything.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository holding this
script; every C++ file of the layered folders is checked)
"""

import pathlib
import re
import sys

# What each folder may include besides system headers. "pages" is the
# generated table of the built-in pages.
ALLOWED = {
    "base": {"base"},
    "core": {"base", "core"},
    "framework": {"base", "framework"},
    "shell": {"base", "core", "framework", "shell", "pages"},
    "backend": {"base", "backend"},
    "tools": {"base", "tools", "framework"},
}
# Tests also reach the shared test support; some reach a neighbour that makes
# their fixtures (the page packer, the process toolbox that starts the backend
# on Windows).
TEST_EXTRA = {
    "framework": {"tools", "pages"},
    "backend": {"core"},
}
OUTSIDE = {"bench", "fuzz", "tests"}
OURS = set(ALLOWED) | {"pages", "tests"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def allowed_for(path: pathlib.PurePosixPath) -> set[str] | None:
    top = path.parts[0]
    if top in OUTSIDE or top not in ALLOWED:
        return None
    allowed = set(ALLOWED[top])
    if "tests" in path.parts[1:]:
        allowed |= {"tests"} | TEST_EXTRA.get(top, set())
    return allowed


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    listed = sorted(
        str(p.relative_to(root).as_posix()) for top in ALLOWED for p in (root / top).rglob("*")
        if p.suffix in {".cpp", ".hpp", ".h"} or p.name.endswith(".hpp.in"))
    faults = []
    for name in listed:
        path = pathlib.PurePosixPath(name)
        allowed = allowed_for(path)
        if allowed is None:
            continue
        text = (root / name).read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            header = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            owner = header.split("/", 1)[0] if "/" in header else None
            if owner is None:
                faults.append(f"{name}:{line}: \"{header}\" names no library; "
                              f"include it as \"<library>/{header}\"")
            elif owner in OURS and owner not in allowed:
                faults.append(f"{name}:{line}: {path.parts[0]} must not include \"{header}\"")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layers: {len(faults)} include(s) against the arrows", file=sys.stderr)
        return 1
    print(f"layers: {len(listed)} files follow the arrows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
