#!/usr/bin/env python3
"""The plug-in's start-up code, gathered in one place of the executable.

Every start of the plug-in runs the same few hundred functions (static initialisers, the C++
runtime's stream set-up, the command tree, the configuration), but the linker scatters them over
megabytes of program text, and the kernel maps text in 64 KiB blocks on first touch: each block
touched is a page fault. The build places the input sections named in startup.order together,
right after the static initialisers (the two between the symbols __startpath_begin and
__startpath_end), so those functions share a few blocks. Likewise the zero-initialised data those paths read or
write (the static objects the initialisers set, the C++ runtime's streams and locale) is placed
first in .bss, between __startdata_begin and __startdata_end: a page of .bss costs a fault the
first time it is touched, and the objects touched at start are spread over all of it otherwise.

    startup_order.py write BINARY MAP [OUT]   profile the start-up paths of BINARY under callgrind
                                              and write the list (MAP: the linker's map of BINARY);
                                              with --keep, OUT's entries stay first and the new
                                              ones are added (sections are named differently in
                                              a unity build: the list serves both when written
                                              from one of each)
    startup_order.py check BINARY             fail when start-up code lies outside the gathered
                                              section in more blocks than --max-blocks (default 4),
                                              start-up read-only data in more than
                                              --max-rodata-blocks (default 6), or zero-initialised
                                              start-up data in more pages than --max-pages
                                              (default 2)

Entries of the list: a function's section (".text.<symbol>", for code compiled with
-ffunction-sections; the build takes the sections of the function's clones, ".text.<symbol>.*",
with it) or "ARCHIVE:MEMBER" for an object whose code has one section (C++ archives built without
function sections), whose whole .text is then gathered. Data entries: a zero-initialised object's
section (".bss.<symbol>") or "ARCHIVE:MEMBER(.bss)" for an object's one .bss section.
"""

import argparse
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The commands profiled, most important first: what every start of the plug-in runs.
PATHS = [["version"], ["--help"], ["__complete", ""], ["help", "get"]]
BLOCK = 1 << 16  # the kernel's fault-around window: one fault maps one aligned 64 KiB block
PAGE = 1 << 12  # zero-initialised data is faulted in a page at a time
# The data gathered: zero-initialised data (faulted in a page at a time) and read-only data (a
# 64 KiB block at a time, as program text).
DATA_SECTIONS = (".bss", ".rodata")
# Where valgrind maps a position-independent executable on x86-64.
VALGRIND_PIE_BASE = 0x108000


def executed(binary, args, home):
    """Mangled names of the functions of BINARY that `BINARY args` runs."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, HOME=home)
        env.pop("OZV_CLI_LOG_LEVEL", None)
        subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out,
                        binary, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        if not os.path.exists(out):
            sys.exit("startup_order.py: valgrind did not profile " + " ".join([binary, *args]))
        objects, functions, names = {}, {}, set()
        current = None
        real = os.path.realpath(binary)
        for line in open(out, encoding="utf-8", errors="replace"):
            m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                kind, ident, name = m.groups()
                if name:
                    objects[ident] = name
                if kind == "ob":
                    current = objects.get(ident)
                continue
            m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                kind, ident, name = m.groups()
                if name:
                    functions[ident] = name
                if kind == "fn" and current and os.path.realpath(current) == real:
                    # valgrind names the program's entry point by where it sits.
                    names.add("_start" if functions[ident] == "(below main)" else functions[ident])
        return names


def touched(binary, args, home, ranges):
    """Offsets within `ranges` ([low, high) pairs) of BINARY's image that `BINARY args` reads or
    writes."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "lackey.out")
        env = dict(os.environ, HOME=home)
        env.pop("OZV_CLI_LOG_LEVEL", None)
        subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", "--log-file=" + out, binary, *args],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if not os.path.exists(out):
            sys.exit("startup_order.py: valgrind did not trace " + " ".join([binary, *args]))
        found = set()
        with open(out, encoding="ascii", errors="replace") as f:
            for line in f:
                if line[:2] not in (" L", " S", " M"):
                    continue
                address, _, size = line[3:].partition(",")
                offset = int(address, 16) - VALGRIND_PIE_BASE
                if any(offset + int(size) > low and offset < high for low, high in ranges):
                    found.add(offset)
        return found


def image_section(binary, name):
    """[begin, end) of the named section of BINARY."""
    out = subprocess.run(["readelf", "-SW", binary], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m and m.group(1) == name:
            return int(m.group(2), 16), int(m.group(2), 16) + int(m.group(3), 16)
    sys.exit(f"startup_order.py: {binary} has no {name} section")


def profile(binary, data=0):
    """Executed function names per profiled path, in PATHS order; with data, also the offsets of
    .bss and .rodata that each of the first `data` paths touches."""
    with tempfile.TemporaryDirectory() as home:
        # The first run writes the configuration; profile the runs that read it, as starts do.
        subprocess.run([binary, "version"], env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        code = [executed(binary, p, home) for p in PATHS]
        if not data:
            return code
        ranges = [image_section(binary, name) for name in DATA_SECTIONS]
        used = [touched(binary, p, home, ranges) for p in PATHS[:data]]
        if not any(used):
            sys.exit(f"startup_order.py: no access to data seen; is {binary} mapped at {VALGRIND_PIE_BASE:#x}?")
        return code, used


def preflight(binary):
    """Stops with a message when a tool or the executable is missing."""
    for tool, package in (("valgrind", "valgrind"), ("nm", "binutils")):
        if not shutil.which(tool):
            sys.exit(f"startup_order.py: {tool} is needed to profile the start-up paths (package {package})")
    if not os.path.isfile(binary) or not os.access(binary, os.X_OK):
        sys.exit(f"startup_order.py: {binary} is not an executable")


def symbols(binary):
    """Function symbols of BINARY, and the bounds of the gathered data: name -> [(address, size)]."""
    out = subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True,
                         check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:  # no size: a symbol the link script defines
            parts.insert(1, "0")
        if len(parts) == 4 and (parts[2] in "tTwW" or parts[3].startswith(("__startdata_", "__startrodata_"))):
            table.setdefault(parts[3], []).append((int(parts[0], 16), int(parts[1], 16)))
    return table


def gathered_range(table):
    """Where the build placed the listed sections: [begin, end) of program text."""
    begin, end = table.get("__startpath_begin"), table.get("__startpath_end")
    if not begin or not end:
        return 0, 0
    return begin[0][0], end[0][0]


def input_sections(map_file, kind=".text"):
    """Input sections of one kind (".text", ".bss") from a GNU ld map: sorted [(address, size, name,
    file)]."""
    found = []
    lines = open(map_file, encoding="utf-8", errors="replace").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^ (" + re.escape(kind) + r"(?:\.\S*)?)\s*$", lines[i])
        if m and i + 1 < len(lines):
            m2 = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", lines[i + 1])
            if m2:
                found.append((int(m2.group(1), 16), int(m2.group(2), 16), m.group(1), m2.group(3)))
                i += 2
                continue
        m = re.match(r"^ (" + re.escape(kind) + r"(?:\.\S*)?)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$", lines[i])
        if m:
            found.append((int(m.group(2), 16), int(m.group(3), 16), m.group(1), m.group(4)))
        i += 1
    return sorted(s for s in found if s[1] > 0)


def entry(section, source):
    """The list entry gathering one input section."""
    if section != ".text":
        # The compiler's clones of a function (".isra.0", ".constprop.1", ".part.0") are named
        # differently from build to build (batched sources, other options); the build gathers a
        # function's clones with it.
        return re.sub(r"(\.(isra|constprop|part|cold|lto_priv)\.\d+)+$", "", section)
    m = re.match(r"(.*)\((.*)\)$", source)
    if m:
        return os.path.basename(m.group(1)) + ":" + m.group(2)
    # A loose object file: its directory and name say which one.
    return "/".join(source.split("/")[-2:])


def data_entry(section, source):
    """The list entry gathering one input section of data: the section by its name when the name
    is its object's own (".bss.<symbol>", ".rodata.<symbol>"), else the section of that object
    (".bss", and the strings and constants every object has: ".rodata.str1.1", ".rodata.cst16")."""
    # The strings and constants of static initialisers: every one runs at each start, and their
    # names follow how the build batches sources, so one pattern gathers them all.
    m = re.match(r"(\.rodata\.(?:_GLOBAL__sub_I_|_Z41__static_initialization_and_destruction_0))", section)
    if m:
        return m.group(1) + "*"
    if section in DATA_SECTIONS or re.match(r"\.rodata\.(str|cst)\d", section):
        m = re.match(r"(.*)\((.*)\)$", source)
        if m:
            return os.path.basename(m.group(1)) + ":" + m.group(2) + "(" + section + ")"
        return "/".join(source.split("/")[-2:]) + "(" + section + ")"
    return section


def data_entries(sections, used):
    """Entries for the sections of `sections` holding an offset of `used` (one set per path)."""
    starts = [s[0] for s in sections]
    entries, seen = [], set()
    for offsets in used:
        group = set()
        for offset in offsets:
            i = bisect.bisect_right(starts, offset) - 1
            if i < 0 or offset >= sections[i][0] + sections[i][1]:
                continue
            e = data_entry(sections[i][2], sections[i][3])
            if e not in seen:
                seen.add(e)
                group.add(e)
        entries.extend(sorted(group))
    return entries


def write(args):
    preflight(args.binary)
    if not os.path.isfile(args.map):
        sys.exit(f"startup_order.py: no link map {args.map} (the build writes it beside the executable)")
    table = symbols(args.binary)
    sections = input_sections(args.map)
    starts = [s[0] for s in sections]
    entries, seen = [], set()
    code, used = profile(args.binary, data=len(PATHS))
    for names in code:
        group = []
        for name in names:
            for address, _ in table.get(name, []):
                i = bisect.bisect_right(starts, address) - 1
                if i < 0 or address >= sections[i][0] + sections[i][1]:
                    continue
                e = entry(sections[i][2], sections[i][3])
                # Static initialisers and cold parts have places of their own in the link.
                if e.startswith((".text.startup", ".text.unlikely")) or e in seen:
                    continue
                seen.add(e)
                group.append(e)
        entries.extend(sorted(group))
    data = data_entries(sorted(input_sections(args.map, ".bss") + input_sections(args.map, ".rodata")), used)
    if args.keep and args.out and os.path.exists(args.out):
        kept = [l for l in open(args.out, encoding="utf-8").read().splitlines() if l and not l.startswith("#")]
        is_data = re.compile(r"(^\.(bss|rodata))|\(\.(bss|rodata)[.a-z0-9]*\)$").search
        old = set(kept)
        entries = ([e for e in kept if not is_data(e)] + [e for e in entries if e not in old] +
                   [e for e in kept if is_data(e)] + [e for e in data if e not in old])
    else:
        entries.extend(data)
    text = ("# Input sections of the code every start of the plug-in runs, gathered first in its program\n"
            "# text, then those of the data it touches, gathered first in .bss and .rodata. Made by\n"
            "# startup_order.py write; startup_order.py check tells when it is stale.\n"
            + "".join(e + "\n" for e in entries))
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


def check(args):
    preflight(args.binary)
    table = symbols(args.binary)
    start, end = gathered_range(table)
    if start == end:
        sys.exit(f"startup_order.py: {args.binary} has no gathered start-up code (__startpath_begin)")
    inside, outside, strays = set(), set(), {}
    code, used = profile(args.binary, data=1)
    for names in code:
        for name in names:
            copies = table.get(name, [])
            # Local functions of one name (a clone of a library function in each source) are
            # told apart by no profile: when one copy is gathered, the run took that one.
            gathered = [c for c in copies if start <= c[0] < end]
            for address, size in gathered or copies:
                blocks = range(address // BLOCK, (address + max(size, 1) - 1) // BLOCK + 1)
                if gathered:
                    inside.update(blocks)
                else:
                    outside.update(blocks)
                    strays[name] = size
    print(f"start-up code: {len(inside)} blocks of 64 KiB where it is gathered, {len(outside)} outside")
    if len(outside) > args.max_blocks:
        for name, size in sorted(strays.items(), key=lambda x: -x[1])[:40]:
            print(f"  outside: {size:6d} {name}")
        print(f"more than {args.max_blocks} blocks outside: the list is stale; remake it with\n"
              f"  {sys.argv[0]} write BINARY BINARY.map cmd/cli/ozv-plugin/kr/startup.order")
        sys.exit(1)
    data_start, data_end = (table.get(n, [(0, 0)])[0][0] for n in ("__startdata_begin", "__startdata_end"))
    bss_low, bss_high = image_section(args.binary, ".bss")
    zeroed = [o for o in used[0] if bss_low <= o < bss_high]
    pages_in = {o // PAGE for o in zeroed if data_start <= o < data_end}
    pages_out = {o // PAGE for o in zeroed if not data_start <= o < data_end}
    print(f"start-up data ({' '.join(PATHS[0])}): {len(pages_in)} pages of .bss where it is gathered, "
          f"{len(pages_out)} outside")
    ro_start, ro_end = (table.get(n, [(0, 0)])[0][0] for n in ("__startrodata_begin", "__startrodata_end"))
    ro_low, ro_high = image_section(args.binary, ".rodata")
    read_only = [o for o in used[0] if ro_low <= o < ro_high]
    blocks_in = {o // BLOCK for o in read_only if ro_start <= o < ro_end}
    blocks_out = {o // BLOCK for o in read_only if not ro_start <= o < ro_end} - blocks_in
    print(f"start-up read-only data ({' '.join(PATHS[0])}): {len(blocks_in)} blocks of 64 KiB where it is "
          f"gathered, {len(blocks_out)} outside")
    stale = []
    if len(pages_out) > args.max_pages:
        stale.append(f"more than {args.max_pages} pages of .bss outside")
    if len(blocks_out) > args.max_rodata_blocks:
        stale.append(f"more than {args.max_rodata_blocks} blocks of .rodata outside")
    if stale:
        print("; ".join(stale) + ": the list is stale; remake it as above")
        sys.exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("binary")
    w.add_argument("map")
    w.add_argument("out", nargs="?")
    w.add_argument("--keep", action="store_true")
    c = sub.add_parser("check")
    c.add_argument("binary")
    c.add_argument("--max-blocks", type=int, default=4)
    c.add_argument("--max-pages", type=int, default=2)
    # Strings the linker merges with those of other objects stay where it puts them.
    c.add_argument("--max-rodata-blocks", type=int, default=6)
    args = parser.parse_args()
    {"write": write, "check": check}[args.command](args)


if __name__ == "__main__":
    main()
