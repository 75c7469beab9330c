#!/usr/bin/env python3
"""Checks the tree's layering rules (see CONVENTIONS.md).

  check_layers.py includes SOURCE_DIR BUILD_DIR   every quoted #include of the tree
  check_layers.py links SOURCE_DIR BUILD_DIR      undefined symbols of each product library
  check_layers.py self-test                       the checks find the faults of a small tree

The public and test-only headers of each folder come from
BUILD_DIR/include-rules.txt, which vorn_public_headers() writes; the order of
the layers is the table below. Exit status 1 and one line per fault when a rule
is broken.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# What each product folder may use: the layers below it.
SEES = {
    "kernel": [],
    "colour": ["kernel"],
    "geometry": ["kernel", "colour"],
    "fileio": ["kernel", "colour", "geometry", "modules"],
    "twain": ["kernel", "colour", "geometry", "fileio", "modules"],
    "automation": ["kernel", "colour", "geometry", "fileio", "twain", "modules", "automation/classlib"],
    "automation/classlib": [],
    "modules": [],
}
PRODUCT = list(SEES)
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp", ".inc", ".rc", ".rc.in")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(rel):
    """The folder a repository path belongs to, for the rules."""
    parts = rel.split("/")
    for u in sorted(PRODUCT, key=len, reverse=True):
        if rel == u or rel.startswith(u + "/"):
            return u
    if parts[0] in ("testing", "tests", "bench") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def read_rules(build):
    public, tests, libraries = set(), set(), []
    with open(os.path.join(build, "include-rules.txt")) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "public":
                public.add(words[1])
            elif words[0] == "tests":
                tests.add(words[1])
            elif words[0] == "library":
                libraries.append((words[1], words[2]))
    return public, tests, libraries


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and not d.startswith("build")]
        if rel == ".":
            rel = ""
        for name in filenames:
            if name.endswith(SOURCE_SUFFIXES):
                yield (rel + "/" + name).lstrip("/")


def resolve(root, rel, text, folders):
    """Repository paths `text` can name from `rel`: file-relative first, then
    from the root, then through any folder used as an include directory."""
    here = os.path.dirname(rel)
    p = os.path.normpath(os.path.join(here, text)).replace(os.sep, "/")
    if not p.startswith("..") and os.path.isfile(os.path.join(root, p)):
        return [p]
    p = os.path.normpath(text).replace(os.sep, "/")
    if not p.startswith("..") and os.path.isfile(os.path.join(root, p)):
        return [p]
    hits = []
    for d in folders:
        q = os.path.normpath(os.path.join(d, text)).replace(os.sep, "/")
        if not q.startswith("..") and os.path.isfile(os.path.join(root, q)):
            hits.append(q)
    return hits


def check_includes(root, build):
    public, tests, _ = read_rules(build)
    files = list(sources(root))
    folders = sorted({os.path.dirname(f) for f in files if os.path.dirname(f)})
    faults = []
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        mine = unit_of(rel)
        for m in INCLUDE.finditer(text):
            inc = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            for target in resolve(root, rel, inc, folders):
                theirs = unit_of(target)
                if theirs == mine:
                    continue
                where = "%s:%d: \"%s\"" % (rel, line, inc)
                if inc != target:
                    faults.append("%s: another folder's header is included by its path from the root (\"%s\")"
                                  % (where, target))
                if mine in SEES:
                    if theirs not in SEES:
                        faults.append("%s: the product includes nothing of %s/" % (where, theirs))
                        continue
                    if theirs not in SEES[mine]:
                        faults.append("%s: %s/ is not below %s/ (layers: %s)" % (where, theirs, mine,
                                                                                ", ".join(PRODUCT)))
                        continue
                if target in public:
                    continue
                if target in tests and mine.split("/")[0] in ("tests", "bench"):
                    continue
                faults.append("%s: %s is private to %s/%s" % (
                    where, target, theirs, " (tests and benchmarks may use it)" if target in tests else ""))
    return faults


def nm(path, undefined):
    tool = os.environ.get("VORN_NM", "i686-w64-mingw32-nm")
    flag = "--undefined-only" if undefined else "--defined-only"
    out = subprocess.run([tool, "-g", flag, path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        words = line.split()
        if len(words) >= 2 and not line.endswith(":"):
            names.add(words[-1])
    return names


def check_links(root, build):
    _, _, libraries = read_rules(build)
    defined, undefined = {}, {}
    for unit, path in libraries:
        if not os.path.isfile(path):
            return ["%s: missing (build the tree first)" % path]
        defined[path] = nm(path, False)
        undefined[path] = nm(path, True) - defined[path]
    faults = []
    for unit, path in libraries:
        for symbol in sorted(undefined[path]):
            owners = [(u, p) for u, p in libraries if p != path and symbol in defined[p]]
            if not owners:
                continue  # the system's, or the runtime's
            if any(u == unit or u in SEES.get(unit, []) for u, _ in owners):
                continue
            faults.append("%s (%s/) uses %s of %s" % (os.path.basename(path), unit, symbol,
                                                       ", ".join(sorted({u + "/" for u, _ in owners}))))
    return faults


def self_test():
    """A small tree with one fault of each kind: every one must be found."""
    tmp = tempfile.mkdtemp()
    try:
        files = {
            "kernel/kernel.h": "",
            "kernel/private.h": "",
            "kernel/bitmap.cpp": '#include "private.h"\n#include "colour/colour.h"\n',
            "colour/colour.h": '#include "kernel/kernel.h"\n',
            "colour/convert.cpp": '#include "kernel/private.h"\n#include "../kernel/private.h"\n',
            "colour/gray.cpp": '#include "kernel/kernel.h"\n#include "tests/support/model.h"\n',
            "tests/support/model.h": "",
            "tests/colour/a_test.cpp": '#include "kernel/seam.h"\n#include "private.h"\n',
            "kernel/seam.h": "",
            "testing/stub/stub.cpp": '#include "kernel/seam.h"\n',
        }
        for rel, text in files.items():
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        build = os.path.join(tmp, "build")
        os.makedirs(build)
        with open(os.path.join(build, "include-rules.txt"), "w") as f:
            f.write("public kernel/kernel.h\npublic colour/colour.h\npublic tests/support/model.h\n"
                    "tests kernel/seam.h\n")
        faults = check_includes(tmp, build)
    finally:
        shutil.rmtree(tmp)
    expected = [
        ("kernel/bitmap.cpp:2", "is not below"),
        ("colour/convert.cpp:1", "private to kernel/"),
        ("colour/convert.cpp:2", "by its path from the root"),
        ("colour/convert.cpp:2", "private to kernel/"),
        ("colour/gray.cpp:2", "the product includes nothing of tests/support/"),
        ("tests/colour/a_test.cpp:2", "by its path from the root"),
        ("tests/colour/a_test.cpp:2", "private to kernel/"),
        ("testing/stub/stub.cpp:1", "tests and benchmarks may use it"),
    ]
    missing = [e for e in expected if not any(f.startswith(e[0]) and e[1] in f for f in faults)]
    extra = [f for f in faults if not any(f.startswith(e[0]) and e[1] in f for e in expected)]
    for e in missing:
        print("not found: %s ... %s" % e)
    for f in extra:
        print("found but not expected: " + f)
    return 1 if missing or extra else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "self-test":
        return self_test()
    if len(argv) != 4 or argv[1] not in ("includes", "links"):
        print(__doc__)
        return 2
    root, build = os.path.abspath(argv[2]), os.path.abspath(argv[3])
    faults = check_includes(root, build) if argv[1] == "includes" else check_links(root, build)
    for f in faults:
        print(f)
    if not faults:
        print("%s: every rule holds" % argv[1])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
