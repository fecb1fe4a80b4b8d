#!/usr/bin/env python3
"""Writes the simple case-folding table (statuses C and S of Unicode's CaseFolding.txt) as a
sorted C++ array of {code point, folded code point}."""
import sys


def main(src, dst):
    pairs = []
    with open(src, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [p.strip() for p in line.split(";")[:3]]
            if status in ("C", "S"):
                pairs.append((int(code, 16), int(mapping, 16)))
    pairs.sort()
    if not pairs:
        sys.exit(f"{src}: no folding entries")
    with open(dst, "w", encoding="utf-8") as out:
        out.write("// Generated from CaseFolding.txt; do not edit.\n#pragma once\n#include <cstdint>\n\n")
        out.write("namespace platform::gojson::casefold {\n\n")
        out.write("struct Entry {\n  std::uint32_t code, folded;\n};\n\n")
        out.write(f"inline constexpr Entry kSimpleFolds[{len(pairs)}] = {{\n")
        for c, m in pairs:
            out.write(f"    {{0x{c:X}, 0x{m:X}}},\n")
        out.write("};\n\n}  // namespace platform::gojson::casefold\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
