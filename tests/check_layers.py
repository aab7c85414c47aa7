#!/usr/bin/env python3
"""Fails when the modules of src/ include each other against the layers (a CTest test).

A module is the first folder under src/, or the stem of a file directly in it
(src/ui.hpp and src/ui/ are both `ui`), and a file is in its module's library.
The layers, lowest first:

  platform                 may include platform/ and util/error.hpp only
  util                     util, platform
  domain                   every other module, in the tiers of DOMAIN_TIERS:
                           util, platform, and the domain modules of lower tiers
  session and wrapper      everything below; not each other
  cli                      cli/, cli.* and the two *_main.cpp: everything but a main

The rule of the domain: a module may include any module of a lower tier, and
none of its own tier or above. A new module goes into the lowest tier above
every module it includes. A type that a lower module needs goes down to a
module that module may include, in the namespace it belongs to: a namespace
may have a low header in a module of its own (src/cargo_messages.hpp holds
session::CargoMessage), never a file in the folder of a higher module.

Independently of the tables, no two modules include each other in a loop, no
POSIX or Linux header is included and no raw POSIX call made outside
src/platform/, no other file names a Linux fact (a /proc, /sys or /dev path,
a shared library's soname, a signal), no file outside src/platform/ reads the
process's environment or current directory itself (getenv, current_path),
below cli only util/env takes the running process's environment
(util::process_environment), but for a function's form without a snapshot
that hands it whole to its form with one, and only command handlers and mains
end the process or print a FAIL line. Tests and benchmarks may include anything
but a main.

Usage: check_layers.py [source tree]    check_layers.py --self-test
"""

import re
import sys
import tempfile
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path

# The domain modules in tiers, lowest first: a module may include the modules
# of every lower tier.
DOMAIN_TIERS = [
    # 0. The records the modules share.
    {"store"},
    # 1. Leaves over the records: the settings, child processes, the network,
    #    archives read, Cargo's output, the artifact cache, trust, the texts of
    #    records, and the types that higher modules hand to lower ones.
    {"active_sessions", "archive_reader", "artifact_cache", "cargo_lines", "cargo_messages", "config",
     "installed_by", "kovlin", "net", "proc", "program_command", "query", "render", "view",
     "wrapper_settings"},
    # 2. What the leaves combine into: archives written, the compiler cache,
    #    releases, remedies, and the resolution of an invocation.
    {"archive", "cache", "release", "remedy", "resolve"},
    # 3. Build directories, toolchains and the compiler's answers.
    {"builddir", "fast", "rustc_probe", "toolchain"},
    # 4. Disk space: what build directories and toolchains take.
    {"space"},
    # 5. The engine, the inventory, cache moves and the status printer.
    {"engine", "inventory", "relocate", "ui"},
    # 6. What builds on an engine: discovery, the driver, install, setup, and
    #    prebuilt artifacts.
    {"discover", "driver", "install", "prebuilt", "setup"},
    # 7. Self update, over setup; waste, over discovery.
    {"selfupdate", "waste"},
    # 8.-11. The analysis, each over the one before it.
    {"recommend"},
    {"analyze"},
    {"compare"},
    {"bench"},
]
TIER = {name: number for number, tier in enumerate(DOMAIN_TIERS) for name in tier}

# Domain modules that are libraries of their own and include nothing of ours
# outside themselves, not even util or platform: kovlin needs only the
# standard library, OpenSSL and Boost.JSON.
SELF_CONTAINED = {"kovlin"}

LAYERS = ["platform", "util", "domain", "session and wrapper", "cli"]
# The error type, the one header of util that platform includes: it sits in
# the platform layer as a module of its own and includes nothing of ours.
ERROR_HEADER = "util/error.hpp"
UPPER = {"session", "wrapper"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

POSIX_HEADER = re.compile(
    r'^(?:sys|linux|asm|asm-generic|bits|arpa|netinet|net)/'
    r'|^(?:unistd|fcntl|poll|dlfcn|signal|spawn|pthread|termios|dirent|sched|pwd|grp|glob|fnmatch|ftw|libgen'
    r'|utime|semaphore|syslog|netdb|ifaddrs|pty|utmp|mntent|execinfo|wordexp|langinfo|aio|mqueue|err|strings'
    r'|malloc|features|elf|link)\.h$')

RAW_POSIX_CALL = re.compile(
    r'(?<![\w:>.])::\s*(?:stat|lstat|fstat|fstatat|statx|statfs|fstatfs|open|openat|creat|read|write|pread|pwrite'
    r'|readv|writev|access|faccessat|close|close_range|fork|vfork|kill|waitpid|wait4|pipe|pipe2|dup|dup2|dup3'
    r'|execv|execve|execvp|posix_spawn|posix_spawnp|fcntl|ioctl|poll|ppoll|select|unlink|unlinkat|rename'
    r'|renameat|mkdir|rmdir|chmod|fchmod|chown|symlink|readlink|link|isatty|getpid|getppid|getuid|geteuid'
    r'|sysconf|mmap|munmap|madvise|flock|fsync|fdatasync|ftruncate|lseek|opendir|readdir|closedir|chdir|getcwd'
    r'|realpath|setenv|unsetenv|sigaction|sigprocmask|pthread_sigmask|dlopen|dlsym|dlclose|getpwuid|getpwuid_r'
    r'|utimensat|futimens|copy_file_range|sendfile|getrandom|syscall|umask|setsid|setpgid|tcgetattr|tcsetattr'
    r'|nanosleep|usleep|sched_yield)\s*\(')

# Linux facts that a file outside src/platform/ names in its code: a path
# under /proc, /sys or /dev, a shared library's soname, a signal, or a call
# that sends one.
LINUX_FACT = re.compile(
    r'"/(?:proc|sys|dev)(?:/[^"]*)?"'
    r'|"lib[\w+-]+\.so(?:\.\d+)*"'
    r'|\bSIG(?:KILL|TERM|INT|HUP|QUIT|ABRT|SEGV|PIPE|USR1|USR2|CHLD|STOP|CONT|ALRM|TSTP|TTIN|TTOU|WINCH|BUS|FPE'
    r'|ILL|TRAP|SYS|XCPU|XFSZ|PROF|VTALRM|POLL|IO|PWR|URG)\b'
    r'|\bstd::(?:raise|signal)\s*\(|(?<![\w.>:])(?:raise|signal|kill|killpg)\s*\(')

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


@dataclass
class Include:
    path: str    # the including file, relative to the tree
    line: int
    text: str
    source: str  # the module of the including file
    target: str  # the module of the included file


def module(rel):
    """The module of a path relative to src/: its folder, or its stem."""
    if rel.name.endswith("_main.cpp") or rel.as_posix() == ERROR_HEADER:
        return rel.as_posix()
    return rel.parts[0] if len(rel.parts) > 1 else rel.name.split(".")[0]


def layer(name):
    """The layer of a module."""
    if name.endswith("_main.cpp") or name == "cli":
        return "cli"
    if name in ("platform", ERROR_HEADER):
        return "platform"
    if name == "util":
        return name
    if name in UPPER:
        return "session and wrapper"
    return "domain"


def include_problem(source, target):
    """Why a module of src/ may not include a file of another, or None when it may."""
    if source == target:
        return None
    if target.endswith("_main.cpp"):
        return "nothing includes a main"
    if source in SELF_CONTAINED:
        return (f"{source} includes nothing of the other modules, util or platform (SELF_CONTAINED in "
                "tests/check_layers.py): use the standard library, or take what it needs as a parameter")
    source_layer, target_layer = layer(source), layer(target)
    if source_layer == "platform":
        if target_layer == "platform":
            return None
        return (f"{source} is in the platform layer, which includes only platform/ and {ERROR_HEADER}: move the "
                "code into platform or take it as a parameter")
    if LAYERS.index(target_layer) > LAYERS.index(source_layer):
        return (f"{source} ({source_layer}) may not include {target} ({target_layer}), a higher layer: move the code "
                "down, or pass what the lower module needs in from its caller")
    if source_layer == target_layer == "domain":
        for name in (source, target):
            if name not in TIER:
                return (f"{name} is in no tier of the domain: add it to DOMAIN_TIERS in tests/check_layers.py, "
                        "in the lowest tier above every module it includes")
        if TIER[target] >= TIER[source]:
            return (f"{source} (tier {TIER[source]}) includes only modules of lower tiers, and {target} is in tier "
                    f"{TIER[target]}: move the code {source} needs down, or pass it in from the caller")
    if source_layer == target_layer == "session and wrapper":
        return f"{source} and {target} are side by side and do not include each other: move the shared part down"
    return None


def resolve(src, including, delim, name):
    """The file under src/ an include names, relative to src/, or None when it is not ours."""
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
    if not ENDS_PROCESS.search(code) or layer(module(rel)) == "cli" or rel.suffix != ".cpp":
        return False
    allowed_here = MAY_END.get(rel.as_posix())
    return not (allowed_here and allowed_here.search(code))


def posix_problem(rel, line, match):
    """Why a line of src/ outside platform/ reaches the operating system directly, or None."""
    if rel.parts[0] == "platform":
        return None
    if match and match.group(1) == "<" and POSIX_HEADER.search(match.group(2)):
        return (f"<{match.group(2)}> is a POSIX header: only src/platform/ includes one; call or add a "
                "function in src/platform/<facility>.hpp")
    code = line.split("//", 1)[0]
    call = RAW_POSIX_CALL.search(code)
    if call:
        return (f"{call.group(0).rstrip('( ')} is a raw POSIX call: only src/platform/ makes one; call or add a "
                "function in src/platform/<facility>.hpp")
    fact = LINUX_FACT.search(code)
    if fact:
        return (f"{fact.group(0).rstrip('( ')} is a fact of Linux: only src/platform/ names one; call or add a "
                "function in src/platform/<facility>.hpp, or take the value as a parameter")
    return None


PROCESS_READ = re.compile(r'(?<![\w.>])(?:std::)?(?:secure_)?getenv\s*\(|(?<![\w.>])(?:\w+::)*current_path\s*\(')
# The running process's environment read whole (util::process_environment) or
# one variable at a time (util::env_var, util::env_nonempty).
SNAPSHOT_READ = re.compile(r'(?<![\w.>])(?:util::)?(?:process_environment\s*\(\s*\)|env_var\s*\(|env_nonempty\s*\()')
# Where the snapshot is taken: the files that declare and define it.
SNAPSHOT_HOME = ("util/env.hpp", "util/env.cpp")
# A function's name in its signature, and the one statement of a body that
# hands the running process's environment to another function.
FUNCTION_NAME = re.compile(r'(\w+)\s*\(')
DELEGATION = re.compile(r'\s*(?:return\s+)?(?:\w+::)*(\w+)\s*\(.*\)\s*;\s*', re.DOTALL)


def without_comments(text):
    """The text with each // comment blanked, so that offsets and line numbers stay."""
    return re.sub(r'//[^\n]*', lambda m: " " * len(m.group(0)), text)


def delegates(code, offset):
    """Whether the read at `offset` is the whole body of a function that hands it to the function of the same
    name: the form without a snapshot, kept for callers that have none, reads the process and passes it on."""
    opening = code.rfind("{", 0, offset)
    closing = code.find("}", offset)
    if opening < 0 or closing < 0 or "{" in code[opening + 1:offset]:
        return False
    body = DELEGATION.fullmatch(code[opening + 1:closing])
    signature_start = max(code.rfind(";", 0, opening), code.rfind("}", 0, opening)) + 1
    name = FUNCTION_NAME.search(code, signature_start, opening)
    return bool(body and name and body.group(1) == name.group(1))


def process_read_offences(root):
    """Reads of the process's environment or current directory in src/ outside platform/: the mains take
    both once, through platform, and hand them down as values. Below cli only the snapshot's own file reads
    the running process's environment, and a form of a function without a snapshot may pass it on whole to
    the form with one."""
    offences = []
    src = root / "src"
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc")):
        rel = path.relative_to(src)
        if rel.parts[0] == "platform":
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            call = PROCESS_READ.search(line.split("//", 1)[0])
            if call:
                offences.append(f"src/{rel.as_posix()}:{number}: {line.strip()}\n    "
                                f"{call.group(0).rstrip('( ')} reads the process's environment or current directory: "
                                "only src/platform/ does; take the value the main read and passed down")
        if layer(module(rel)) == "cli" or rel.as_posix() in SNAPSHOT_HOME:
            continue
        code = without_comments(text)
        for call in SNAPSHOT_READ.finditer(code):
            if call.group(0).startswith(("process_environment", "util::process_environment")) and \
                    delegates(code, call.start()):
                continue
            number = code.count("\n", 0, call.start()) + 1
            shown = text.splitlines()[number - 1].strip()
            offences.append(f"src/{rel.as_posix()}:{number}: {shown}\n    "
                            f"{call.group(0).rstrip('( ')} reads the running process's environment below cli: take "
                            "the util::Environment the main read and passed down")
    return offences


def scan(root):
    """The offences of the tree (one text each) and every include between two modules of src/."""
    src = root / "src"
    offences, includes = [], []
    files = sorted(p for d in ("src", "tests", "bench") for p in (root / d).rglob("*")
                   if p.suffix in (".cpp", ".hpp", ".h", ".cc"))
    for path in files:
        shown = path.relative_to(root).as_posix()
        rel = path.relative_to(src) if src in path.parents else None
        source = module(rel) if rel else None
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            where = f"{shown}:{number}: {line.strip()}"
            match = INCLUDE.match(line)
            if rel and ends_process(rel, line):
                offences.append(f"{where}\n    only command handlers and mains end the process or print FAIL: "
                                "return the error to the handler")
            if rel and (problem := posix_problem(rel, line, match)):
                offences.append(f"{where}\n    {problem}")
            if not match:
                continue
            target_rel = resolve(src, path, match.group(1), match.group(2))
            if target_rel is None:
                continue
            target = module(target_rel)
            if rel is None:
                if target.endswith("_main.cpp"):
                    offences.append(f"{where}\n    nothing includes a main")
                continue
            if target != source:
                includes.append(Include(shown, number, line.strip(), source, target))
            if problem := include_problem(source, target):
                offences.append(f"{where}\n    {problem}")
    return offences, includes


def strongly_connected(graph):
    """The strongly connected components of a graph {node: set of nodes} (Tarjan's algorithm)."""
    index, low, stack, on_stack, components = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            components.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return components


def shortest_loop(graph, start, members):
    """A shortest path from start back to start through the given nodes."""
    paths, queue = {start: [start]}, [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph.get(node, ())):
            if nxt == start:
                return paths[node] + [start]
            if nxt in members and nxt not in paths:
                paths[nxt] = paths[node] + [nxt]
                queue.append(nxt)
    return [start]


def loop_offences(includes):
    """One offence per loop of includes between modules, whatever the tables allow."""
    graph, first = defaultdict(set), {}
    for inc in includes:
        graph[inc.source].add(inc.target)
        first.setdefault((inc.source, inc.target), inc)
    offences = []
    for component in strongly_connected(graph):
        if len(component) < 2:
            continue
        # A loop through each member not yet shown, so every module of the
        # tangle appears in one.
        shown = set()
        for member in component:
            if member in shown:
                continue
            loop = shortest_loop(graph, member, set(component))
            shown.update(loop)
            lines = [f"modules include each other in a loop: {' -> '.join(loop)}"]
            for a, b in zip(loop, loop[1:]):
                inc = first[(a, b)]
                lines.append(f"    {inc.path}:{inc.line}: {inc.text}")
            lines.append("    break one edge: move the code it needs down, or pass it in from the caller")
            offences.append("\n".join(lines))
    return offences


def check(root):
    """Every offence of the tree at root."""
    offences, includes = scan(root)
    return offences + loop_offences(includes) + process_read_offences(root)


def report(offences):
    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} offence(s) against the layers (see the top of tests/check_layers.py)")
        return 1
    return 0


def self_test():
    """Runs the checks on small trees that break each rule once, and on one that breaks none."""
    trees = {
        "clean": {
            "src/util/error.hpp": "",
            "src/platform/fs.hpp": '#include "util/error.hpp"\n#include <unistd.h>\n',
            "src/platform/fs_posix.cpp": "int f() { return ::close(0); }\n",
            "src/util/paths.hpp": '#include "platform/fs.hpp"\n',
            "src/cargo_messages.hpp": '#include "util/error.hpp"\n#include "store/unit.hpp"\n',
            "src/store/unit.hpp": '#include "util/paths.hpp"\n',
            "src/session/runner.cpp": '#include "ui.hpp"\n#include "cargo_messages.hpp"\n',
            "src/ui.hpp": '#include "cargo_messages.hpp"\n#include "space/legacy.hpp"\n',
            "src/space.hpp": '#include "platform/fs.hpp"\n',
            "src/cli.cpp": '#include "cargo_messages.hpp"\nvoid g() { exit(1); }\n',
            "src/kovlin/key.hpp": "#include <string>\n",
            "src/kovlin/key.cpp": '#include "kovlin/key.hpp"\n',
            "src/platform/process_posix.cpp": 'void k() { std::raise(SIGKILL); }\nconst char* s = "/proc/self";\n',
            "src/proc.cpp": '// kill(2) with SIGTERM, as "/proc" tells\nvoid s() { platform::kill(child); }\n',
            "src/artifact_cache/key.cpp": 'std::string file = "lib" + stem + ".so";\n',
        },
        "self-contained": {
            "src/util/error.hpp": "",
            "src/kovlin/key.cpp": '#include "util/error.hpp"\n',
        },
        "loop": {
            "src/analyze.hpp": '#include "relocate.hpp"\n',
            "src/relocate.hpp": "",
            "src/relocate.cpp": '#include "analyze.hpp"\n',
        },
        "posix": {
            "src/store.cpp": "#include <sys/stat.h>\nint f() { return ::access(\"x\", 0); }\n",
        },
        "tiers": {
            "src/store.cpp": '#include "render.hpp"\n',
            "src/render.hpp": "",
            "src/engine/engine.cpp": '#include "ui/ui.hpp"\n#include "space.hpp"\n',
            "src/ui/ui.hpp": "",
            "src/space.hpp": "",
            "src/newcomer.cpp": '#include "store.hpp"\n',
            "src/store.hpp": "",
        },
        "linux facts": {
            "src/kovlin/folder.cpp": 'auto self = fs::read_symlink("/proc/self", ec);\n',
            "src/util/stop.cpp": "void stop() { std::raise(SIGKILL); }\n",
            "src/archive.cpp": 'const char* soname = "libarchive.so.13";\n',
            "src/store.cpp": 'bool tty = path == "/dev/tty";\nvoid end(int pid) { kill(pid, SIGTERM); }\n',
        },
        "process": {
            "src/platform/env_posix.cpp": "auto a = std::getenv(\"A\");\nauto b = fs::current_path(ec);\n",
            "src/engine.cpp": "auto a = std::getenv(\"A\");\n",
            "src/session/runner.cpp": "auto cwd = std::filesystem::current_path();\n",
            "src/util/env.cpp": "Environment process_environment() { return {}; }\n",
            "src/cli/dispatch.cpp": "auto env = util::process_environment();\n",
            "src/ui/status.cpp": ("// The width as the process sees it.\nunsigned width() { return width(util::process_environment()); }\n"
                                  "unsigned colour(Stream s) {\n  return colour(s,\n                util::process_environment());\n}\n"),
            "src/net/proxy.cpp": ("std::string proxy() { return other(util::process_environment()); }\n"
                                  "auto a = util::env_var(\"A\");\nauto b = env_nonempty(\"B\");\n"
                                  "bool keep(std::string_view name) { return is_build_env_var(name); }\n"),
        },
        "layers": {
            "src/util/x.cpp": '#include "store.hpp"\n',
            "src/platform/y.cpp": '#include "util/x.hpp"\n',
            "src/util/x.hpp": "",
            "src/store.hpp": "",
            "src/wrapper/run.cpp": '#include "session.hpp"\n',
            "src/session.hpp": "",
            "src/proc.cpp": 'void h() { print_status(StatusLevel::Fail, "no"); }\n',
        },
    }
    expected = {
        "clean": [],
        "loop": ["loop: analyze -> relocate -> analyze", "src/relocate.cpp:1",
                 "relocate (tier 5) includes only modules of lower tiers, and analyze is in tier 9"],
        "posix": ["src/store.cpp:1", "<sys/stat.h>", "src/store.cpp:2", "::access"],
        "tiers": ["src/store.cpp:1", "store (tier 0) includes only modules of lower tiers, and render is in tier 1",
                  "src/engine/engine.cpp:1", "engine (tier 5) includes only modules of lower tiers, and ui is in tier 5",
                  "src/newcomer.cpp:1", "newcomer is in no tier of the domain"],
        "linux facts": ["src/kovlin/folder.cpp:1", '"/proc/self" is a fact of Linux', "src/util/stop.cpp:1",
                        "std::raise is a fact of Linux", "src/archive.cpp:1", '"libarchive.so.13" is a fact of Linux',
                        "src/store.cpp:1", '"/dev/tty" is a fact of Linux', "src/store.cpp:2"],
        "process": ["src/engine.cpp:1", "std::getenv reads", "src/session/runner.cpp:1",
                    "std::filesystem::current_path reads", "src/net/proxy.cpp:1", "util::process_environment() reads",
                    "src/net/proxy.cpp:2", "util::env_var reads", "src/net/proxy.cpp:3", "env_nonempty reads"],
        "self-contained": ["src/kovlin/key.cpp:1", "kovlin includes nothing of the other modules, util or platform"],
        "layers": ["src/util/x.cpp:1", "src/platform/y.cpp:1", "src/wrapper/run.cpp:1", "side by side", "src/proc.cpp:1", "print FAIL"],
    }
    failures = 0
    for name, files in trees.items():
        with tempfile.TemporaryDirectory() as temp:
            root = Path(temp)
            for rel, text in files.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text)
            found = "\n".join(check(root))
        missing = [want for want in expected[name] if want not in found]
        if missing or bool(found) != bool(expected[name]):
            failures += 1
            print(f"self-test tree '{name}': expected {expected[name]}, missing {missing}; the checks said:\n{found}")
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    return report(check(root))


if __name__ == "__main__":
    sys.exit(main())
