#!/usr/bin/env python3
"""Fails when a lower layer of src/ includes a higher one (a CTest test).

platform -> util -> the subsystems -> cli and the two mains: platform may
include only platform/ and util/error.hpp, util only util/ and platform/, a
subsystem (anything else under src/ but cli/, cli.* and *_main.cpp) never cli,
and nothing, tests and benchmarks included, includes a main. Headers that are
not ours (system and third-party) are not looked at.

Only command handlers and mains end the process or print a FAIL line, so a
library source file (.cpp) never calls exit, _exit, session::fail_and_exit,
proc::run_and_exit or proc::exit_with_status, nor prints a status line of
level Fail. Prints each offending line. Usage: check_layers.py [source tree]
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

ENDS_PROCESS = re.compile(r'(?<![\w.>])(?:exit|_exit|_Exit|quick_exit|fail_and_exit|run_and_exit|exit_with_status)\s*\('
                          r'|print_status(?:_stdout)?\s*\(\s*StatusLevel::Fail')

# Files below the handlers that may end the process, and how: the two that
# define the named process-ending calls, and the spawner, whose forked child
# ends itself with _exit when exec fails.
MAY_END = {
    "session/exit.cpp": ENDS_PROCESS,
    "proc.cpp": re.compile(r'(?<![\w.>])(?:exit|run_and_exit|exit_with_status)\s*\('),
    "platform/process_posix.cpp": re.compile(r'(?<![\w.>])_exit\s*\('),
}


def layer(rel):
    """The layer of a path relative to src/."""
    if rel.name.endswith("_main.cpp"):
        return "main"
    top = rel.parts[0]
    if len(rel.parts) > 1 and top in ("platform", "util", "cli"):
        return top
    if len(rel.parts) == 1 and rel.name.split(".")[0] == "cli":
        return "cli"
    return "subsystem"


def allowed(source, target, target_rel):
    if target == "main":
        return False
    if source == "platform":
        return target == "platform" or target_rel.as_posix() == "util/error.hpp"
    if source == "util":
        return target in ("util", "platform")
    if source == "subsystem":
        return target != "cli"
    return True


def resolve(src, including, delim, name):
    """The file under src/ an include names, or None when it is not ours."""
    candidates = [src / name]
    if delim == '"':
        candidates.insert(0, including.parent / name)
    for candidate in candidates:
        if candidate.is_file():
            try:
                return candidate.resolve().relative_to(src.resolve())
            except ValueError:
                return None
    return None


def ends_process(rel, line):
    """Whether a line of a source file below the handlers ends the process."""
    code = line.split("//", 1)[0]
    match = ENDS_PROCESS.search(code)
    if not match or layer(rel) in ("cli", "main") or rel.suffix != ".cpp":
        return False
    allowed_here = MAY_END.get(rel.as_posix())
    return not (allowed_here and allowed_here.search(code))


def main():
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    src = root / "src"
    offences = []
    files = sorted(p for d in ("src", "tests", "bench") for p in (root / d).rglob("*")
                   if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
    for path in files:
        inside_src = src in path.parents
        source = layer(path.relative_to(src)) if inside_src else None
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            if inside_src and ends_process(path.relative_to(src), line):
                offences.append(f"{path.relative_to(root).as_posix()}:{number}: {line.strip()}  "
                                f"[only command handlers and mains end the process or print FAIL]")
                continue
            match = INCLUDE.match(line)
            if not match:
                continue
            target_rel = resolve(src, path, match.group(1), match.group(2))
            if target_rel is None:
                continue
            target = layer(target_rel)
            ok = target != "main" if source is None else allowed(source, target, target_rel)
            if not ok:
                shown = f"{source} may not include {target} ({target_rel.as_posix()})" if source else \
                    f"nothing may include a main ({target_rel.as_posix()})"
                offences.append(f"{path.relative_to(root).as_posix()}:{number}: {line.strip()}  [{shown}]")
    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} line(s) break the layers: move the code down, pass what a lower layer needs in "
              "from its caller, and return errors to the handler")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
