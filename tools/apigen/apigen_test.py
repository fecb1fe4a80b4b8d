#!/usr/bin/env python3
"""Schema errors of the conversion generator: members it cannot convert are refused, never
silently dropped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def generate(spoke_text):
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "tools/apigen/testdata/conv")
        shutil.copytree(os.path.join(HERE, "testdata/conv"), base)
        with open(os.path.join(base, "spoke/types.yaml"), "w") as f:
            f.write(spoke_text)
        r = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir",
                            "tools/apigen/testdata/conv/spoke", "--out", os.path.join(tmp, "out")],
                           capture_output=True, text=True)
        out = os.path.join(tmp, "out/tools/apigen/testdata/conv/spoke/conversion.gen.cpp")
        text = open(out).read() if os.path.exists(out) else ""
        return r.returncode, r.stderr, text


class ConversionRules(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(HERE, "testdata/conv/spoke/types.yaml")) as f:
            self.spoke = f.read()

    def test_map_of_records_is_refused(self):
        rc, err, _ = generate(self.spoke)
        self.assertEqual(rc, 1)
        self.assertIn("Outer.inners: no generated conversion for map of Inner", err)

    def test_differing_types_need_a_hand_written_conversion(self):
        text = self.spoke.replace("      - inners inners map[string]Inner yes\n", "")
        rc, err, _ = generate(text)
        self.assertEqual(rc, 1)
        self.assertIn("Outer.count differs between spoke and hub", err)
        text = text.replace("  hub: hub\n", "  hub: hub\n  handwritten: {to_hub: [Outer], from_hub: [Outer]}\n")
        rc, err, gen = generate(text)
        self.assertEqual(rc, 0, err)
        self.assertIn("  // count: the types differ; converted by hand.", gen)
        self.assertIn("Convert_spoke_Inner_To_hub_Inner(in.inner, &out->inner, s)", gen)
        self.assertIn("out->same = in.same;", gen)
        self.assertNotIn("::platform::errors::Status Convert_spoke_Outer_To_hub_Outer(", gen)


def generate_package(text):
    """Runs the generator on a one-package schema; returns (exit code, stderr, generated header)."""
    with tempfile.TemporaryDirectory() as tmp:
        os.makedirs(os.path.join(tmp, "p/v1"))
        with open(os.path.join(tmp, "p/v1/types.yaml"), "w") as f:
            f.write(text)
        r = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir", "p/v1",
                            "--out", os.path.join(tmp, "out")], capture_output=True, text=True)
        out = os.path.join(tmp, "out/p/v1/types.gen.h")
        text = open(out).read() if os.path.exists(out) else ""
        return r.returncode, r.stderr, text


KIND = """package: v1
group: g.example.com
version: v1
kinds: [Thing]
records:
  Thing:
{extra}    fields:
      - spec spec Spec yes
      - status status Spec yes
  Spec:
    fields:
      - name name string
{spec_extra}"""


class SchemaRules(unittest.TestCase):
    def test_layout_places_the_metadata(self):
        rc, err, gen = generate_package(KIND.format(extra="    layout: [status, metadata, spec, type_meta]\n",
                                                    spec_extra=""))
        self.assertEqual(rc, 0, err)
        members = [line.strip() for line in gen.split("struct Thing final")[1].split("\n")[1:5]]
        self.assertEqual([m.split()[-1] for m in members], ["status{};", "metadata;", "spec{};", "type_meta;"])

    def test_bad_layouts_are_refused(self):
        for layout in ("[status, metadata, spec]", "[status, metadata, spec, type_meta, spec]",
                       "[status, metadata, spec, type_meta, other]", "status"):
            rc, err, _ = generate_package(KIND.format(extra=f"    layout: {layout}\n", spec_extra=""))
            self.assertEqual(rc, 1, layout)
            self.assertIn("layout must name type_meta, metadata and every member once", err)

    def test_layout_only_on_kinds(self):
        text = KIND + "    layout: [name]\n"
        rc, err, _ = generate_package(text.format(extra="", spec_extra=""))
        self.assertEqual(rc, 1)
        self.assertIn("Spec: only a kind has a layout", err)

    def test_only_records_are_inline(self):
        for typ in ("[]Spec", "string", "map[string]Spec", "*string"):
            rc, err, _ = generate_package(KIND.format(extra="", spec_extra=f"      - x - {typ} inline\n"))
            self.assertEqual(rc, 1, typ)
            self.assertIn("only a record or an optional record can be inline", err)

    def test_keys_longer_than_a_table_entry_holds_are_refused(self):
        rc, err, _ = generate_package(KIND.format(extra="", spec_extra=f"      - long {'k' * 65536} string yes\n"))
        self.assertEqual(rc, 1)
        self.assertIn("is longer than 65535 bytes", err)
        rc, err, _ = generate_package(KIND.format(extra="", spec_extra=f"      - long {'k' * 65535} string yes\n"))
        self.assertEqual(rc, 0, err)

    def test_every_kind_has_a_record(self):
        text = KIND.format(extra="", spec_extra="").replace("kinds: [Thing]", "kinds: [Thing, Other]")
        rc, err, _ = generate_package(text)
        self.assertEqual(rc, 1)
        self.assertIn("kind Other has no record", err)

    def test_v1beta2_conditions_need_an_optional_record_with_conditions(self):
        other = "  Other:\n    fields:\n      - x x string\n"
        for extra, spec_extra, msg in (
                ("    v1beta2_conditions: status.name\n", "", "must name an optional local record"),
                ("    v1beta2_conditions: status.next\n", "      - next next *Other yes\n", "Other has no member conditions"),
                ("    v1beta2_conditions: status.none\n", "", "conditions path status.none: no member none")):
            rc, err, _ = generate_package(KIND.format(extra=extra, spec_extra=spec_extra) + other)
            self.assertEqual(rc, 1, extra)
            self.assertIn(msg, err)
        text = KIND.format(extra="    v1beta2_conditions: status.next\n",
                           spec_extra="      - next next *Next yes\n") + \
            "  Next:\n    fields:\n      - conditions conditions []string yes\n"
        rc, err, gen = generate_package(text)
        self.assertEqual(rc, 0, err)
        self.assertIn("return status.next ? status.next->conditions : absent;", gen)
        self.assertIn("if (!status.next) status.next.emplace();", gen)


SHARED = """package: v1
holding: shared
records:
  Node:
    fields:
      - name name string
      - next next *Node yes
      - tags tags []string yes
      - labels labels map[string]string yes
      - children children []Node yes
      - by_name byName map[string]Node yes
      - grid grid [][]string yes
      - raw raw raw yes
      - plain plain Plain
      - flat flats []Plain yes
  Plain:
    fields:
      - a a string
      - n n *int32 yes
  Flat:
    fields:
      - a a string
"""


def generate_tree(schemas, d):
    """Writes `schemas` ({dir: text}) into a tree and generates package `d`; returns (exit code,
    stderr, every generated file of d joined)."""
    with tempfile.TemporaryDirectory() as tmp:
        for sd, text in schemas.items():
            os.makedirs(os.path.join(tmp, sd))
            with open(os.path.join(tmp, sd, "types.yaml"), "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir", d,
                            "--out", os.path.join(tmp, "out")], capture_output=True, text=True)
        out = os.path.join(tmp, "out", d)
        gen = ""
        for n in sorted(os.listdir(out)) if os.path.isdir(out) else []:
            with open(os.path.join(out, n)) as f:
                gen += f.read()
        return r.returncode, r.stderr, gen


def generate_all(text):
    """As generate_package; the third value is every generated file joined."""
    return generate_tree({"p/v1": text}, "p/v1")


class SharedHolding(unittest.TestCase):
    def test_holders_and_member_wise_copies(self):
        rc, err, gen = generate_all(SHARED)
        self.assertEqual(rc, 0, err)
        for line in (
                "::pkg::api::runtime::Shared<Node> next{};",   # a record holding itself needs no box
                "::pkg::api::runtime::SharedList<std::string> tags{};",
                "::pkg::api::runtime::SharedMap<std::string> labels{};",
                "::pkg::api::runtime::RawJSON raw{};",
                "  void DeepCopyInto(Node* out) const;",
                "  if (next) next->DeepCopyInto(&copy.next.emplace());",
                "  if (tags) copy.tags = tags.Clone();",          # plain values in one piece
                "  if (labels) copy.labels = labels.Clone();",
                "      (*children)[i0].DeepCopyInto(&v0[i0]);",   # records one by one, exact length
                "    auto& v0 = copy.children.emplace(children->size());",
                "      e.second.DeepCopyInto(&m0[e.first]);",
                "      v0[i0] = (*grid)[i0];",
                "      if ((*grid)[i0]) v0[i0] = (*grid)[i0].Clone();",
                "  if (raw) copy.raw = raw.Clone();",
                "  plain.DeepCopyInto(&copy.plain);",
                "      (*flat)[i0].DeepCopyInto(&v0[i0]);",         # Plain holds an optional value
        ):
            self.assertIn(line, gen)
        # A record without shared storage is copied as a value.
        self.assertIn("  void DeepCopyInto(Flat* out) const { *out = *this; }", gen)

    def test_refused_forms(self):
        for text, msg in (
                (SHARED.replace("holding: shared", "holding: sometimes"), "holding must be value or shared"),
                (SHARED.replace("holding: shared\n", ""), "raw bytes need holding: shared"),
                (SHARED + "named:\n  Names: '[]string'\n", "names texts and flags only")):
            rc, err, _ = generate_all(text)
            self.assertEqual(rc, 1, msg)
            self.assertIn(msg, err)


# A package holding its members directly, with one record whose lists and maps are shared (as
# the object metadata's are), a record and a kind holding it, and the standard metadata package.
MIXED_META = """package: v1
records:
  ObjectMeta:
    fields:
      - name name string yes
      - labels labels map[string]string yes shared
      - finalizers finalizers []string yes shared
      - deletion deletion *int64 yes
  ListMeta:
    fields:
      - continue_ continue string yes
"""

MIXED = """package: v1
group: g.example.com
version: v1
imports: {meta: pkg/api/meta/v1}
kinds: [Thing]
records:
  Thing:
    fields:
      - spec spec Spec yes
  Spec:
    fields:
      - pod_meta podMeta meta.ObjectMeta
      - pod_metas podMetas []meta.ObjectMeta yes
      - count count *int32 yes
  Plain:
    fields:
      - names names []string yes
"""


class SharedMembers(unittest.TestCase):
    def generate(self, text=MIXED, meta=MIXED_META):
        return generate_tree({"pkg/api/meta/v1": meta, "p/v1": text}, "p/v1")

    def test_holders_of_the_metadata_copy_member_wise(self):
        rc, err, gen = generate_tree({"pkg/api/meta/v1": MIXED_META}, "pkg/api/meta/v1")
        self.assertEqual(rc, 0, err)
        for line in (
                "::pkg::api::runtime::SharedMap<std::string> labels{};",
                "::pkg::api::runtime::SharedList<std::string> finalizers{};",
                "std::optional<std::int64_t> deletion{};",        # only the marked members
                "rt::detail::ContainerCall<rt::SharedMap<std::string>, std::map<std::string, std::string>, "
                "rt::ContainerOps::Shape::kMap>",
                "  if (labels) copy.labels = labels.Clone();",
                "  if (finalizers) copy.finalizers = finalizers.Clone();",
                '#include "pkg/api/runtime/shared.h"'):
            self.assertIn(line, gen)
        self.assertIn("  void DeepCopyInto(ListMeta* out) const { *out = *this; }", gen)

        rc, err, gen = self.generate()
        self.assertEqual(rc, 0, err)
        for line in (
                "  void DeepCopyInto(Thing* out) const;",
                "  metadata.DeepCopyInto(&copy.metadata);",          # every kind, through its metadata
                "  spec.DeepCopyInto(&copy.spec);",
                "  pod_meta.DeepCopyInto(&copy.pod_meta);",
                "      (*pod_metas)[i0].DeepCopyInto(&v0[i0]);",
                "    auto& v0 = copy.items.emplace(items->size());",  # the list kind, item by item
                "      (*items)[i0].DeepCopyInto(&v0[i0]);"):
            self.assertIn(line, gen)
        self.assertNotIn("copy.count", gen)                          # a value optional copies as a value
        self.assertNotIn("copy.metadata = ", gen)
        self.assertIn("  void DeepCopyInto(Plain* out) const { *out = *this; }", gen)
        self.assertNotIn("ListMeta", gen.split("void ThingList::DeepCopyInto")[1].split("}")[0])

    def test_the_metadata_schema_is_a_dependency_of_kinds(self):
        with tempfile.TemporaryDirectory() as tmp:
            for sd, text in {"pkg/api/meta/v1": MIXED_META, "p/v1": MIXED.replace("imports: {meta: pkg/api/meta/v1}\n", "")
                             .replace("meta.ObjectMeta", "string")}.items():
                os.makedirs(os.path.join(tmp, sd))
                with open(os.path.join(tmp, sd, "types.yaml"), "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py"), "--root", tmp, "--dir", "p/v1",
                                "--list"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"dep:{os.path.join(tmp, 'pkg/api/meta/v1/types.yaml')}", r.stdout.splitlines())

    def test_unshared_metadata_keeps_value_copies(self):
        rc, err, gen = self.generate(meta=MIXED_META.replace(" shared\n", "\n"))
        self.assertEqual(rc, 0, err)
        self.assertIn("  void DeepCopyInto(Thing* out) const { *out = *this; }", gen)
        self.assertIn("  void DeepCopyInto(Spec* out) const { *out = *this; }", gen)

    def test_a_named_list_of_records_with_shared_storage_is_refused(self):
        rc, err, _ = self.generate(MIXED + "named:\n  Metas: '[]meta.ObjectMeta'\n")
        self.assertEqual(rc, 1)
        self.assertIn("named type Metas holds shared storage; hold it in a record", err)
        rc, err, _ = self.generate(MIXED + "named:\n  Names: '[]string'\n")
        self.assertEqual(rc, 0, err)

    def test_only_lists_and_maps_are_shared(self):
        for line in ("      - name name string yes shared\n", "      - deletion deletion *int64 yes shared\n"):
            meta = MIXED_META.replace("      - name name string yes\n", line).replace(
                "      - deletion deletion *int64 yes\n", line)
            rc, err, _ = generate_tree({"pkg/api/meta/v1": meta}, "pkg/api/meta/v1")
            self.assertEqual(rc, 1, line)
            self.assertIn("only a list or a map can be shared", err)


HUB = """package: hub
holding: shared
group: g.example.com
version: v2
kinds: [Thing]
records:
  Thing:
    fields:
      - spec spec Spec
  Spec:
    fields:
      - a a string
      - inner inner *Inner yes
      - items items []Inner yes
      - mode mode Mode yes
  Inner:
    fields:
      - x x string
      - y y string yes
  Ordered:
    fields:
      - x x string
      - y y string
  OneSided:
    fields:
      - x x string
      - z z string
  Outer:
    fields:
      - o o *Ordered yes
named:
  Mode: string
"""

# The hub's schema with a header of its own and three differences: Inner's y is always written (a
# tag only), Ordered's members are swapped, OneSided lacks z.
SPOKE = HUB.replace("""package: hub
holding: shared
group: g.example.com
version: v2
""", """package: spoke
holding: shared
group: g.example.com
version: v1
imports: {hub: p/hub}
conversion:
  hub: hub
  generate: false
  handwritten: {to_hub: [], from_hub: []}
""").replace("      - y y string yes\n", "      - y y string\n").replace(
    "      - x x string\n      - y y string\n  OneSided", "      - y y string\n      - x x string\n  OneSided").replace(
    "      - z z string\n", "")
assert SPOKE.count("- x x string") == 3 and "z z" not in SPOKE


def generate_pair(spoke):
    return generate_tree({"p/hub": HUB, "p/spoke": spoke}, "p/spoke")


class IdenticalShapes(unittest.TestCase):
    def test_records_of_the_same_shape_are_the_hubs(self):
        rc, err, gen = generate_pair(SPOKE)
        self.assertEqual(rc, 0, err)
        for name in ("Thing", "ThingList", "Spec", "Inner"):  # tags may differ (y: always here)
            self.assertIn(f"using {name} = ::p::hub::{name};", gen)
        for name in ("Ordered", "OneSided", "Outer"):          # another order, a one-sided field, inside
            self.assertIn(f"struct {name} {{", gen)
        self.assertIn("Thing NewThing() {", gen)
        self.assertIn("  o.SetVersion(codec::kThingListRecord);", gen)
        self.assertRegex(gen, r"\{\d+, 1, \d+, offsetof\(Inner, y\), rt::Omit::kNo, false\}")  # its own table
        self.assertNotIn("void Inner::DeepCopyInto", gen)
        self.assertNotIn("conversion.gen", gen)

    def test_a_hand_written_conversion_inside_keeps_the_types_apart(self):
        for direction in ("to_hub", "from_hub"):
            rc, err, gen = generate_pair(SPOKE.replace(f"{direction}: []", f"{direction}: [Inner]"))
            self.assertEqual(rc, 0, err)
            for name in ("Thing", "Spec", "Inner"):
                self.assertNotIn(f"using {name} = ::p::hub::{name};", gen)
            self.assertIn("struct Thing final", gen)

    def test_refused(self):
        for text, msg in (
                (SPOKE.replace("to_hub: []", "to_hub: [Missing]"), "hand-written conversion of Missing, which the hub lacks"),
                (SPOKE.replace("  Inner:\n", "  Inner:\n    methods: ['int N() const;']\n"),
                 "Inner is hub.Inner (methods differ); declare them there"),
                (SPOKE.replace("  hub: hub\n", "  hub: nothere\n"), "conversion hub 'nothere' is not an import")):
            rc, err, _ = generate_pair(text)
            self.assertEqual(rc, 1, msg)
            self.assertIn(msg, err)


class SharedConversions(unittest.TestCase):
    """The conversion forms of packages of shared holding, by what a field holds."""

    OUTER = "  Outer:\n    fields:\n      - o o *Ordered yes\n"
    MORE = OUTER + ("      - d d Inner\n      - e e Ordered\n      - l l []Ordered yes\n      - s s []Inner yes\n"
                    "      - m m map[string]Inner yes\n")

    def generate(self, hub=None, spoke=None):
        hub = hub if hub is not None else HUB.replace(self.OUTER, self.MORE)
        spoke = spoke if spoke is not None else SPOKE.replace(self.OUTER, self.MORE).replace("  generate: false\n", "")
        return generate_tree({"p/hub": hub, "p/spoke": spoke}, "p/spoke")

    def test_each_holding_form(self):
        rc, err, gen = self.generate()
        self.assertEqual(rc, 0, err)
        rt = "::pkg::api::runtime"
        for line in (
                # the same type, or a record of identical shape held optionally, as a list or map: shared
                "  out->inner = in.inner;",
                "  out->items = in.items;",
                "  out->s = in.s;",
                "  out->m = in.m;",
                "  out->mode = in.mode;",
                # held directly: the public conversion in place, identical or not
                "  if (auto st = Convert_spoke_Inner_To_hub_Inner(in.d, &out->d, s); !st) return st;",
                "  if (auto st = Convert_hub_Ordered_To_spoke_Ordered(in.e, &out->e, s); !st) return st;",
                # optional and list of a record of another shape: new storage through the helpers
                f"  if (auto st = {rt}::ConvertOptional(in.o, out->o, &Convert_spoke_Ordered_To_hub_Ordered, s); !st) "
                "return st;",
                f"  if (auto st = {rt}::ConvertList(in.l, out->l, &Convert_hub_Ordered_To_spoke_Ordered, s); !st) "
                "return st;",
                # fields by name, whatever their order
                "  out->y = in.y;\n  out->x = in.x;",
                "  // z: not in spoke.OneSided; left as it was.",
                "  // z: not in spoke.OneSided; dropped.",
        ):
            self.assertIn(line, gen)
        self.assertNotIn("out->type_meta", gen)
        self.assertNotIn("RegisterConversions", gen)
        self.assertEqual(gen.count("::platform::errors::Status autoConvert_"), 2 * 7 * 2)  # 7 pairs, declared and defined

    def test_refused(self):
        hub = HUB.replace(self.OUTER, self.OUTER + "      - m m map[string]Ordered yes\n")
        spoke = SPOKE.replace(self.OUTER, self.OUTER + "      - m m map[string]Ordered yes\n").replace(
            "  generate: false\n", "")
        rc, err, _ = self.generate(hub, spoke)
        self.assertEqual(rc, 1)
        self.assertIn("Outer.m: no generated conversion for map of", err)
        rc, err, _ = self.generate(HUB, SPOKE.replace("  Inner:\n    fields:\n      - x x string\n",
                                                           "  Inner:\n    fields:\n      - x x int32\n")
                                   .replace("  generate: false\n", ""))
        self.assertEqual(rc, 1)
        self.assertIn("Inner.x differs between spoke and hub", err)


class SubRecordConversions(unittest.TestCase):
    """A record of a sub-record package whose shapes differ is converted by the functions written by
    hand that the sub-record package names."""

    SUB_HUB = "package: sub\nholding: shared\nrecords:\n  R:\n    fields:\n      - a a string\n"
    SUB_SPOKE = ("package: sub\nholding: shared\nimports: {hub: p/hub/sub}\nconversion:\n  hub: hub\n"
                 "  generate: false\n  handwritten: {to_hub: [R], from_hub: [R]}\n  functions: FUNCS\n"
                 "records:\n  R:\n    fields:\n      - a a string\n      - b b string\n")
    MAIN = ("package: {v}\nholding: shared\nimports: {{{imports}}}\n{conv}records:\n"
            "  Spec:\n    fields:\n      - r r *sub.R yes\n      - d d sub.R\n")

    def generate(self, funcs):
        hub = self.MAIN.format(v="hub", imports="sub: p/hub/sub", conv="")
        spoke = self.MAIN.format(v="spoke", imports="hub: p/hub, sub: p/spoke/sub", conv="conversion:\n  hub: hub\n")
        return generate_tree({"p/hub": hub, "p/spoke": spoke, "p/hub/sub": self.SUB_HUB,
                              "p/spoke/sub": self.SUB_SPOKE.replace("FUNCS", funcs)}, "p/spoke")

    def test_the_named_functions_are_called(self):
        rc, err, gen = self.generate("{to_hub: p/spoke/sub/conv/up, from_hub: p/spoke/sub/conv/down}")
        self.assertEqual(rc, 0, err)
        self.assertIn('#include "p/spoke/sub/conv/up/conversion.h"', gen)
        self.assertIn("ConvertOptional(in.r, out->r, &::p::spoke::sub::conv::up::Convert_sub_R_To_sub_R, s)", gen)
        self.assertIn("::p::spoke::sub::conv::down::Convert_sub_R_To_sub_R(in.d, &out->d, s)", gen)

    def test_refused(self):
        for funcs, msg in (("{to_hub: ../up, from_hub: p/down}", "'../up' is not a directory of the tree"),
                           ('{to_hub: "p/a\\"b", from_hub: p/down}', "is not a directory of the tree"),
                           ("{to_hub: [p], from_hub: p/down}", "['p'] is not a directory of the tree"),
                           ("{up: p/up}", "conversion.functions takes to_hub and from_hub"),
                           ("{from_hub: p/down}", "R differs from sub.R: name the directory of its conversions")):
            rc, err, _ = self.generate(funcs)
            self.assertEqual(rc, 1, funcs)
            self.assertIn(msg, err)


class FieldTables(unittest.TestCase):
    """The operator API's printed field tables (key, type, holding, presence) stay as reviewed."""

    def test_operator_api_tables_are_pinned(self):
        for version in ("v1alpha2", "v1alpha6"):
            got = ""
            for sub in ("", "/common", "/cloudinit", "/sysprep"):
                r = subprocess.run([sys.executable, os.path.join(HERE, "apigen.py"), "--root", ROOT, "--dir",
                                    f"gantrix/api/{version}{sub}", "--fields"], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                got += r.stdout
            with open(os.path.join(ROOT, f"gantrix/api/{version}/testdata/fields.txt")) as f:
                self.assertEqual(got, f.read(), version)


if __name__ == "__main__":
    unittest.main()
