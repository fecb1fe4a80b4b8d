#!/usr/bin/env python3
"""Writes a synthetic platform-profile schema with the mix of the platform API's registry:
about 440 enumerations, 354 extensible records, 2,300 data records on DynamicData, 650 faults
(each with its fault element), 600 methods (method element, request and response records) and
600 list records, about 7,100 registered names in all. Deterministic (fixed seed).

  make_schema.py OUT.yaml [SHARDS] [SCALE]

SCALE divides every count (the quick form of the bench uses 10: about 720 names).
"""

import random
import sys

rng = random.Random(45)

COUNTS = {"ENUMS": 440, "EXTENSIBLE": 354, "DATA": 2480, "FAULTS": 650, "METHODS": 600, "ARRAYS": 600, "PARTS": 300}


def name(prefix, i):
    return f"{prefix}{i:04d}"


def main():
    global ENUMS, EXTENSIBLE, DATA, FAULTS, METHODS, ARRAYS, PARTS
    out, shards = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 32
    scale = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    ENUMS, EXTENSIBLE, DATA, FAULTS, METHODS, ARRAYS, PARTS = (max(10, COUNTS[k] // scale) for k in (
        "ENUMS", "EXTENSIBLE", "DATA", "FAULTS", "METHODS", "ARRAYS", "PARTS"))
    lines = [
        "profile: platform",
        "package: types",
        "namespace: bench::synth",
        f"shards: {shards}",
        "enums:",
    ]
    enums = [name("Enum", i) for i in range(ENUMS)]
    for e in enums:
        vals = [f"value{j}" for j in range(rng.randint(2, 16))]
        if rng.random() < 0.1:
            lines.append(f"  {e}: {{values: [{', '.join(vals)}], from: 8.0.0.1, value_versions: {{{vals[-1]}: 8.0.2.0}}}}")
        else:
            lines.append(f"  {e}: [{', '.join(vals)}]")
    lines.append("records:")
    lines += [
        "  DynamicData: {}",
        "  ManagedObjectReference:",
        "    fields:",
        "      - type string attr",
        "      - value string chardata",
        "      - serverGuid string attr opt field=ServerGUID",
        "  LocalizableMessage:",
        "    base: DynamicData",
        "    fields:",
        "      - key string",
        "      - message string opt",
        "  MethodFault:",
        "    fields:",
        "      - faultCause LocalizedMethodFault? opt",
        "      - faultMessage []LocalizableMessage opt",
        "  LocalizedMethodFault:",
        "    base: DynamicData",
        "    fields:",
        "      - fault any(MethodFault) typed",
        "      - localizedMessage string opt",
        "  OxlaFault: {base: MethodFault}",
    ]
    # Extensible records: chains of bases on DynamicData, each extended by at least one record.
    ext = [name("Base", i) for i in range(EXTENSIBLE)]
    records = []  # (name, base, fields)
    held = []     # records that may be held by value
    for i, x in enumerate(ext):
        base = "DynamicData" if i < 60 else rng.choice(ext[: max(1, i - 1)])
        records.append((x, base))
    fault_bases = ["OxlaFault"]
    data = [name("Data", i) for i in range(DATA)]
    for i, d in enumerate(data):
        records.append((d, ext[i] if i < len(ext) else rng.choice(["DynamicData"] * 3 + ext)))
    faults = [name("Fault", i) for i in range(FAULTS)]
    fault_recs = []
    for i, f in enumerate(faults):
        base = rng.choice(fault_bases)
        fault_recs.append((f, base))
        if i < 60:
            fault_bases.append(f)

    def field_line(k):
        r = rng.random()
        w = f"f{k}"
        if r < 0.30:
            return f"{w} string" + (" opt" if rng.random() < 0.5 else "")
        if r < 0.40:
            return f"{w} int opt"
        if r < 0.45:
            return f"{w} long"
        if r < 0.52:
            return f"{w} bool? jsonopt"
        if r < 0.58:
            return f"{w} []string opt"
        if r < 0.66:
            return f"{w} reference" + (" opt" if rng.random() < 0.5 else "")
        if r < 0.72:
            return f"{w} enum({rng.choice(enums)})"
        if r < 0.78 and held:
            return f"{w} {rng.choice(held)}? opt"
        if r < 0.84 and held:
            return f"{w} []{rng.choice(held)} opt"
        if r < 0.88:
            return f"{w} any({rng.choice(ext)}) typed" + (" opt" if rng.random() < 0.5 else "")
        if r < 0.90:
            return f"{w} anyType typed"
        if r < 0.92:
            return f"{w} dateTime? opt from=8.0.1.0"
        if r < 0.95 and held:
            return f"{w} {rng.choice(held)}"
        return f"{w} double"

    # A few hundred small records others hold by value (as the API's specs and infos are).
    for i in range(PARTS):
        held.append(name("Part", i))
        lines += [f"  Part{i:04d}:", "    base: DynamicData", "    fields:", f"      - key string",
                  f"      - count int opt"]
    for rname, base in records + fault_recs:
        lines += [f"  {rname}:", f"    base: {base}"]
        if rng.random() < 0.05:
            lines.append("    from: 8.0.3.0")
        n = rng.randint(0, 4) if rname.startswith("Fault") else rng.randint(1, 12)
        if n:
            lines.append("    fields:")
            lines += [f"      - {field_line(k)}" for k in range(n)]
    lines.append("methods:")
    for i in range(METHODS):
        m = name("Method", i) + ("_Task" if i % 3 == 0 else "")
        lines.append(f"  {m}:")
        params = [field_line(k) for k in range(rng.randint(0, 5))]
        if params:
            lines.append("    params:")
            lines += [f"      - {p}" for p in params]
        if rng.random() < 0.7:
            lines.append(f"    returns: '{rng.choice(['reference', 'string', '[]reference', rng.choice(data)])}'")
    lines.append("arrays:")
    pool = ["ManagedObjectReference"] + data[: max(0, ARRAYS - 60)] + ext[:40] + enums[:19]
    lines += [f"  - {a}" for a in pool[:ARRAYS]]
    lines.append("unreleased:")
    lines += [f"  - {{name: {name('Data', i)}, from: 9.1.0.0}}" for i in range(10)]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
