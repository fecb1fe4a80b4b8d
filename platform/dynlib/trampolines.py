#!/usr/bin/env python3
"""Writes the functions of shared libraries that are bound on their first call.

    trampolines.py --out FILE.cpp [--nm NM] [--objdump OBJDUMP]
                   [--lib PATH]... [--needed-of PATH --skip SONAME...]
                   [--undefined-in ARCHIVE]... [--symbols FILE]... [--exclude NAME]...
                   [--fallback NAME=VALUE]...

Every function wanted (named in a --symbols file, or left undefined by an --undefined-in
archive) that one of the libraries exports gets a definition of its own in FILE: a jump
through a slot of its own, which is empty until the first call. That call goes to
ozv_dynlib_bind (dynlib.cpp), which opens the library by its soname, looks the function up,
fills the slot and goes on to the function with the caller's arguments untouched. So a library
is opened only when one of its functions is first called, and a process that calls none never
maps it.

The libraries are the --lib files and the shared libraries that the --needed-of file needs
(less the --skip ones and the C library). A name in a --symbols file that no library exports
is an error; a name an archive leaves undefined and no library exports is someone else's (the C
library's, a static archive's). An --exclude name is left to a definition of the caller's own. Only functions are bound: an exported object keeps whatever
definition the link finds for it.

A --fallback function whose library cannot be opened (or lacks it) returns VALUE, an integer,
instead of stopping the process: for a library the caller can do without, when the function's
result tells it that the library's work failed.

Nothing written holds an address that the loader must relocate: slots start as zeros, names
are reached relative to the code. Each function, slot and name has a section of its own, so a
link that drops unused sections keeps only the functions called.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def soname(objdump, path):
    m = re.search(r"^\s*SONAME\s+(\S+)", run(objdump, "-p", path), re.M)
    return m.group(1) if m else os.path.basename(path)


def needed(objdump, path):
    return re.findall(r"^\s*NEEDED\s+(\S+)", run(objdump, "-p", path), re.M)


def find_library(name, near):
    for d in (os.path.dirname(os.path.realpath(near)), os.path.dirname(near)):
        p = os.path.join(d, name)
        if os.path.exists(p):
            return p
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    for line in run(ldconfig, "-p").splitlines():
        parts = line.split(" => ")
        if len(parts) == 2 and parts[0].split()[0] == name and "x86-64" in parts[0]:
            return parts[1].strip()
    sys.exit(f"trampolines.py: cannot find {name}, needed by {near}")


def functions(nm, path):
    """The functions a shared library exports."""
    out = set()
    for line in run(nm, "-D", "--defined-only", path).splitlines():
        f = line.split()
        if len(f) == 3 and f[1] in ("T", "W", "i"):
            out.add(f[2].split("@")[0])
    return out


def undefined(nm, archive):
    defined, wanted = set(), set()
    for line in run(nm, "--no-sort", archive).splitlines():
        f = line.split()
        if len(f) == 2 and f[0] == "U":
            wanted.add(f[1])
        elif len(f) == 3:
            defined.add(f[2])
    return wanted - defined


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("--lib", action="append", default=[])
    ap.add_argument("--needed-of")
    ap.add_argument("--skip", action="append", default=[])
    ap.add_argument("--undefined-in", action="append", default=[])
    ap.add_argument("--symbols", action="append", default=[])
    ap.add_argument("--exclude", action="append", default=[])
    ap.add_argument("--fallback", action="append", default=[])
    a = ap.parse_args()

    libs = [(soname(a.objdump, p), p) for p in a.lib]
    if a.needed_of:
        for name in needed(a.objdump, a.needed_of):
            if name in a.skip or name.startswith("libc.so"):
                continue
            libs.append((name, find_library(name, a.needed_of)))

    required = set()
    for path in a.symbols:
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    required.add(line)
    fallback = {}
    for f in a.fallback:
        name, _, value = f.partition("=")
        fallback[name] = int(value, 0)
        if not -(2**31) <= fallback[name] < 2**31:
            sys.exit(f"trampolines.py: fallback {f} is out of range")
    wanted = set(required) | fallback.keys()
    for archive in a.undefined_in:
        wanted |= undefined(a.nm, archive)
    wanted -= set(a.exclude)

    provider = {}
    for name, path in libs:
        for fn in sorted(functions(a.nm, path) & wanted):
            provider.setdefault(fn, name)
    missing = sorted((required | fallback.keys()) - provider.keys())
    if missing:
        sys.exit("trampolines.py: no library exports " + ", ".join(missing))

    out = ["// Written by platform/dynlib/trampolines.py; do not edit.", "", "asm(R\"(", ".text"]
    for i, fn in enumerate(sorted(provider)):
        out += [
            f".section .text.ozvdl.{fn},\"ax\",@progbits",
            f".globl {fn}",
            f".hidden {fn}",
            f".type {fn},@function",
            f"{fn}:",
            f"  movq .Lozvdl_slot{i}(%rip), %r11",
            "  testq %r11, %r11",
            f"  jz .Lozvdl_bind{i}",
            "  jmpq *%r11",
            f".Lozvdl_bind{i}:",
            f"  leaq .Lozvdl_slot{i}(%rip), %r11",
            f"  leaq .Lozvdl_name{i}(%rip), %r10",
            "  jmp ozv_dynlib_bind_stub",
        ]
        if fn in fallback:
            out += [f".Lozvdl_fallback{i}:", f"  movq ${fallback[fn]}, %rax", "  ret"]
        out += [
            f".size {fn}, .-{fn}",
            f".section .bss.ozvdl.{fn},\"aw\",@nobits",
            ".balign 8",
            f".Lozvdl_slot{i}:",
            "  .zero 8",
            f".section .rodata.ozvdl.{fn},\"a\",@progbits",
            f".Lozvdl_name{i}:",
            f"  .asciz \"{fn}\"",
            f"  .asciz \"{provider[fn]}\"",
        ]
        # Then whether a fallback follows and, if so, its place relative to the offset's own.
        if fn in fallback:
            out += ["  .byte 1", f"  .long .Lozvdl_fallback{i} - ."]
        else:
            out += ["  .byte 0"]
    out += [".text", ")\");", ""]
    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out))
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
