#!/usr/bin/env python3
"""The conversion tables that the generator derives from the v1alpha2 and v1alpha6 schemas agree with
the reviewed tables in testdata/conversion_tables.txt: the record pairs, who writes each public
conversion, the fields converted by a nested conversion, the one-sided fields, the fields taken over
whole, the records converted by copies alone, and the number of functions."""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


def norm(name):
    """A field name compared without case and underscores (Go's IPStacks is C++'s ip_stacks)."""
    return name.replace("_", "").lower()


def nested(text):
    """The record of a table cell ("sysprep Sysprep", "cloud-init CloudConfig") without its package."""
    return text.split()[-1].split(".")[-1]


def parse_fields(cell):
    """Fields of a cell "A, B (form, Record); C (form, Record)" as (field, form, record)."""
    out = []
    for part in cell.split("; "):
        m = re.fullmatch(r"(.+) \((optional|directly|list|lists), (.+)\)", part)
        assert m, part
        form = "list" if m[2] == "lists" else m[2]
        for field in m[1].split(", "):
            out.append((norm(field), form, nested(m[3])))
    return out


def reviewed():
    groups = {}
    rows = set()
    group = None
    with open(os.path.join(HERE, "testdata/conversion_tables.txt")) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("== "):
                group = groups.setdefault(line[3:], set())
                continue
            cells = line.split(" | ")
            kind = cells[0]
            if kind == "plain":
                for name in cells[1].split(", "):
                    group.add(name)
                    rows.add(("plain-copy", name))
                continue
            for name in cells[1].split(", "):
                group.add(name)
                if kind == "H":
                    for direction, who in zip(("to_hub", "from_hub"), cells[2:4]):
                        if who == "hand-written":
                            rows.add(("handwritten", direction, name))
                elif kind in ("A", "C"):
                    tag = "converted" if kind == "A" else "taken-over"
                    for field, form, rec in parse_fields(cells[2]):
                        rows.add((tag, name, field, form, rec))
                elif kind == "B":
                    for tag, cell in zip(("hub-only", "spoke-only"), cells[2:] + ["none"]):
                        if cell != "none":
                            rows.update((tag, name, norm(field)) for field in cell.split(", "))
    return groups, rows


def derived():
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools/apigen/apigen.py"), "--root", ROOT, "--dir",
                        "gantrix/api/v1alpha2", "--conversions"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    pairs, rows, functions = [], set(), None
    for line in r.stdout.splitlines():
        w = line.split()
        if w[0] == "pair":
            pairs.append(w[1])
        elif w[0] == "functions":
            functions = line
        elif w[0] in ("converted", "taken-over"):
            rows.add((w[0], w[1], norm(w[2]), w[3], nested(w[4])))
        elif w[0] in ("hub-only", "spoke-only"):
            rows.add((w[0], w[1], norm(w[2])))
        elif w[0] == "handwritten":
            rows.add(tuple(w))
        else:
            rows.add(tuple(w))
    return pairs, rows, functions


class ConversionTables(unittest.TestCase):
    def test_derived_tables_are_the_reviewed_ones(self):
        groups, want = reviewed()
        pairs, got, functions = derived()
        self.assertEqual(len(pairs), 105)
        self.assertEqual(sorted(len(g) for g in groups.values()), [48, 57])
        self.assertEqual(groups["machine"] & groups["other kinds"], set())
        self.assertEqual(groups["machine"] | groups["other kinds"], set(pairs))
        for tag in ("handwritten", "converted", "taken-over", "hub-only", "spoke-only", "plain-copy"):
            with self.subTest(tag):
                self.assertEqual(sorted(r for r in got if r[0] == tag), sorted(r for r in want if r[0] == tag))
        self.assertEqual(len([r for r in got if r[0] == "handwritten"]), 21)
        self.assertEqual(functions, "functions 420: automatic 210, generated public 189, hand-written 21")


if __name__ == "__main__":
    unittest.main()
