#!/usr/bin/env python3
"""Schemas the platform profile refuses, with a message naming the place, never a traceback; and
what it accepts that is large or deep."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import platform_profile as pp  # noqa: E402

HEAD = "profile: platform\nnamespace: test::ns\nshards: 2\n"


def generate(schema):
    """In process: (1 and the message) for a refused schema, (0, "") otherwise."""
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "pkg"))
        with open(os.path.join(tmp, "pkg/types.yaml"), "w") as f:
            f.write(schema)
        try:
            pp.generate(tmp, "pkg", 2)
        except pp.SchemaError as e:
            return 1, str(e)
        return 0, ""


def generate_with(schema, files):
    """As generate, with more files beside the schema: name to text, or None for a FIFO."""
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "pkg"))
        with open(os.path.join(tmp, "pkg/types.yaml"), "w") as f:
            f.write(schema)
        for name, body in files.items():
            path = os.path.join(tmp, "pkg", name)
            if body is None:
                os.mkfifo(path)
            else:
                with open(path, "w") as f:
                    f.write(body)
        try:
            _, model = pp.generate(tmp, "pkg", 2)
        except pp.SchemaError as e:
            return 1, str(e), None
        return 0, "", model


def run(schema, *extra):
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "pkg"))
        if schema is not None:
            with open(os.path.join(tmp, "pkg/types.yaml"), "w") as f:
                f.write(schema)
        args = [sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir", "pkg",
                "--profile", "platform", "--shards", "2"]
        r = subprocess.run(args + (list(extra) or ["--out", os.path.join(tmp, "out")]),
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout, r.stderr


class Refused(unittest.TestCase):
    CASES = [
        ("records: [a, b]\n", "records: expected a mapping"),
        ("records:\n  A:\n    fields: abc\n", "record A: expected a list"),
        ("records:\n  class: {}\n", "name 'class' is reserved"),
        ("records:\n  K: {}\n", "name 'K' is reserved"),
        ("records:\n  kShard3: {}\n", "name 'kShard3' is reserved"),
        ("records:\n  A__B: {}\n", "is reserved"),
        ("records:\n  A:\n    fields:\n      - {member: rtype_, type: string}\n", "member 'rtype_' is reserved"),
        ("records:\n  A:\n    fields:\n      - {member: int, type: string}\n", "member 'int' is reserved"),
        ("records:\n  A:\n    fields:\n      - 'x string json=a\"b'\n", "bad JSON key"),
        ("records:\n  A:\n    doc: \"one\\ntwo\"\n", "doc must be one line"),
        ("records:\n  A:\n    fields:\n      - {member: X, type: string, tag: \"a\\nb\"}\n", "tag must be one line"),
        ("enums:\n  E: [\"a\\nb\"]\n", "a value must be one line"),
        ("startup: \"a(); b\"\n", "function 'a(); b' is not an identifier"),
        ("startup: K\n", "function 'K' is reserved"),
        ("enums:\n  E: [\"\"]\n", "the constant E is named twice"),
        ("enums:\n  E: [a-b, a_b]\n", "the constant EA_b is named twice"),
        ("records:\n  A:\n    from: 8.0\n", "version '8.0' is not four dotted numbers"),
        ("records:\n  A:\n    fields:\n      - x string from=8\n", "version '8' is not four dotted numbers"),
        ("records:\n  A:\n    fields:\n      - a A\n", "A holds itself by value"),
        ("records:\n  A: {base: B}\n  B: {base: A}\n", "extends itself"),
        ("records:\n  A:\n    fields:\n      - x Nope\n", "unknown record Nope"),
        ("records:\n  A:\n    fields:\n      - x any(A)\n", "any A needs a record that others extend"),
        ("records:\n  A:\n    fields:\n      - x string\n      - y string field=X\n", "member X twice"),
        ("records:\n  A: {base: Nope}\n", "unknown base Nope"),
        ("records:\n  A:\n    unreleased: maybe\n", "'maybe' is not true or false"),
        ("shards: 3\n", "shards is 3 here but 2 in the build"),
        ("records:\n  A:\n    fields:\n      - x []\n", "unknown type"),
        ("records:\n  ManagedObjectReference: {}\nmethods:\n  M:\n    params:\n      - _this string\n", "member This twice"),
        ("base_names: {BaseX: Nope}\n", "base_names BaseX: unknown record Nope"),
        ("nonsense: 1\n", "unknown key 'nonsense'"),
        (": : :\n", "pkg"),
    ]

    def test_schemas_refused_with_a_message(self):
        for body, want in self.CASES:
            with self.subTest(body=body):
                rc, err = generate((HEAD if not body.startswith("shards") else HEAD.replace("shards: 2\n", "")) + body)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)

    def test_included_files_refused_with_a_message(self):
        one = {"a.yaml": "records:\n  A: {}\n"}
        cases = [
            ("include: [../a.yaml]\n", one, "must name a .yaml file beside the schema"),
            ("include: [/etc/a.yaml]\n", one, "must name a .yaml file beside the schema"),
            ("include: [sub/a.yaml]\n", one, "must name a .yaml file beside the schema"),
            ("include: [..yaml]\n", one, "must name a .yaml file beside the schema"),
            ("include: [types.yaml]\n", one, "must name a .yaml file beside the schema"),
            ("include: [a.txt]\n", one, "must name a .yaml file beside the schema"),
            ("include: [{a: b}]\n", one, "must name a .yaml file beside the schema"),
            ("include: a.yaml\n", one, "include: expected a list"),
            ("include: [a.yaml, a.yaml]\n", one, "include names a file twice"),
            ("include: [missing.yaml]\n", one, "No such file"),
            ("include: [fifo.yaml]\n", {"fifo.yaml": None}, "not a regular file"),
            ("include: [a.yaml]\n", {"a.yaml": "namespace: other\n"}, "'namespace' cannot stand in an included file"),
            ("include: [a.yaml]\n", {"a.yaml": "include: [b.yaml]\n"}, "'include' cannot stand in an included file"),
            ("include: [a.yaml]\n", {"a.yaml": "records: [A]\n"}, "records: expected a mapping"),
            ("include: [a.yaml]\n", {"a.yaml": "arrays: {A: 1}\n"}, "a.yaml: arrays: expected a list"),
            ("include: [a.yaml]\nrecords:\n  A: {}\n", one, "records A is declared twice"),
            ("include: [a.yaml]\n", {"a.yaml": "records: x\n"}, "a.yaml: records: expected a mapping"),
            ("include: [a.yaml]\n", {"a.yaml": "- 1\n"}, "the schema is a mapping"),
            # Forms of the methods and text types that only make sense together.
            ("methods:\n  M: {response: false, returns: string}\n", {}, "returns needs a response record"),
            ("methods:\n  M: {response: false, response_element: mResponse}\n", {},
             "response_element needs a response record"),
            ("methods:\n  M: {request_from: '8'}\n", {}, "version '8' is not four dotted numbers"),
            ("methods:\n  M: {response_element: 'a\" json:\"b'}\n", {}, "is not an XML element name"),
            ("methods:\n  M: {response_element: ''}\n", {}, "is not an XML element name"),
            ("methods:\n  M: {response_element: [a]}\n", {}, "is not an XML element name"),
            ("texts: [T]\ntext_types:\n  T: {}\n", {}, "text type T: declared twice"),
            ("text_types:\n  T: {registered_as: \"a\\nb\"}\n", {}, "registered_as must be one line"),
            ("enums:\n  E: {values: [a], registered_as: [x]}\n", {}, "registered_as must be one line"),
        ]
        for body, files, want in cases:
            with self.subTest(body=body):
                rc, err, _ = generate_with(HEAD + body, files)
                self.assertEqual(rc, 1, err)
                self.assertIn(want, err)

    def test_the_command_reports_a_refusal_without_a_traceback(self):
        rc, _, err = run(HEAD + "records: [a]\n")
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines()[-1].split(": ", 1)[0], "apigen")
        self.assertNotIn("Traceback", err)


class Accepted(unittest.TestCase):
    def test_listing_reads_no_schema(self):
        rc, out, err = run(None, "--list")
        self.assertEqual(rc, 0, err)
        self.assertIn("out:pkg/shard_1.gen.cpp", out)
        self.assertIn("out:pkg/registry.gen.cpp", out)

    def test_included_sections_join_the_schema_in_order(self):
        rc, err, m = generate_with(HEAD + "include: [a.yaml, b.yaml]\nrecords:\n  A: {}\n  ManagedObjectReference: {}\narrays: [A]\n", {
            "a.yaml": "records:\n  B: {base: A}\narrays: [B]\nenums:\n  E: [x]\n",
            "b.yaml": "records:\n  C: {base: B}\narrays: [C]\nmethods:\n  M: {}\n  N: {response: false}\nunreleased: ~\n",
        })
        self.assertEqual(rc, 0, err)
        self.assertEqual([n for n in m.records if not n.startswith(("ArrayOf", "M"))][:3], ["A", "B", "C"])
        self.assertEqual(m.arrays, ["A", "B", "C"])
        self.assertIn("E", m.enums)
        self.assertIn("MRequestType", m.records)
        self.assertIn("MResponse", m.records)
        self.assertIn("NRequestType", m.records)
        self.assertNotIn("NResponse", m.records)

    def test_deep_chain_of_bases(self):
        body = "records:\n  R0: {}\n" + "".join(f"  R{i}: {{base: R{i - 1}}}\n" for i in range(1, 3000))
        rc, err = generate(HEAD + body)
        self.assertEqual(rc, 0, err)

    def test_quotes_and_backslashes_in_values_and_tags(self):
        body = ('enums:\n  E: [\'a"b\', \'c\\d\']\nrecords:\n  A:\n    fields:\n'
                '      - {member: X, type: string, tag: \'xml:"x" note:"a\\\\b"\'}\n')
        rc, err = generate(HEAD + body)
        self.assertEqual(rc, 0, err)


# Values that hold each other every way a header must order: X holds Y by value, Y holds Z
# optionally, Z holds X by value; W extends X and holds Zs and a slot of Base<X>; an enumeration
# and a named list by value.
CYCLES = HEAD + """enums:
  E: [a, b]
lists:
  Bytes: {of: byte}
records:
  X:
    fields:
      - y Y
      - e enum(E)
  Y:
    fields:
      - z Z? opt
      - b Bytes
  Z:
    fields:
      - x X
  W:
    base: X
    fields:
      - 'zs []Z opt'
      - poly any(X) typed
"""


class TypeHeaders(unittest.TestCase):
    def generate(self, tmp, schema):
        os.makedirs(os.path.join(tmp, "pkg"), exist_ok=True)
        with open(os.path.join(tmp, "pkg/types.yaml"), "w") as f:
            f.write(schema)
        args = [sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir", "pkg", "--profile", "platform",
                "--shards", "2", "--type-headers", "--out", os.path.join(tmp, "out")]
        listed = subprocess.run(args + ["--list"], capture_output=True, text=True, timeout=60)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        made = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        return sorted(l[4:] for l in listed.stdout.splitlines() if l.startswith("out:"))

    def written(self, tmp):
        out = []
        for folder, _, files in os.walk(os.path.join(tmp, "out")):
            out += [os.path.relpath(os.path.join(folder, f), os.path.join(tmp, "out")) for f in files]
        return sorted(out)

    def test_the_listing_names_every_output_and_gone_types_lose_their_headers(self):
        with tempfile.TemporaryDirectory() as tmp:
            listed = self.generate(tmp, CYCLES)
            self.assertEqual(self.written(tmp), listed)
            self.assertIn("pkg/records/W.gen.h", listed)
            with open(os.path.join(tmp, "out/pkg/type-headers.txt")) as f:
                self.assertIn("W\n", f.read())
            # A directory where a header would be is left alone, the headers of W go.
            os.makedirs(os.path.join(tmp, "out/pkg/defs/Dir.gen.h"))
            listed = self.generate(tmp, HEAD + "records:\n  X: {}\n")
            self.assertNotIn("pkg/records/W.gen.h", listed)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out/pkg/records/W.gen.h")))
            self.assertTrue(os.path.isdir(os.path.join(tmp, "out/pkg/defs/Dir.gen.h")))

    def test_each_header_alone_makes_its_type_complete(self):
        # Every value is made, copied, compared and destroyed with nothing but its own header.
        with tempfile.TemporaryDirectory() as tmp:
            self.generate(tmp, CYCLES)
            for name in ("X", "Y", "Z", "W", "E", "Bytes"):
                src = os.path.join(tmp, f"use_{name}.cpp")
                with open(src, "w") as f:
                    f.write(f'#include "pkg/records/{name}.gen.h"\n'
                            f"bool Use() {{ test::ns::{name} a; test::ns::{name} b = a; return a == b; }}\n")
                r = subprocess.run(["g++", "-std=c++23", "-fsyntax-only", "-I", os.path.join(HERE, "../.."), "-I",
                                    os.path.join(tmp, "out"), src], capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, f"{name}: {r.stderr}")


if __name__ == "__main__":
    unittest.main()
