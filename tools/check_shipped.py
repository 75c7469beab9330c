#!/usr/bin/env python3
"""Checks the shipped folder: exactly the component, Polyval and the format
modules, each needing nothing but Windows' own DLLs.

  check_shipped.py SHIPPED_DIR MODULE.DLL...
"""
import os
import subprocess
import sys

# What the DLLs may import: Windows' own libraries.
SYSTEM = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll",
          "msvcrt.dll", "shell32.dll", "comctl32.dll", "comdlg32.dll", "version.dll", "uuid.dll"}


def imports(path):
    tool = os.environ.get("VORN_OBJDUMP", "i686-w64-mingw32-objdump")
    out = subprocess.run([tool, "-p", path], check=True, capture_output=True, text=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if line.strip().startswith("DLL Name:")]


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    folder = argv[1]
    expected = {"VXACQ14N.DLL", "VXPOLYVALN.DLL"} | set(argv[2:])
    faults = []
    present = set(os.listdir(folder)) if os.path.isdir(folder) else set()
    for name in sorted(expected - present):
        faults.append("missing: " + name)
    for name in sorted(present - expected):
        faults.append("not part of the shipped folder: " + name)
    for name in sorted(present & expected):
        for dll in imports(os.path.join(folder, name)):
            if dll.lower() not in SYSTEM:
                faults.append("%s needs %s, which Windows does not have" % (name, dll))
    for f in faults:
        print(f)
    if not faults:
        print("shipped: %s" % ", ".join(sorted(present)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
