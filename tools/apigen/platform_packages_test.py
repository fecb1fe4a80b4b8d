#!/usr/bin/env python3
"""The stub, kinds and records generators: schemas they refuse, with a message naming the place and never a
traceback, and what they make of a small types schema."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

TYPES = """profile: platform
namespace: test::types
shards: 2
records:
  ManagedObjectReference:
    fields: [type string attr, value string chardata]
  DynamicData: {}
  Info:
    base: DynamicData
    fields: [name string]
  MoreInfo:
    base: Info
  Fault: {not_registered: true, fields: [code string]}
  Placed:
    stub: true
    fields: [_this reference field=This jsonname]
  PlacedResponse: {not_registered: true, fields: [returnval Info jsonname]}
  PlacedBody:
    not_registered: true
    fields:
      - {member: Req, type: Placed?, tag: 'xml:"urn:test Placed,omitempty"'}
      - {member: Res, type: PlacedResponse?, tag: 'xml:"PlacedResponse,omitempty"'}
      - {member: Fault_, type: Fault?, tag: 'xml:"Fault,omitempty"'}
methods:
  Touch: {stub: true, params: [how string]}
  Read: {stub: true, returns: Info}
  Lower: {stub: true, registered_as: lower, response_element: lowerResponse}
  Unmarked: {}
body_fault: Fault
"""

METHODS = "profile: platform-methods\ntypes: types\nnamespace: test::methods\nshards: 2\n"
KINDS_HEAD = "profile: platform-kinds\ntypes: types\npackage: mo\nnamespace: test::mo\nshards: 2\nkinds:\n"
KINDS = KINDS_HEAD + """  ManagedEntity:
    fields: [name string, parent reference?, 'info []any(Info)']
  Machine:
    base: ManagedEntity
    operations: [GetManagedEntity]
    fields: [runtime Info?]
  Plain:
    fields: [count int]
"""


def run(script, pkg_file, text, types=TYPES, shards="2", options=()):
    """(exit status, standard error, {output name: text})."""
    with tempfile.TemporaryDirectory() as tmp:
        for d, name, body in (("types", "types.yaml", types), ("pkg", pkg_file, text)):
            os.makedirs(os.path.join(tmp, d), exist_ok=True)
            with open(os.path.join(tmp, d, name), "w") as f:
                f.write(body)
        out = os.path.join(tmp, "out")
        r = subprocess.run([sys.executable, os.path.join(HERE, script), "--root", tmp, "--dir", "pkg", "--out", out,
                            "--shards", shards, *options], capture_output=True, text=True)
        files = {}
        for root, _, names in os.walk(out):
            for n in names:
                with open(os.path.join(root, n)) as f:
                    files[n] = f.read()
        return r.returncode, r.stderr, files


class Methods(unittest.TestCase):
    def test_marked_methods_only(self):
        rc, err, files = run("platform_methods.py", "methods.yaml", METHODS)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(files), ["methods.gen.h", "methods_0.gen.cpp", "methods_1.gen.cpp", "stubs.gen.inc",
                                         "unreleased.gen.cpp", "unreleased.gen.h"])
        inc = [l for l in files["stubs.gen.inc"].splitlines() if l.startswith("STUB(")]
        self.assertEqual(inc, ['STUB(Lower, "lower", "lowerResponse", false)', 'STUB(Placed, "Placed", "PlacedResponse", false)',
                               'STUB(Read, "Read", "ReadResponse", false)', 'STUB(Touch, "Touch", "TouchResponse", false)'])
        self.assertNotIn("Unmarked", files["methods.gen.h"])
        bodies = files["methods_0.gen.cpp"] + files["methods_1.gen.cpp"]
        # A result that names something (a record with a required text) is checked for emptiness.
        self.assertEqual(bodies.count("return Call<"), 2)
        self.assertIn("return CallForResult<::test::types::ReadBody>", bodies)
        self.assertIn("return CallForResult<::test::types::PlacedBody>", bodies)

    def test_results_that_name_something(self):
        types = TYPES.replace("  Read: {stub: true, returns: Info}",
                              "  Read: {stub: true, returns: Info}\n  Find: {stub: true, returns: reference}\n"
                              "  FindMaybe: {stub: true, returns: reference? opt}\n  Count: {stub: true, returns: int}\n"
                              "  Name: {stub: true, returns: string}\n  Extra: {stub: true, returns: MoreInfo}\n"
                              "  Plain: {stub: true, returns: DynamicData}")
        rc, err, files = run("platform_methods.py", "methods.yaml", METHODS, types)
        self.assertEqual(rc, 0, err)
        bodies = files["methods_0.gen.cpp"] + files["methods_1.gen.cpp"]
        for name, checked in (("Find", True), ("Extra", True), ("FindMaybe", False), ("Count", False),
                              ("Name", False), ("Plain", False)):
            with self.subTest(name):
                call = "CallForResult" if checked else "Call"
                self.assertIn(f"return {call}<::test::types::{name}Body>", bodies)

    def test_refused(self):
        cases = [
            ("unknown key", METHODS + "extra: 1\n", TYPES, "2", "unknown key 'extra'"),
            ("shards of the build", METHODS, TYPES, "3", "shards is 2 here but 3 in the build"),
            ("a stub without a body", METHODS, TYPES.replace("  PlacedBody:", "  PlacedBodyX:"), "2",
             "a stub needs the record PlacedBody"),
            ("a stub on a data record", METHODS, TYPES.replace("    base: DynamicData\n    fields: [name string]",
                                                                "    base: DynamicData\n    stub: true\n    fields: [name string]"),
             "2", "Info: a stub needs the record InfoResponse"),
            ("profile", METHODS.replace("platform-methods", "platform"), TYPES, "2", "profile must be platform-methods"),
        ]
        for name, text, types, shards, want in cases:
            with self.subTest(name):
                rc, err, _ = run("platform_methods.py", "methods.yaml", text, types, shards)
                self.assertEqual(rc, 1)
                self.assertIn(want, err)
                self.assertNotIn("Traceback", err)


class Kinds(unittest.TestCase):
    def test_records_and_registry(self):
        rc, err, files = run("platform_kinds.py", "kinds.yaml", KINDS)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(files), ["kinds.gen.h", "kinds_0.gen.cpp", "kinds_1.gen.cpp", "registry.gen.cpp"])
        h = files["kinds.gen.h"]
        # Bases first; Self for a kind without a base; operations through the base's chain.
        self.assertLess(h.index("struct ManagedEntity {"), h.index("struct Machine {"))
        self.assertIn("::test::types::ManagedObjectReference Self;", h)
        self.assertIn("::platform::rtype::List<::platform::rtype::Iface<::test::types::Info>> Info;", h)
        self.assertIn("Reference() const { return ManagedEntity.Reference(); }", h)
        self.assertIn("GetManagedEntity() const", h)
        self.assertIn("kKindCount = 3", h)
        tables = files["kinds_0.gen.cpp"] + files["kinds_1.gen.cpp"]
        self.assertIn('json:\\"parent\\"', tables)
        self.assertIn("kImports, 4}", tables)

    def test_refused(self):
        cases = [
            ("a data type's name", KINDS_HEAD + "  Info: {}\n", "the name is a data type's"),
            ("an unknown base", KINDS_HEAD + "  A: {base: B}\n", "unknown base B"),
            ("a kind as a field", KINDS_HEAD + "  A: {fields: [b B]}\n  B: {}\n", "unknown data type B"),
            ("any of a record nothing extends", KINDS_HEAD + "  A: {fields: [b any(MoreInfo)]}\n",
             "needs a data type that others extend"),
            ("a field line", KINDS_HEAD + "  A: {fields: [b]}\n", "a field is `<server name> <type>`"),
            ("a member named twice", KINDS_HEAD + "  A: {fields: [b string, B string]}\n", "member B twice"),
            ("a reserved member", KINDS_HEAD + "  A: {fields: [reference string]}\n", "is reserved"),
            ("an operation off ManagedEntity", KINDS + "  Other: {operations: [Entity]}\n",
             "kind Other is not built on ManagedEntity"),
            ("an unknown operation", KINDS_HEAD + "  A: {operations: [Fly]}\n", "unknown operation 'Fly'"),
            ("a chain that loops", KINDS_HEAD + "  A: {base: B}\n  B: {base: A}\n", "extends itself"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                rc, err, _ = run("platform_kinds.py", "kinds.yaml", text)
                self.assertEqual(rc, 1, name)
                self.assertIn(want, err)
                self.assertNotIn("Traceback", err)


class TypeHeaders(unittest.TestCase):
    """With a header per named type in the types package, each generated file includes the headers
    of the data types it names (and the package's tables and registry where it needs them), never
    the whole package."""

    def test_only_what_is_named(self):
        cases = [
            ("stubs", "platform_methods.py", "methods.yaml", METHODS, ("methods_0.gen.cpp", "methods_1.gen.cpp"),
             ["types/records/LowerBody.gen.h", "types/records/PlacedBody.gen.h", "types/records/ReadBody.gen.h",
              "types/records/TouchBody.gen.h"]),
            ("kinds", "platform_kinds.py", "kinds.yaml", KINDS, ("kinds.gen.h",),
             ["types/package.gen.h", "types/records/Info.gen.h", "types/records/ManagedObjectReference.gen.h"]),
            ("records", "platform_records.py", "records.yaml", RECORDS, ("records.gen.h", "registry.gen.cpp"),
             ["types/package.gen.h", "types/records/DynamicData.gen.h", "types/records/Info.gen.h",
              "types/records/ManagedObjectReference.gen.h", "types/records/MoreInfo.gen.h", "types/registry.h"]),
        ]
        for name, script, pkg_file, text, outputs, want in cases:
            with self.subTest(name):
                rc, err, files = run(script, pkg_file, text, options=("--type-headers",))
                self.assertEqual(rc, 0, err)
                got = sorted(l.split('"')[1] for o in outputs for l in files[o].splitlines()
                             if l.startswith('#include "types/'))
                self.assertEqual(got, want)
                # Without the option: the whole package.
                rc, err, files = run(script, pkg_file, text)
                self.assertEqual(rc, 0, err)
                self.assertIn('#include "types/types.h"', "".join(files[o] for o in outputs))


RECORDS_HEAD = "profile: platform-records\ntypes: types\npackage: extra\nnamespace: test::extra\nshards: 2\nannotations: xml\nrecords:\n"
RECORDS = RECORDS_HEAD + """  Spec:
    base: DynamicData
  NarrowSpec:
    base: Spec
    fields: [id string opt]
  QueryRequest:
    registered_as: Query
    fields: [_this reference, spec any(Spec) opt typed, 'infos []Info', more MoreInfo?]
  QueryBody:
    not_registered: true
    methods: ["int Count() const;"]
    fields:
      - {member: Req, type: QueryRequest?, tag: 'xml:"urn:extra Query,omitempty"'}
"""


class Records(unittest.TestCase):
    def test_records_and_registration(self):
        rc, err, files = run("platform_records.py", "records.yaml", RECORDS)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(files), ["records.gen.h", "records_0.gen.cpp", "records_1.gen.cpp", "registry.gen.cpp"])
        h = files["records.gen.h"]
        # Bases and what a record holds first; the family's interface and part.
        self.assertLess(h.index("struct Spec {"), h.index("struct NarrowSpec {"))
        self.assertLess(h.index("struct Spec {"), h.index("struct QueryRequest {"))
        self.assertIn("using BaseSpec = ::platform::rtype::Iface<Spec>;", h)
        self.assertIn("::test::types::DynamicData DynamicData;", h)
        self.assertIn("::platform::rtype::Iface<::test::extra::Spec> Spec;", h)
        self.assertIn("::platform::rtype::List<::test::types::Info> Infos;", h)
        self.assertEqual(h.count("GetSpec() const"), 2)
        self.assertIn("int Count() const;", h)
        tables = files["records_0.gen.cpp"] + files["records_1.gen.cpp"]
        # XML annotations only, raw tags as written; the imports: two types shards, then two own.
        self.assertIn('xml:\\"spec,omitempty,typeattr\\"', tables)
        self.assertNotIn("json:", tables)
        self.assertIn('xml:\\"urn:extra Query,omitempty\\"', tables)
        self.assertIn("kImports, 4}", tables)
        reg = files["registry.gen.cpp"]
        adds = [l.strip() for l in reg.splitlines() if "::Add(" in l]
        self.assertEqual(adds, ['::test::types::Add("Spec", Spec::rtype_());',
                                '::test::types::Add("NarrowSpec", NarrowSpec::rtype_());',
                                '::test::types::Add("Query", QueryRequest::rtype_());'])
        self.assertIn("const bool test_extra_registered = ::test::extra::Register();", reg)

    def test_refused(self):
        cases = [
            ("a data type's name", RECORDS_HEAD + "  Info: {}\n", "the name is a data type's"),
            ("an unknown base", RECORDS_HEAD + "  A: {base: B}\n", "unknown base B"),
            ("an unknown field type", RECORDS_HEAD + "  A: {fields: [b B]}\n", "unknown data type B"),
            ("any of a record nothing extends", RECORDS_HEAD + "  A: {fields: [b any(A)]}\n",
             "needs a record that others extend"),
            ("a member named twice", RECORDS_HEAD + "  A: {fields: [b string, B string]}\n", "member B twice"),
            ("a member named as the base", RECORDS_HEAD + "  A: {base: DynamicData, fields: [dynamicData string]}\n",
             "member DynamicData twice"),
            ("a chain that loops", RECORDS_HEAD + "  A: {base: B}\n  B: {base: A}\n", "extends itself"),
            ("a record that holds itself by value", RECORDS_HEAD + "  A: {fields: [a A]}\n", "holds itself by value"),
            ("two records that hold each other", RECORDS_HEAD + "  A: {fields: [b B]}\n  B: {fields: [a A]}\n",
             "holds itself"),
            ("annotations", RECORDS.replace("annotations: xml", "annotations: json"), "annotations is xml or both"),
            ("shards of the build", RECORDS_HEAD.replace("shards: 2", "shards: 3") + "  A: {}\n", "shards is 3 here"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                rc, err, _ = run("platform_records.py", "records.yaml", text)
                self.assertEqual(rc, 1, name)
                self.assertIn(want, err)
                self.assertNotIn("Traceback", err)


if __name__ == "__main__":
    unittest.main()
