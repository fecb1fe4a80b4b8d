#!/usr/bin/env python3
"""Generates the C++ API types of one package from its schema file (types.yaml).

For the schema in <root>/<dir>/types.yaml it writes into <out>/<dir>/:
  types.gen.h          the records as structs, their copy operations, the kinds' object
                       contract, the codec tables' declarations and the registration functions
  types_<n>.gen.cpp    the field tables of the records, a few records per file
  register.gen.cpp     GroupVersion, the kind prototypes and AddToScheme (packages with a group)

docs/api-types.md describes the schema format. Files are rewritten only when their text
changes, so an unchanged schema rebuilds nothing.
"""

import argparse
import os
import re
import sys

import yaml

RECORDS_PER_FILE = 24
RT = "::pkg::api::runtime"
META = "::pkg::api::meta::v1"

SCALARS = {
    # name: (C++ type, field type, Go type)
    "string": ("std::string", RT + "::kString", "string"),
    "bool": ("bool", RT + "::kBool", "bool"),
    "int32": ("std::int32_t", RT + "::kInt32", "int32"),
    "int64": ("std::int64_t", RT + "::kInt64", "int64"),
    "float64": ("double", RT + "::kFloat64", "float64"),
    "json": (RT + "::JsonValue", RT + "::kJson", "interface {}"),
    "anymap": (RT + "::AnyMap", RT + "::kAnyMap", "map[string]interface {}"),
    # raw JSON bytes in shared storage (packages with `holding: shared` only)
    "raw": (RT + "::RawJSON", RT + "::kRawJSON", "json.RawMessage"),
}


class SchemaError(Exception):
    pass


def namespace_of(d):
    return "::".join(part.replace("-", "_") for part in d.split("/"))


class Package:
    def __init__(self, root, d, cache):
        self.root = root
        self.dir = d
        self.path = os.path.join(root, d, "types.yaml")
        try:
            with open(self.path) as f:
                # libyaml's parser when present: the pure-Python one made listing the outputs,
                # which every configuring does once per package, take about half a second each.
                data = yaml.load(f, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader)) or {}
        except OSError as e:
            raise SchemaError(f"{d}: {e}")
        self.data = data
        self.ns = namespace_of(d)
        self.go_package = data.get("package") or d.rsplit("/", 1)[-1]
        self.group = data.get("group")
        self.version = data.get("version")
        if (self.group is None) != (self.version is None):
            raise SchemaError(f"{self.path}: group and version go together")
        self.includes = list(data.get("includes") or [])
        self.external = dict(data.get("external") or {})
        self.named = dict(data.get("named") or {})
        self.kinds = list(data.get("kinds") or [])
        holding = data.get("holding", "value")
        if holding not in ("value", "shared"):
            raise SchemaError(f"{self.path}: holding must be value or shared, not {holding!r}")
        # shared: optional values, lists, maps and raw bytes are held in shared storage, so that
        # copies share as Go assignments do; DeepCopyInto makes copies that share nothing.
        self.shared = holding == "shared"
        self.records = dict(data.get("records") or {})
        self.imports = {}
        for alias, idir in (data.get("imports") or {}).items():
            if idir not in cache:
                cache[idir] = Package(root, idir, cache)
            self.imports[alias] = cache[idir]
        for k in self.kinds:
            if k.endswith("List"):
                raise SchemaError(f"{self.path}: list kinds are made from their kinds: {k}")
            if k not in self.records:
                raise SchemaError(f"{self.path}: kind {k} has no record")
        self.fields = {}
        for name, rec in self.records.items():
            rec = rec or {}
            self.records[name] = rec
            if "layout" in rec and name not in self.kinds:
                raise SchemaError(f"{self.path}: {name}: only a kind has a layout")
            self.fields[name] = [self.parse_field(name, line) for line in (rec.get("fields") or [])]

    def typed_kinds(self):
        return [k for k in self.kinds if k in self.records]

    def parse_field(self, rec, line):
        parts = str(line).split()
        if len(parts) < 3:
            raise SchemaError(f"{self.path}: {rec}: field needs member, key and type: {line!r}")
        member, key, typ = parts[:3]
        omit, inline, shared = "no", False, self.shared
        for flag in parts[3:]:
            if flag in ("no", "yes", "zero"):
                omit = flag
            elif flag == "inline":
                inline = True
            elif flag == "shared":
                shared = True
            else:
                raise SchemaError(f"{self.path}: {rec}: unknown flag {flag!r} in {line!r}")
        t = parse_type(typ)
        if inline and not (t[0] == "ref" or (t[0] == "opt" and t[1][0] == "ref")):
            raise SchemaError(f"{self.path}: {rec}: only a record or an optional record can be inline: {line!r}")
        if t == ("opt", ("ref", None, rec)) and not self.shared:
            t = ("box", t[1])  # a record that may hold itself: on the heap
        if holds_scalar(t, "raw") and not self.shared:
            raise SchemaError(f"{self.path}: {rec}: raw bytes need holding: shared: {line!r}")
        if shared and not self.shared and t[0] not in ("list", "map"):
            raise SchemaError(f"{self.path}: {rec}: only a list or a map can be shared: {line!r}")
        # shared: this member is held as in a package of shared holding (a list or map in shared
        # storage), so that copies of the record share it as Go assignments do.
        return {"member": member, "key": key, "type": t, "omit": omit, "inline": inline, "shared": shared}


def parse_type(s):
    if s.startswith("*"):
        return ("opt", parse_type(s[1:]))
    if s.startswith("[]"):
        return ("list", parse_type(s[2:]))
    if s.startswith("map[string]"):
        return ("map", parse_type(s[len("map[string]"):]))
    if s in SCALARS:
        return ("scalar", s)
    if "." in s:
        alias, name = s.split(".", 1)
        return ("ref", alias, name)
    return ("ref", None, s)


def holds_scalar(t, name):
    if t[0] == "scalar":
        return t[1] == name
    return t[0] in ("opt", "box", "list", "map") and holds_scalar(t[1], name)


def type_text(t):
    if t[0] == "opt":
        return "*" + type_text(t[1])
    if t[0] == "box":
        return "^" + type_text(t[1])
    if t[0] == "list":
        return "[]" + type_text(t[1])
    if t[0] == "map":
        return "map[string]" + type_text(t[1])
    if t[0] == "scalar":
        return t[1]
    return (t[1] + "." if t[1] else "") + t[2]


class Resolver:
    """Answers C++ type, field-type expression and Go name of schema types in one package."""

    def __init__(self, pkg, prefix="kT"):
        self.pkg = pkg
        self.prefix = prefix  # composite names differ per source file: a unity build joins them
        self.composites = []  # (name, container_type(...)) in definition order
        self.composite_names = {}

    def entity(self, t):
        _, alias, name = t
        pkg = self.pkg
        if alias:
            if alias not in pkg.imports:
                raise SchemaError(f"{pkg.path}: unknown import {alias!r} in {type_text(t)}")
            pkg = pkg.imports[alias]
        if name in pkg.records:
            return pkg, "record", name
        if name in pkg.named:
            return pkg, "named", name
        if name in pkg.external:
            return pkg, "external", name
        raise SchemaError(f"{self.pkg.path}: unknown type {type_text(t)}")

    def cpp(self, t, shared=None):
        """`shared`: held as in a package of shared holding (default: as the package holds)."""
        k = t[0]
        sh = self.pkg.shared if shared is None else shared
        if k == "scalar":
            return SCALARS[t[1]][0]
        if sh and k in ("opt", "box"):
            return f"{RT}::Shared<{self.cpp(t[1], shared)}>"
        if sh and k == "list":
            return f"{RT}::SharedList<{self.cpp(t[1], shared)}>"
        if sh and k == "map":
            return f"{RT}::SharedMap<{self.cpp(t[1], shared)}>"
        if k == "opt":
            return f"std::optional<{self.cpp(t[1])}>"
        if k == "box":
            return f"{RT}::Box<{self.cpp(t[1])}>"
        if k == "list":
            return f"{RT}::List<{self.cpp(t[1])}>"
        if k == "map":
            return f"{RT}::Map<{self.cpp(t[1])}>"
        pkg, what, name = self.entity(t)
        local = name
        if what == "external":
            local = pkg.external[name]["cpp"]
            if local.startswith("::"):  # a type of another namespace, named in full
                return local
        return local if pkg is self.pkg else f"::{pkg.ns}::{local}"

    def go(self, t):
        k = t[0]
        if k == "scalar":
            return SCALARS[t[1]][2]
        if k in ("opt", "box"):
            return "*" + self.go(t[1])
        if k == "list":
            return "[]" + self.go(t[1])
        if k == "map":
            return "map[string]" + self.go(t[1])
        pkg, what, name = self.entity(t)
        if what == "external" and "go" in pkg.external[name]:
            return pkg.external[name]["go"]
        return f"{pkg.go_package}.{name}"

    def codec(self, t, shared=None):
        """A C++ expression for the address of the field type of t (`shared` as for cpp)."""
        k = t[0]
        sh = self.pkg.shared if shared is None else shared
        if k == "scalar":
            return "&" + SCALARS[t[1]][1]
        if k == "ref":
            pkg, what, name = self.entity(t)
            cname = pkg.external[name]["codec"] if what == "external" else "k" + name
            if cname.startswith("::"):
                return "&" + cname
            prefix = "" if pkg is self.pkg else f"::{pkg.ns}::"
            return f"&{prefix}codec::{cname}"
        key = type_text(t) + (" shared" if sh and not self.pkg.shared else "")
        if key in self.composite_names:
            return "&" + self.composite_names[key]
        elem = self.codec(t[1], shared)
        inner = self.cpp(t[1], shared)
        cname = f"{self.prefix}{len(self.composites)}"
        kind = "opt" if k == "box" and sh else k
        holder = {"opt": f"{RT}::Shared<{inner}>" if sh else f"std::optional<{inner}>",
                  "box": f"{RT}::Box<{inner}>", "list": f"{RT}::SharedList<{inner}>" if sh else f"{RT}::List<{inner}>",
                  "map": f"{RT}::SharedMap<{inner}>" if sh else f"{RT}::Map<{inner}>"}[kind]
        definition = container_type(kind, holder, inner, elem, "" if kind in ("opt", "box") else self.go(t))
        self.composites.append((cname, definition))
        self.composite_names[key] = cname
        return "&" + cname

    def local_deps(self, t):
        k = t[0]
        if k == "box":
            return set()
        if k in ("opt", "list", "map"):
            return self.local_deps(t[1])
        if k == "ref" and t[1] is None:
            pkg, what, name = self.entity(t)
            if what in ("record", "named"):
                return {name}
        return set()


def topo_order(pkg, res):
    """Records and named types, each after the local types it holds."""
    names = list(pkg.named) + list(pkg.records)
    deps = {}
    for n in pkg.named:
        deps[n] = res.local_deps(parse_type(pkg.named[n]))
    for n in pkg.records:
        d = set()
        for f in pkg.fields[n]:
            d |= res.local_deps(f["type"])
        deps[n] = d - {n}
    out, state = [], {}

    def visit(n, chain):
        if state.get(n) == "done":
            return
        if state.get(n) == "busy":
            raise SchemaError(f"{pkg.path}: records hold each other by value: {' -> '.join(chain + [n])}")
        state[n] = "busy"
        for d in sorted(deps[n]):
            visit(d, chain + [n])
        state[n] = "done"
        out.append(n)

    for n in names:
        visit(n, [])
    return out


def header(pkg, res, order):
    rel = f"{pkg.dir}/types.yaml"
    out = ["#pragma once", f"// Generated by tools/apigen from {rel}; do not edit.", ""]
    std = ["<cstdint>", "<map>", "<memory>", "<optional>", "<span>", "<string>", "<vector>"]
    if any((r or {}).get("tags") for r in pkg.records.values()):
        std += ["<string_view>", "<utility>"]
    out += [f"#include {h}" for h in std] + [""]
    incs = ['"pkg/api/runtime/codec.h"', '"pkg/api/runtime/object.h"']
    if pkg.shared or any(f["shared"] for fs in pkg.fields.values() for f in fs):
        incs.append('"pkg/api/runtime/shared.h"')
    if any(holds_itself(pkg, n) for n in pkg.records):
        incs.append('"pkg/api/runtime/deep.h"')
    if pkg.kinds:
        incs += ['"pkg/api/meta/v1/object.h"', '"pkg/api/runtime/scheme.h"']
    for ipkg in pkg.imports.values():
        incs.append(f'"{ipkg.dir}/types.gen.h"')
    for ext in pkg.external.values():
        incs.append(f'"{ext["header"]}"')
    incs += [f'"{h}"' for h in pkg.includes]
    seen = set()
    for h in incs:
        if h not in seen:
            seen.add(h)
            out.append(f"#include {h}")
    out += ["", f"namespace {pkg.ns} {{", ""]
    shape = shapes(pkg)
    hub_type = (lambda n: shape.identical(pkg, n)) if shape else (lambda n: False)
    for name in order:
        if name in pkg.records and not hub_type(name):
            out.append(f"struct {name};")
    for k in pkg.typed_kinds():
        if not hub_type(k + "List"):
            out.append(f"struct {k}List;")
    out += ["", "namespace codec {"]
    for name in order:
        out.append(f"extern const {RT}::FieldType k{name};")
        if name in pkg.records:
            out.append(f"extern const {RT}::RecordType k{name}Record;")
    for k in pkg.typed_kinds():
        out.append(f"extern const {RT}::FieldType k{k}List;")
        out.append(f"extern const {RT}::RecordType k{k}ListRecord;")
    out += ["}  // namespace codec", ""]
    copied = set()
    for name in order:
        if name in pkg.named:
            t = parse_type(pkg.named[name])
            if pkg.shared and t[0] != "scalar":
                raise SchemaError(f"{pkg.path}: named type {name}: a package of shared holding names texts and flags only")
            cpp = res.cpp(t)
            out.append(f"using {name} = {cpp};")
            if t[0] in ("list", "map") and DeepCopies(pkg).needs(pkg, t):
                # its free DeepCopyInto copies as a value and would share that storage
                raise SchemaError(f"{pkg.path}: named type {name} holds shared storage; hold it in a record")
            if t[0] in ("list", "map") and cpp not in copied:
                copied.add(cpp)
                what = "list" if t[0] == "list" else "map"
                out += [
                    f"/// Fills `out` with a copy of `in`: always a present {what}, empty for an absent source.",
                    f"inline void DeepCopyInto(const {name}& in, {name}* out) {{",
                    "  if (!in) {",
                    "    out->emplace();",
                    "    return;",
                    "  }",
                    "  *out = in;",
                    "}",
                    f"/// A copy of `in`; absent for an absent source.",
                    f"inline {name} DeepCopy(const {name}& in) {{ return in; }}",
                ]
            out.append("")
            continue
        if hub_type(name):
            out += hub_alias(pkg, shape, name)
            continue
        out += struct(pkg, res, name)
    for k in pkg.typed_kinds():
        if hub_type(k + "List"):
            out += hub_alias(pkg, shape, k + "List")
            continue
        out += list_struct(pkg, k, pkg.records[k].get("list_methods") or [])
    if pkg.group is not None:
        out += [
            "/// The group and version of this package.",
            f"const {RT}::GroupVersion& SchemeGroupVersion();",
            "/// One record type per kind and list kind, in registration order.",
            f"std::span<const {RT}::RecordType* const> KindPrototypes();",
            "/// The package's registration steps; AddToScheme runs them.",
            f"{RT}::SchemeBuilder& GetSchemeBuilder();",
            "/// Adds the package's kinds and the standard kinds of its group version to a registry.",
            f"::platform::errors::Status AddToScheme({RT}::Scheme& scheme);",
            "",
        ]
    out += [f"}}  // namespace {pkg.ns}", ""]
    return "\n".join(out)


def hub_alias(pkg, shape, name):
    """A record of the same shape as the hub's: the hub's type, with this version's field table."""
    own = pkg.records.get(name) or {}
    hub = Shapes.hub_of(pkg)
    theirs = hub.records.get(name) or {}
    for k in ("methods", "list_methods", "conditions", "v1beta2_conditions", "tags"):
        if own.get(k) and own.get(k) != theirs.get(k):
            raise SchemaError(f"{pkg.path}: {name} is {hub.go_package}.{name} ({k} differ); declare them there")
    out = [f"/// The same record as {hub.go_package}.{name}; {pkg.go_package}'s field table is codec::k{name}."]
    if name in pkg.kinds or (name.endswith("List") and name[:-4] in pkg.kinds):
        out.append(f"/// An object of this version is made by New{name} or by the registry.")
        out.append(f"using {name} = {shape.hub_cpp(name)};")
        out.append(f"{name} New{name}();")
    else:
        out.append(f"using {name} = {shape.hub_cpp(name)};")
    return out + [""]


def member_lines(pkg, res, name):
    lines = []
    for f in pkg.fields[name]:
        lines.append(f"  {res.cpp(f['type'], f['shared'])} {f['member']}{{}};")
    return lines


def holds_itself(pkg, name):
    """Whether a record holds records of its own type (through optional values, lists or maps)."""
    def refers(t):
        if t[0] in ("opt", "box", "list", "map"):
            return refers(t[1])
        return t[0] == "ref" and t[1] is None and t[2] == name
    return not pkg.shared and any(refers(f["type"]) for f in pkg.fields[name])


def self_holding_lines(pkg, name):
    """The copy operations and destructor of a record that holds records of its own type: it nests
    as deep as a document does, so both go on on a fresh stack when the thread's runs short
    (pkg/api/runtime/deep.h)."""
    init = ", ".join(f"{f['member']}(o.{f['member']})" for f in pkg.fields[name])
    return [
        "  // Holds records of its own type: copied and dropped on fresh stacks where nested deep.",
        f"  {name}() = default;",
        f"  {name}(const {name}& o) : {name}({RT}::CopiedOnStack(o)) {{}}",
        f"  {name}({name}&&) noexcept = default;",
        f"  {name}& operator=(const {name}& o) {{",
        f"    if (this != &o) *this = {name}(o);",
        "    return *this;",
        "  }",
        f"  {name}& operator=({name}&&) noexcept = default;",
        f"  ~{name}() {{ {RT}::DropOnStack(*this); }}",
        f"  {name}({RT}::MemberwiseCopy, const {name}& o) : {init} {{}}",
        "",
    ]


def copy_lines(name, deep=False):
    if deep:
        return [
            "  /// Makes `out` a copy of this record that shares no storage with it.",
            f"  void DeepCopyInto({name}* out) const;",
            f"  std::unique_ptr<{name}> DeepCopy() const;",
        ]
    return [
        f"  void DeepCopyInto({name}* out) const {{ *out = *this; }}",
        f"  std::unique_ptr<{name}> DeepCopy() const {{ return std::make_unique<{name}>(*this); }}",
    ]


def struct(pkg, res, name):
    rec = pkg.records[name]
    out = []
    if rec.get("doc"):
        out.append(f"/// {rec['doc']}")
    is_kind = name in pkg.kinds
    if is_kind:
        out.append(f"struct {name} final : {META}::MetaObject {{")
        own = dict(zip((f["member"] for f in pkg.fields[name]), member_lines(pkg, res, name)))
        own["type_meta"] = f"  {RT}::TypeMeta type_meta;"
        own["metadata"] = f"  {META}::ObjectMeta metadata;"
        out += [own[m] for m in kind_layout(pkg, name)]
    else:
        out.append(f"struct {name} {{")
        out += member_lines(pkg, res, name)
        if holds_itself(pkg, name):
            out += [""] + self_holding_lines(pkg, name)[:-1]
    tags = rec.get("tags") or {}
    if tags:
        members = [f["member"] for f in pkg.fields[name]]
        for m in tags:
            if m not in members:
                raise SchemaError(f"{pkg.path}: {name}: tag for unknown member {m}")
        entries = ", ".join(f'{{"{m}", "{tags[m]}"}}' for m in members if m in tags)
        out += ["  /// The names outside the API that members stand for: (member, name), in member order.",
                f"  static constexpr std::pair<std::string_view, std::string_view> kTags[] = {{{entries}}};"]
    out.append("")
    out.append(f"  static const {RT}::FieldType& Codec() {{ return codec::k{name}; }}")
    if rec.get("copies", True) is not False:
        out += copy_lines(name, DeepCopies(pkg).needs_record(pkg, name))
    elif is_kind:
        raise SchemaError(f"{pkg.path}: {name}: a kind has its copy operations")
    if is_kind and pkg.shared:
        out += version_lines()
    elif is_kind:
        out.append(f"  const {RT}::RecordType& Type() const override {{ return codec::k{name}Record; }}")
    if is_kind:
        out += [
            f"  {RT}::TypeMeta& GetObjectKind() override {{ return type_meta; }}",
            f"  const {RT}::TypeMeta& GetObjectKind() const override {{ return type_meta; }}",
            f"  {META}::ObjectMeta& GetObjectMeta() override {{ return metadata; }}",
            f"  const {META}::ObjectMeta& GetObjectMeta() const override {{ return metadata; }}",
            f"  std::unique_ptr<{RT}::Object> DeepCopyObject() const override {{ return DeepCopy(); }}",
        ]
    cond = rec.get("conditions")
    if cond:
        path = cond.split(".")
        t = conditions_type(pkg, res, name, path)
        expr = ".".join(path)
        out += [
            "  /// The status conditions as held (not a copy).",
            f"  {t}& GetConditions() {{ return {expr}; }}",
            f"  const {t}& GetConditions() const {{ return {expr}; }}",
            "  /// Replaces the status conditions with `conditions`.",
            # this->: the record's own member may be named like the argument
            f"  void SetConditions({t} conditions) {{ this->{expr} = std::move(conditions); }}",
        ]
    v1beta2 = rec.get("v1beta2_conditions")
    if v1beta2:
        out += v1beta2_accessors(pkg, res, name, v1beta2.split("."))
    for m in rec.get("methods") or []:
        out.append(f"  {m}")
    if is_kind and pkg.shared:
        out += version_member(name)
    out += ["};", ""]
    return out


def version_lines():
    """A kind of a package of shared holding knows its version per object: a spoke of the same
    shape uses the type too (New<Kind>, its registry and its field tables set the version)."""
    return [
        f"  /// The record type of this object's version: its table, name and factory.",
        f"  const {RT}::RecordType& Type() const override {{ return *version_; }}",
        f"  /// Makes this object one of the version of `type` (the record type of this kind in a version).",
        f"  void SetVersion(const {RT}::RecordType& type) {{ version_ = &type; }}",
    ]


def version_member(name):
    return [" private:", f"  const {RT}::RecordType* version_ = &codec::k{name}Record;"]


def v1beta2_accessors(pkg, res, rec, path):
    """Accessors of the `conditions` of an optional record at `path` (a status's next-version
    record): the getter answers absent while the record is, the setter makes it first."""
    t = conditions_type(pkg, res, rec, path, raw=True)
    if t[0] != "opt" or t[1][0] != "ref" or t[1][1] is not None or t[1][2] not in pkg.records:
        raise SchemaError(f"{pkg.path}: {rec}: v1beta2_conditions must name an optional local record")
    holder = t[1][2]
    fields = {f["member"]: f for f in pkg.fields[holder]}
    if "conditions" not in fields:
        raise SchemaError(f"{pkg.path}: {rec}: {holder} has no member conditions")
    ct = res.cpp(fields["conditions"]["type"])
    expr = ".".join(path)
    return [
        "  /// The conditions of the next-version status record as held; absent while that record is",
        "  /// absent, which this leaves absent.",
        f"  const {ct}& GetV1Beta2Conditions() const {{",
        f"    static const {ct} absent;",
        f"    return {expr} ? {expr}->conditions : absent;",
        "  }",
        "  /// Stores `conditions` in the next-version status record, making an empty one first.",
        f"  void SetV1Beta2Conditions({ct} conditions) {{",
        f"    if (!{expr}) {expr}.emplace();",
        f"    {expr}->conditions = std::move(conditions);",
        "  }",
    ]


def conditions_type(pkg, res, rec, path, raw=False):
    cur = rec
    t = None
    for i, key in enumerate(path):
        fields = {f["member"]: f for f in pkg.fields[cur]}
        if key not in fields:
            raise SchemaError(f"{pkg.path}: {rec}: conditions path {'.'.join(path)}: no member {key}")
        t = fields[key]["type"]
        if i + 1 < len(path):
            if t[0] != "ref" or t[1] is not None or t[2] not in pkg.records:
                raise SchemaError(f"{pkg.path}: {rec}: conditions path must go through local records")
            cur = t[2]
    return t if raw else res.cpp(t)


def list_struct(pkg, k, methods):
    name = k + "List"
    items = f"{RT}::SharedList<{k}>" if pkg.shared else f"{RT}::List<{k}>"
    return [
        f"struct {name} final : {META}::ListObject {{",
        f"  {RT}::TypeMeta type_meta;",
        f"  {META}::ListMeta metadata;",
        f"  {items} items;",
        "",
        f"  static const {RT}::FieldType& Codec() {{ return codec::k{name}; }}",
    ] + copy_lines(name, DeepCopies(pkg).needs(pkg, ("list", ("ref", None, k)))) + (version_lines() if pkg.shared else [
        f"  const {RT}::RecordType& Type() const override {{ return codec::k{name}Record; }}"]) + [
        f"  {RT}::TypeMeta& GetObjectKind() override {{ return type_meta; }}",
        f"  const {RT}::TypeMeta& GetObjectKind() const override {{ return type_meta; }}",
        f"  {META}::ListMeta& GetListMeta() override {{ return metadata; }}",
        f"  const {META}::ListMeta& GetListMeta() const override {{ return metadata; }}",
        f"  std::unique_ptr<{RT}::Object> DeepCopyObject() const override {{ return DeepCopy(); }}",
    ] + [f"  {m}" for m in methods] + (version_member(name) if pkg.shared else []) + [
        "};",
        "",
    ]


class DeepCopies:
    """The member-wise copies of records that hold shared storage (packages of shared holding,
    members marked shared, and every record holding such a record, kinds by their object
    metadata): DeepCopyInto first copies the whole record (sharing every holder), then gives each
    holder that is present new storage, member by member in declaration order, and moves the
    result into the target. Plain values and records that hold no shared storage need nothing
    further; a list of such records is copied in one piece, other lists element by element."""

    META_DIR = "pkg/api/meta/v1"

    def __init__(self, pkg):
        self.pkg = pkg
        self.memo = {}
        self._meta = None

    def meta_needs(self, name):
        """Whether the standard object metadata (ObjectMeta) or list metadata (ListMeta), which
        every kind or list kind holds, has shared storage. A tree without that package (a
        generator test's) takes the object metadata's lists and maps as shared."""
        if self._meta is None:
            if self.pkg.dir == self.META_DIR:
                self._meta = self.pkg
            elif os.path.isfile(os.path.join(self.pkg.root, self.META_DIR, "types.yaml")):
                self._meta = Package(self.pkg.root, self.META_DIR, {})
            else:
                self._meta = False
        if self._meta is False:
            return name == "ObjectMeta"
        return self.needs_record(self._meta, name)

    def needs(self, owner, t, shared=None):
        """Whether a value of type t (in package owner) holds shared storage; `shared`: the member
        itself is held shared (default: as its package holds)."""
        sh = owner.shared if shared is None else shared
        k = t[0]
        if k == "scalar":
            return owner.shared and t[1] == "raw"
        if k in ("opt", "box", "list", "map"):
            return sh or self.needs(owner, t[1], shared)
        pkg, what, name = Resolver(owner).entity(t)
        if what == "record":
            return self.needs_record(pkg, name)
        if what == "named":
            return self.needs(pkg, parse_type(pkg.named[name]))
        return False  # hand-written types copy deeply as values

    def needs_record(self, pkg, name):
        key = (pkg.dir, name)
        if key not in self.memo:
            self.memo[key] = False  # a record held inside itself is reached through a holder anyway
            self.memo[key] = (name in pkg.kinds and self.meta_needs("ObjectMeta")) or \
                any(self.needs(pkg, f["type"], f["shared"]) for f in pkg.fields[name])
        return self.memo[key]

    def record_of(self, owner, t):
        if t[0] != "ref":
            return None
        pkg, what, name = Resolver(owner).entity(t)
        if what == "named":
            return self.record_of(pkg, parse_type(pkg.named[name]))
        return (pkg, name) if what == "record" else None

    def renew(self, owner, t, src, dst, depth, shared=None):
        """Lines that give `dst`, which holds what `src` holds, new storage wherever t has shared
        storage."""
        if not self.needs(owner, t, shared):
            return []
        sh = owner.shared if shared is None else shared
        k = t[0]
        if k == "ref":
            rec = self.record_of(owner, t)
            if rec is None:
                return self.renew(*self.named(owner, t), src, dst, depth)
            return [f"{src}.DeepCopyInto(&{dst});"]
        if k == "scalar" or not self.needs(owner, t[1], shared):
            return [f"if ({src}) {dst} = {src}.Clone();"]
        if k in ("opt", "box"):
            if self.record_of(owner, t[1]):
                return [f"if ({src}) {src}->DeepCopyInto(&{dst}.emplace());"]
            inner = self.renew(owner, t[1], f"(*{src})", f"(*{dst})", depth + 1, shared)
            # a value holder already holds a copy of its own; a shared one is cloned first
            clone = [f"  {dst} = {src}.Clone();"] if sh else []
            return [f"if ({src}) {{"] + clone + ["  " + l for l in inner] + ["}"]
        i = f"i{depth}"
        if k == "list":
            v = f"v{depth}"
            if self.record_of(owner, t[1]):
                body = [f"  (*{src})[{i}].DeepCopyInto(&{v}[{i}]);"]
            else:
                body = [f"  {v}[{i}] = (*{src})[{i}];"] + [
                    "  " + l for l in self.renew(owner, t[1], f"(*{src})[{i}]", f"{v}[{i}]", depth + 1, shared)]
            return [f"if ({src}) {{", f"  auto& {v} = {dst}.emplace({src}->size());",
                    f"  for (std::size_t {i} = 0; {i} < {v}.size(); ++{i}) {{"] + ["  " + l for l in body] + [
                    "  }", "}"]
        m = f"m{depth}"
        if self.record_of(owner, t[1]):
            body = [f"  e.second.DeepCopyInto(&{m}[e.first]);"]
        else:
            body = [f"  auto& slot = {m}[e.first];", "  slot = e.second;"] + [
                "  " + l for l in self.renew(owner, t[1], "e.second", "slot", depth + 1, shared)]
        return [f"if ({src}) {{", f"  auto& {m} = {dst}.emplace();", f"  for (const auto& e : *{src}) {{"] + [
            "  " + l for l in body] + ["  }", "}"]

    def named(self, owner, t):
        pkg, _, name = Resolver(owner).entity(t)
        return pkg, parse_type(pkg.named[name])

    def definitions(self, name, fields):
        """DeepCopyInto and DeepCopy of a record (fields: the member lines, kinds' own included)."""
        pkg = self.pkg
        # Made aside and moved in last: `out` may lie inside this record (a record holding its own
        # type), and assigning it first could release the source.
        out = [f"void {name}::DeepCopyInto({name}* out) const {{", f"  {name} copy = *this;"]
        for f in fields:
            m = f["member"]
            if m == "metadata" and isinstance(f["type"], str):
                # a kind's object metadata or a list kind's list metadata
                meta = "ListMeta" if f["type"].endswith("kListMeta") else "ObjectMeta"
                if self.meta_needs(meta):
                    out.append(f"  {m}.DeepCopyInto(&copy.{m});")
                continue
            if f["type"] is None or isinstance(f["type"], str):
                continue
            out += ["  " + l for l in self.renew(pkg, f["type"], m, f"copy.{m}", 0, f.get("shared"))]
        out += ["  *out = std::move(copy);", "}", "",
                f"std::unique_ptr<{name}> {name}::DeepCopy() const {{",
                f"  auto out = std::make_unique<{name}>();",
                "  DeepCopyInto(out.get());",
                "  return out;",
                "}", ""]
        return out


class Shapes:
    """Records of a spoke package whose hub declares a record of identical shape: the same members
    in the same order, each of the same type or of a record of identical shape again, kinds on
    both sides or on neither, and no conversion of either record or of a record inside them
    written by hand. Such a pair is one C++ type, declared by the hub, with a field table per
    version, so that a conversion can share it whole.

    Schema: conversion: {hub: <import alias>, handwritten: {to_hub: [...], from_hub: [...]}};
    `generate: false` takes only the shapes from the section (no conversion functions)."""

    def __init__(self, pkg):
        self.pkg = pkg
        self.memo = {}

    @staticmethod
    def hub_of(pkg):
        conv = pkg.data.get("conversion") or {}
        alias = conv.get("hub")
        if alias is None:
            return None
        if alias not in pkg.imports:
            raise SchemaError(f"{pkg.path}: conversion hub {alias!r} is not an import")
        return pkg.imports[alias]

    @staticmethod
    def handwritten(pkg):
        hw = (pkg.data.get("conversion") or {}).get("handwritten") or {}
        return set(hw.get("to_hub") or []) | set(hw.get("from_hub") or [])

    def check(self, pkg):
        hub = self.hub_of(pkg)
        names = set(pkg.records) | {k + "List" for k in pkg.typed_kinds()}
        hub_names = set(hub.records) | {k + "List" for k in hub.typed_kinds()}
        for n in sorted(self.handwritten(pkg)):
            if n not in names or n not in hub_names:
                raise SchemaError(f"{pkg.path}: hand-written conversion of {n}, which the hub lacks")

    def identical(self, pkg, name):
        """Whether record `name` of spoke package pkg is the hub's record of that name."""
        if name.endswith("List") and name not in pkg.records and name[:-4] in pkg.typed_kinds():
            return self.identical(pkg, name[:-4]) and name not in self.handwritten(pkg)
        key = (pkg.dir, name)
        if key in self.memo:
            return self.memo[key]
        self.memo[key] = True  # a record inside itself: decided by its other members
        self.memo[key] = self.compare(pkg, name)
        return self.memo[key]

    def compare(self, pkg, name):
        hub = self.hub_of(pkg)
        if hub is None or name not in hub.records or name not in pkg.records:
            return False
        if name in self.handwritten(pkg):
            return False
        if (name in pkg.kinds) != (name in hub.kinds):
            return False
        if name in pkg.kinds and kind_layout(pkg, name) != kind_layout(hub, name):
            return False
        a, b = pkg.fields[name], hub.fields[name]
        if len(a) != len(b):
            return False
        return all(x["member"] == y["member"] and x["inline"] == y["inline"] and self.same(pkg, x["type"], hub, y["type"])
                   for x, y in zip(a, b))

    def same(self, sp, st, hp, ht):
        if st[0] in ("opt", "box") and ht[0] in ("opt", "box"):
            return self.same(sp, st[1], hp, ht[1])
        if st[0] in ("list", "map") or ht[0] in ("list", "map"):
            return st[0] == ht[0] and self.same(sp, st[1], hp, ht[1])
        if st[0] == "ref" and Resolver(sp).entity(st)[1] == "named":
            p, _, n = Resolver(sp).entity(st)
            return self.same(p, parse_type(p.named[n]), hp, ht)
        if ht[0] == "ref" and Resolver(hp).entity(ht)[1] == "named":
            p, _, n = Resolver(hp).entity(ht)
            return self.same(sp, st, p, parse_type(p.named[n]))
        if st[0] != ht[0]:
            return False
        if st[0] == "scalar":
            return st == ht
        spkg, swhat, sname = Resolver(sp).entity(st)
        hpkg, hwhat, hname = Resolver(hp).entity(ht)
        if spkg is hpkg:
            return sname == hname
        if swhat == "external" and hwhat == "external":  # declared by each package: the same C++ type?
            return Resolver(sp).cpp(st) == Resolver(hp).cpp(ht) and Resolver(sp).cpp(st).startswith("::")
        if swhat != "record" or hwhat != "record" or sname != hname or self.hub_of(spkg) is not hpkg:
            return False
        return self.identical(spkg, sname)

    def hub_cpp(self, name):
        return f"::{self.hub_of(self.pkg).ns}::{name}"


def shapes(pkg):
    """The Shapes of a spoke package of shared holding, or None. Packages holding their members
    directly keep a type of their own per version (two types cannot share storage)."""
    if not pkg.shared or Shapes.hub_of(pkg) is None:
        return None
    s = Shapes(pkg)
    s.check(pkg)
    return s


def shared_with_hub(pkg, name):
    s = shapes(pkg)
    return s is not None and s.identical(pkg, name)


OMIT = {"no": "kNo", "yes": "kEmpty", "zero": "kZero"}


def container_type(kind, holder, inner, elem, go_type):
    """A member type held in a container: an optional value or box ("opt", "box"), a list or a map."""
    content = {"list": f"std::vector<{inner}>", "map": f"std::map<std::string, {inner}>"}.get(kind, inner)
    shape = {"list": "kList", "map": "kMap"}.get(kind, "kOptional")
    return {"form": {"list": "kListForm", "map": "kMapForm"}.get(kind, "kOptionalForm"), "go": go_type,
            "elem": elem, "shape": shape, "inner": inner,
            "call": f"&{RT}::detail::ContainerCall<{holder}, {content}, {RT}::ContainerOps::Shape::{shape}>",
            "elem_size": f"{RT}::detail::kElemSize<{holder}, {content}, {RT}::ContainerOps::Shape::{shape}>"}


# Operands of one asm statement (the compiler takes at most 30).
ASM_OPERANDS = 24
# rt::Link::kRelative: added to the distance a relative link holds.
RELATIVE = "0x4000000000000000"
# rt::ContainerOps::Shape
SHAPES = {"kOptional": 0, "kList": 1, "kMap": 2}


class AsmTables:
    """The codec tables of one source file written as assembler data. Every pointer is written as
    its distance from itself plus rt::Link::kRelative, which the static linker resolves: the tables need
    no relocation when a program starts and stay in read-only pages until a codec reads them. C++
    names (objects, functions, template instances) reach the assembler as operands, so that the
    compiler writes their symbols and instantiates what they name."""

    def __init__(self, pkg, index):
        tag = pkg.ns.replace("::", "_")
        self.label_prefix = f".Lozv_{tag}_{index}_"
        self.section = f".rodata.ozv_codec.{tag}.{index}"
        self.statements = []  # (lines, operands)
        self.lines = []
        self.operands = []
        self.strings = {}
        self.containers = {}
        # The member types held in containers are written here only: "&kT<index>_<n>" names them.
        self.composite_prefix = f"&kT{index}_"

    def label(self, name):
        return self.label_prefix + name

    def _operand(self, expr):
        if expr not in self.operands:
            self.operands.append(expr)
        return f"%c{self.operands.index(expr)}"

    def line(self, text, *exprs):
        """Appends a line; `exprs` (C++ constant expressions) replace the {} in text in order."""
        if len(set(self.operands) | set(exprs)) > ASM_OPERANDS:
            self.flush()
        self.lines.append(text.format(*[self._operand(e) for e in exprs]) if exprs else text)

    def flush(self):
        if self.lines:
            self.statements.append((self.lines, self.operands))
        self.lines, self.operands = [], []

    def begin(self, symbol=None, local=None, size=0):
        """Starts an object: a C++ object declared elsewhere (`symbol`) or a local label."""
        self.line(".balign 8")
        if symbol:
            self.line(".globl {}", symbol)
            self.line(".type {}, @object", symbol)
            self.line(f".size {{}}, {size}", symbol)
            self.line("{}:", symbol)
        else:
            self.line(f"{local}:")

    def link(self, target):
        if target is None:
            self.line(".quad 0")
        elif target.startswith(self.composite_prefix):
            self.line(f".quad {self.label(target[1:])} - . + {RELATIVE}")
        elif target.startswith(".L"):
            self.line(f".quad {target} - . + {RELATIVE}")
        else:
            self.line(".quad {} - . + " + RELATIVE, target)

    def text(self, text):
        if not text:
            self.line(".quad 0")
            self.line(".quad 0")
            return
        if text not in self.strings:
            self.strings[text] = self.label(f"s{len(self.strings)}")
        self.link(self.strings[text])
        self.line(f".quad {len(text.encode())}")

    def field_type(self, go_type, form, elem=None, record=None, ops=None, symbol=None, local=None):
        self.begin(symbol, local, 48)
        self.text(go_type)
        self.link(form)
        self.link(elem)
        self.link(record)
        self.link(ops)

    def container(self, c, symbol=None, local=None):
        key = (c["call"], c["shape"])
        if key not in self.containers:
            self.containers[key] = self.label(f"c{len(self.containers)}")
            self.begin(local=self.containers[key])
            self.link(c["call"])
            self.line(f".byte {SHAPES[c['shape']]}")
            self.line(".zero 3")
            self.line(".long {}", c["elem_size"])
        self.field_type(c["go"], f"&{RT}::detail::{c['form']}", elem=c["elem"], ops=self.containers[key],
                        symbol=symbol, local=local)

    def record_type(self, symbol, name, go_package, fields, count, codec, make, is_list, keys, types):
        self.begin(symbol, size=88)
        self.text(name)
        self.text(go_package)
        self.link(fields)
        self.line(f".quad {count}")
        self.link(codec)
        self.link(make)
        self.line(f".byte {1 if is_list else 0}")
        self.line(".zero 7")
        self.link(keys)
        self.link(types)

    def form(self, local, encode, decode, empty, zero):
        self.begin(local=local)
        for fn in (encode, decode, empty, zero):
            self.link(fn)

    def array(self, local, targets):
        self.begin(local=local)
        for t in targets:
            self.link(t)

    def function(self, name):
        """A function that is never called, whose body holds the assembler statements."""
        for text, label in self.strings.items():
            self.line(f"{label}:")
            self.line(f".ascii {asm_string(text)}")
        self.flush()
        out = ["// The codec tables; the function only carries them and is never called.",
               f"[[gnu::used]] void {name}() {{"]
        for lines, operands in self.statements:
            body = [f".pushsection {self.section},\"a\",@progbits"] + lines + [".popsection"]
            # Always with operand lists, so that % is read the same way in every statement.
            out.append("  asm(" + "\n      ".join(cpp_string(l + "\n") for l in body) + "\n      :\n      : " +
                       ", ".join(f'"i"({o})' for o in operands) + ");")
        out.append("}")
        return out


def asm_string(text):
    """An assembler string of text (UTF-8), escaped so that it passes asm's % operands too
    (% { | } are the operand and dialect marks of the compiler's asm templates)."""
    return quoted_string(text, '"\\', "%{|}")


class FieldText:
    """The key text and the type list that the field tables of one source file index, so that
    the tables themselves hold no pointers."""

    def __init__(self, index):
        self.index = index
        self.text = ""
        self.key_at = {}
        self.types = []
        self.type_at = {}

    @property
    def keys_name(self):
        return f"kKeys{self.index}"

    @property
    def types_name(self):
        return f"kTypes{self.index}"

    def key(self, key):
        if key not in self.key_at:
            if len(key.encode()) > 0xFFFF:
                raise SchemaError(f"JSON key {key[:40]!r}... is longer than 65535 bytes")
            self.key_at[key] = len(self.text.encode())
            self.text += key
        return self.key_at[key], len(key.encode())

    def type(self, codec):
        if codec not in self.type_at:
            if len(self.types) > 0xFFFF:
                raise SchemaError("more than 65536 member types in one source file")
            self.type_at[codec] = len(self.types)
            self.types.append(codec)
        return self.type_at[codec]

    def definitions(self, tables):
        """The key text (C++); the type list goes to the assembler tables."""
        if not self.types:
            return []
        tables.array(tables.label(self.types_name), self.types)
        return [f"constexpr char {self.keys_name}[] = {cpp_string(self.text)};"]


def cpp_string(text):
    """A C++ string literal of text (UTF-8): printable ASCII as is, other bytes as octal escapes."""
    return quoted_string(text, '"\\?')


def quoted_string(text, backslashed, percented=""):
    """Text (UTF-8) in double quotes: the characters of `backslashed` after a backslash, those of
    `percented` after a %, other printable ASCII as is, other bytes as octal escapes."""
    out = []
    for b in text.encode():
        c = chr(b)
        if c in backslashed:
            out.append("\\" + c)
        elif c in percented:
            out.append("%" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    return '"' + "".join(out) + '"'


def field_entry(res, tab, owner, f):
    codec = res.codec(f["type"], f.get("shared"))
    acc = f"offsetof({owner}, {f['member']})"
    key_at, key_size = tab.key("" if f["inline"] else f["key"])
    inline = "true" if f["inline"] else "false"
    return f'    {{{key_at}, {key_size}, {tab.type(codec)}, {acc}, {RT}::Omit::{OMIT[f["omit"]]}, {inline}}},'


def record_tables(pkg, res, tab, tables, name, fields, is_kind=False, is_list=False):
    """The member table and the make function of a record (C++); its record type and field type go to
    the assembler tables."""
    out = []
    arr = f"k{name}Fields"
    if fields:
        out.append(f"constinit const {RT}::Field {arr}[] = {{")
        out += [field_entry(res, tab, name, f) for f in fields]
        out.append("};")
    versioned = (is_kind or is_list) and pkg.shared
    make = None
    if is_kind or is_list:
        make = f"&Make{name}"
        out.append(f"std::unique_ptr<{RT}::Object> Make{name}([[maybe_unused]] const {RT}::RecordType& self) {{")
        out.append(f"  auto o = std::make_unique<{name}>();")
        if versioned:
            out.append("  o->SetVersion(self);")
        out.append("  return o;")
        out.append("}")
    record = f"&k{name}Record"
    tables.record_type(record, name, pkg.go_package, arr if fields else None, len(fields), f"&k{name}", make,
                       is_list, tab.keys_name if fields else None,
                       tables.label(tab.types_name) if fields else None)
    form = f"&{RT}::detail::kRecordForm"
    if versioned:
        form = tables.label(f"v{name}")
        tables.form(form, f"&{RT}::detail::EncodeRecord", f"&{RT}::detail::DecodeVersioned<{name}>",
                    f"&{RT}::detail::NeverEmpty", f"&{RT}::detail::RecordZero")
    tables.field_type(f"{pkg.go_package}.{name}", form, record=record, symbol=f"&k{name}")
    return out


def kind_layout(pkg, name):
    """The members of a kind in declaration order: the type metadata and the object metadata first,
    unless the record's `layout` places them (every member named once)."""
    own = [f["member"] for f in pkg.fields[name]]
    layout = pkg.records[name].get("layout")
    if layout is None:
        return ["type_meta", "metadata"] + own
    want = sorted(own + ["type_meta", "metadata"])
    if not isinstance(layout, list) or sorted(str(m) for m in layout) != want:
        raise SchemaError(f"{pkg.path}: {name}: layout must name type_meta, metadata and every member once")
    return [str(m) for m in layout]


def kind_fields(pkg, name):
    tm = {"member": "type_meta", "key": "", "type": None, "omit": "no", "inline": True}
    md = {"member": "metadata", "key": "metadata", "type": None, "omit": "no", "inline": False}
    by_member = {f["member"]: f for f in pkg.fields[name]}
    by_member["type_meta"] = tm
    by_member["metadata"] = md
    return [by_member[m] for m in kind_layout(pkg, name)]


class KindResolver(Resolver):
    """Resolves the implicit members of kinds and list kinds too."""

    def codec(self, t, shared=None):
        if isinstance(t, str):
            return t
        return super().codec(t, shared)


def source_chunk(pkg, names, index):
    res = KindResolver(pkg, f"kT{index}_")
    tab = FieldText(index)
    tables = AsmTables(pkg, index)
    body = []
    copies = DeepCopies(pkg)
    copy_defs = []
    for name in names:
        if name in pkg.named:
            t = parse_type(pkg.named[name])
            go_type = f"{pkg.go_package}.{name}"
            if t[0] == "scalar" and t[1] in ("string", "bool"):
                form = "kTextForm" if t[1] == "string" else "kBoolForm"
                tables.field_type(go_type, f"&{RT}::detail::{form}", symbol=f"&k{name}")
            elif t[0] in ("list", "map"):
                inner = res.cpp(t[1])
                holder = f"{RT}::List<{inner}>" if t[0] == "list" else f"{RT}::Map<{inner}>"
                tables.container(container_type(t[0], holder, inner, res.codec(t[1]), go_type), symbol=f"&k{name}")
            else:
                raise SchemaError(f"{pkg.path}: named type {name}: only text, flag, list and map types can be named")
            continue
        fields = pkg.fields[name]
        is_kind = name in pkg.kinds
        if is_kind:
            fields = [dict(f) for f in kind_fields(pkg, name)]
            for f in fields:
                if f["member"] == "type_meta":
                    f["type"] = f"&{RT}::codec::kTypeMeta"
                elif f["member"] == "metadata":
                    f["type"] = f"&{META}::codec::kObjectMeta"
        body += record_tables(pkg, res, tab, tables, name, fields, is_kind=is_kind)
        hub_typed = shared_with_hub(pkg, name)
        if not hub_typed and pkg.records[name].get("copies", True) is not False and copies.needs_record(pkg, name):
            copy_defs += copies.definitions(name, fields)
        if is_kind:
            lf = [
                {"member": "type_meta", "key": "", "type": f"&{RT}::codec::kTypeMeta", "omit": "no", "inline": True},
                {"member": "metadata", "key": "metadata", "type": f"&{META}::codec::kListMeta", "omit": "no",
                 "inline": False},
                {"member": "items", "key": "items", "type": ("list", ("ref", None, name)), "omit": "no",
                 "inline": False},
            ]
            body += record_tables(pkg, res, tab, tables, name + "List", lf, is_list=True)
            if not hub_typed and copies.needs(pkg, lf[2]["type"]):
                copy_defs += copies.definitions(name + "List", lf)
    out = [f"// Generated by tools/apigen from {pkg.dir}/types.yaml; do not edit.", "",
           f'#include "{pkg.dir}/types.gen.h"', "", "#include <cstddef>", "",
           "// Members are found by their offsets; the kinds are not standard-layout types but have no",
           "// virtual bases, for which the compiler gives offsets.",
           '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "",
           f"namespace {pkg.ns}::codec {{", "namespace {", ""]
    for n, c in res.composites:
        tables.container(c, local=tables.label(n))
    out += tab.definitions(tables)
    out += [""] + body + [""] + tables.function(f"WriteTables{index}") + ["", "}  // namespace",
                                                                    f"}}  // namespace {pkg.ns}::codec", ""]
    text = "\n".join(out).replace(RT + "::", "rt::")
    text = text.replace("namespace {\n", "namespace {\n\nnamespace rt = ::pkg::api::runtime;\n", 1)
    if copy_defs:
        text += "\n".join([f"namespace {pkg.ns} {{", ""] + copy_defs + [f"}}  // namespace {pkg.ns}", ""])
    return text


def register_source(pkg):
    # A spoke may name its conversions' registration, written by hand, as the builder's next step.
    register = (pkg.data.get("conversion") or {}).get("register")
    steps = "&AddKnownTypes" + (f", &{register}" if register else "")
    out = [f"// Generated by tools/apigen from {pkg.dir}/types.yaml; do not edit.", "",
           f'#include "{pkg.dir}/types.gen.h"', '#include "pkg/api/meta/v1/register.h"',
           "", f"namespace {pkg.ns} {{", "", "namespace {", "",
            f"constinit const {RT}::RecordType* const kPrototypes[] = {{"]
    for k in pkg.kinds:
        out.append(f"    &codec::k{k}Record, &codec::k{k}ListRecord,")
    out += [
        "};",
        "",
        f"::platform::errors::Status AddKnownTypes({RT}::Scheme& scheme) {{",
        "  for (const auto* type : kPrototypes)",
        "    if (auto st = scheme.AddKnownType(SchemeGroupVersion(), *type); !st) return st;",
        f"  return {META}::AddToGroupVersion(scheme, SchemeGroupVersion());",
        "}",
        "",
        "}  // namespace",
        "",
        *([f"::platform::errors::Status {register}({RT}::Scheme& scheme);", ""] if register else []),
        f"const {RT}::GroupVersion& SchemeGroupVersion() {{",
        f'  static const {RT}::GroupVersion gv{{"{pkg.group}", "{pkg.version}"}};',
        "  return gv;",
        "}",
        "",
        f"std::span<const {RT}::RecordType* const> KindPrototypes() {{ return kPrototypes; }}",
        "",
        f"{RT}::SchemeBuilder& GetSchemeBuilder() {{",
        f"  static {RT}::SchemeBuilder builder{{{steps}}};",
        "  return builder;",
        "}",
        "",
        f"::platform::errors::Status AddToScheme({RT}::Scheme& scheme) {{ return GetSchemeBuilder().AddToScheme(scheme); }}",
        "",
    ]
    shape = shapes(pkg)
    for k in pkg.kinds:
        for name in (k, k + "List"):
            if shape and shape.identical(pkg, name):
                out += [f"{name} New{name}() {{", f"  {name} o;", f"  o.SetVersion(codec::k{name}Record);",
                        "  return o;", "}", ""]
    out += [f"}}  // namespace {pkg.ns}", ""]
    return "\n".join(out)


def type_desc(c):
    if c[0] in ("opt", "box"):
        return "optional " + type_desc(c[1])
    if c[0] == "list":
        return "list of " + type_desc(c[1])
    if c[0] == "map":
        return "map of " + type_desc(c[1])
    return c[-1]


class Conversions:
    """The conversions between the records of a spoke package and those of the same names in its hub.

    Schema: conversion: {hub: <import alias>, handwritten: {to_hub: [Record...], from_hub: [Record...]}}.
    For every record name both packages declare (kinds and their list kinds included) the
    generator writes autoConvert_<a>_<R>_To_<b>_<R> for both directions, and Convert_... that
    calls it unless the schema names that direction as written by hand.
    """

    INLINE = False

    def __init__(self, pkg):
        conv = pkg.data.get("conversion") or {}
        self.pkg = pkg
        alias = conv.get("hub")
        if alias not in pkg.imports:
            raise SchemaError(f"{pkg.path}: conversion hub {alias!r} is not an import")
        self.hub = pkg.imports[alias]
        hw = conv.get("handwritten") or {}
        self.handwritten = {("to", n) for n in hw.get("to_hub") or []} | {("from", n) for n in hw.get("from_hub") or []}
        self.pairs = sorted(self.names(pkg) & self.names(self.hub))
        for _, n in self.handwritten:
            if n not in self.pairs:
                raise SchemaError(f"{pkg.path}: hand-written conversion of {n}, which the hub lacks")

    @staticmethod
    def names(pkg):
        out = set(pkg.records)
        out |= {k + "List" for k in pkg.typed_kinds()}
        return out

    def fields(self, pkg, name):
        """(member, canonical type) of a record, kinds and list kinds with their own members."""
        if name.endswith("List") and name[:-4] in pkg.typed_kinds() and name not in pkg.records:
            return [("metadata", ("ext", "ListMeta")), ("items", ("list", ("local", name[:-4])))]
        out = []
        if name in pkg.kinds:
            out.append(("metadata", ("ext", "ObjectMeta")))
        for f in pkg.fields[name]:
            if f["inline"] and not self.INLINE:
                raise SchemaError(f"{pkg.path}: {name}: inline members are not converted")
            out.append((f["member"], self.canon(pkg, f["type"])))
        return out

    def canon(self, pkg, t):
        k = t[0]
        if k == "scalar":
            return t
        if k in ("opt", "list", "map", "box"):
            return (k, self.canon(pkg, t[1]))
        _, alias, name = t
        owner = pkg.imports[alias] if alias else pkg
        if name in owner.named:
            return self.canon(owner, parse_type(owner.named[name]))
        if name in owner.records and owner in (self.pkg, self.hub):
            return ("local", name)
        return ("ext", owner.dir, name)

    @staticmethod
    def has_local(c):
        if c[0] == "local":
            return True
        return c[0] in ("opt", "list", "map", "box") and Conversions.has_local(c[1])

    def cpp(self, pkg, name):
        return f"::{pkg.ns}::{name}"

    def fname(self, prefix, a, b, name):
        return f"{prefix}_{a.go_package}_{name}_To_{b.go_package}_{name}"

    def signature(self, prefix, a, b, name):
        return (f"::platform::errors::Status {self.fname(prefix, a, b, name)}(const {self.cpp(a, name)}& in, "
                f"{self.cpp(b, name)}* out, {RT}::ConversionScope* s)")

    def directions(self):
        return [("to", self.pkg, self.hub), ("from", self.hub, self.pkg)]

    def direction(self, source):
        return "to" if source is self.pkg else "from"

    def header(self):
        pkg = self.pkg
        out = ["#pragma once", f"// Generated by tools/apigen from {pkg.dir}/types.yaml; do not edit.", "",
               f'#include "{pkg.dir}/types.gen.h"', f'#include "{self.hub.dir}/types.gen.h"',
               '#include "pkg/api/runtime/scheme.h"', "", f"namespace {pkg.ns} {{", ""]
        for name in self.pairs:
            for d, a, b in self.directions():
                out.append(self.signature("autoConvert", a, b, name) + ";")
                hw = " (written by hand)" if (d, name) in self.handwritten else ""
                out.append(f"/// The conversion that callers use{hw}.")
                out.append(self.signature("Convert", a, b, name) + ";")
            out.append("")
        out += ["/// Adds the conversions of this package to the hub to a registry: the generated ones, then",
                "/// those written by hand, each pair in both directions, in the order of the records' names.",
                f"::platform::errors::Status RegisterConversions({RT}::Scheme& scheme);", "",
                f"}}  // namespace {pkg.ns}", ""]
        return "\n".join(out)

    def body(self, a, b, name):
        src = dict(self.fields(a, name))
        dst = dict(self.fields(b, name))
        lines = []
        for member, sc in self.fields(a, name):
            if member not in dst:
                lines.append(f"  // {member}: not in {b.go_package}.{name}; dropped.")
            elif sc != dst[member] and (self.direction(a), name) in self.handwritten:
                lines.append(f"  // {member}: the types differ; converted by hand.")
            elif sc != dst[member]:
                raise SchemaError(f"{a.path}: {name}.{member} differs between {a.go_package} and {b.go_package}; "
                                  f"name the conversion of {name} as written by hand")
            else:
                lines += self.field(a, b, name, member, sc)
        for member in dst:
            if member not in src:
                lines.append(f"  // {member}: not in {a.go_package}.{name}; left as it was.")
        return lines

    def field(self, a, b, name, member, sc):
        """The lines that convert `member`, of the same canonical type sc on both sides."""
        if not self.has_local(sc):
            return [f"  out->{member} = in.{member};"]
        if sc[0] == "local":
            f = self.fname("Convert", a, b, sc[1])
            return [f"  if (auto st = {f}(in.{member}, &out->{member}, s); !st) return st;"]
        if sc[0] in ("opt", "box") and sc[1][0] == "local":
            f = self.fname("Convert", a, b, sc[1][1])
            return [f"  if (in.{member}) {{",
                    f"    if (auto st = {f}(*in.{member}, &out->{member}.emplace(), s); !st) return st;",
                    "  } else {", f"    out->{member}.reset();", "  }"]
        if sc[0] == "list" and sc[1][0] == "local":
            f = self.fname("Convert", a, b, sc[1][1])
            return [f"  if (in.{member}) {{",
                    f"    auto& items = out->{member}.emplace(in.{member}->size());",
                    f"    for (std::size_t i = 0; i < items.size(); ++i)",
                    f"      if (auto st = {f}((*in.{member})[i], &items[i], s); !st) return st;",
                    "  } else {", f"    out->{member}.reset();", "  }"]
        raise SchemaError(f"{a.path}: {name}.{member}: no generated conversion for {type_desc(sc)}")

    def functions(self, names):
        """The automatic and the generated public conversions of `names`, both directions."""
        out = []
        for name in names:
            for d, a, b in self.directions():
                out.append(self.signature("autoConvert", a, b, name) + " {")
                out += self.body(a, b, name)
                out += ["  (void)in;", "  (void)out;", "  (void)s;", "  return {};", "}", ""]
                if (d, name) not in self.handwritten:
                    out.append(self.signature("Convert", a, b, name) + " {")
                    out.append(f"  return {self.fname('autoConvert', a, b, name)}(in, out, s);")
                    out += ["}", ""]
        return out

    def source(self):
        pkg = self.pkg
        out = [f"// Generated by tools/apigen from {pkg.dir}/types.yaml; do not edit.", "",
               f'#include "{pkg.dir}/conversion.gen.h"', "", "#include <cstddef>", "",
               f"namespace {pkg.ns} {{", ""]
        out += self.functions(self.pairs)
        out += [f"::platform::errors::Status RegisterConversions({RT}::Scheme& scheme) {{"]
        for handwritten in (False, True):
            add = "AddConversionFunc" if handwritten else "AddGeneratedConversionFunc"
            for name in self.pairs:
                for d, a, b in self.directions():
                    if ((d, name) in self.handwritten) != handwritten:
                        continue
                    out += [
                        f"  if (auto st = scheme.{add}(",
                        f"          ::{a.ns}::codec::k{name}Record, ::{b.ns}::codec::k{name}Record,",
                        f"          [](const void* in, void* out, {RT}::ConversionScope* s) {{",
                        f"            return {self.fname('Convert', a, b, name)}(*static_cast<const {self.cpp(a, name)}*>(in),",
                        f"                static_cast<{self.cpp(b, name)}*>(out), s);",
                        "          });",
                        "      !st)",
                        "    return st;",
                    ]
        out += ["  return {};", "}", "", f"}}  // namespace {pkg.ns}", ""]
        return "\n".join(out)


class SharedConversions(Conversions):
    """The conversions of a spoke package of shared holding, where source and target share storage.

    Fields are matched by name in the source's order; a field only one side declares is dropped or
    left as it was, and the type metadata of kinds is never written. Then, by what a field holds:
    - the same type on both sides (values, texts, shared lists, maps, optional values, the object
      and list metadata, records of identical shape held optionally or as a list): assigned, so
      that target and source share the storage;
    - a record of the spoke or the hub held directly (identical shape or not): filled in place by
      that record's public conversion;
    - an optional record or a list of records whose shapes differ: a new record, or a new list of
      the source's length, filled item by item by the public conversion (through the helpers of
      pkg/api/runtime/convert.h); the first error is returned at once.
    Records of the sub-record packages (imports whose own hub is imported by the hub) that differ
    in shape are converted by the functions written by hand that the sub-record package's
    `conversion.functions` names: {to_hub: <dir>, from_hub: <dir>}, each declared in
    <dir>/conversion.h. The generated code is split over several sources; registering the
    conversions in a registry is not generated here."""

    PAIRS_PER_FILE = 35
    INLINE = True  # an embedded record is converted in place like a record held directly

    def __init__(self, pkg):
        super().__init__(pkg)
        self.shapes = Shapes(pkg)
        self.shapes.check(pkg)
        self.sub = {}  # dir of a spoke or hub sub-record package -> (spoke package, hub package)
        hub_imports = {p.dir: p for p in self.hub.imports.values()}
        for ipkg in pkg.imports.values():
            if ipkg is self.hub or not (ipkg.data.get("conversion") or {}).get("hub"):
                continue
            h = Shapes.hub_of(ipkg)
            if h.dir in hub_imports:
                self.sub[ipkg.dir] = (ipkg, h)
                self.sub[h.dir] = (ipkg, h)
                self.check_functions(ipkg)

    @staticmethod
    def check_functions(spoke):
        """The directories of a sub-record package's hand-written conversions become an include
        path and a namespace: plain directory names only."""
        funcs = (spoke.data.get("conversion") or {}).get("functions") or {}
        if not isinstance(funcs, dict) or set(funcs) - {"to_hub", "from_hub"}:
            raise SchemaError(f"{spoke.path}: conversion.functions takes to_hub and from_hub")
        for d in funcs.values():
            if not isinstance(d, str) or not re.fullmatch(r"[a-z][a-z0-9_]*(/[a-z][a-z0-9_]*)*", d):
                raise SchemaError(f"{spoke.path}: conversion.functions: {d!r} is not a directory of the tree")

    def canon(self, pkg, t):
        if t[0] == "ref":
            owner = pkg.imports[t[1]] if t[1] else pkg
            name = t[2]
            if owner.dir in self.sub and name in owner.records:
                spoke, hub = self.sub[owner.dir]
                if self.shapes.identical(spoke, name):
                    return ("ext", hub.dir, name)  # one C++ type for both versions
                return ("sub", spoke.dir, name)
        return super().canon(pkg, t)

    def identical(self, name):
        return self.shapes.identical(self.pkg, name)

    def convert_fn(self, a, b, c):
        """The public conversion of the record of canonical type c from version a to b."""
        if c[0] == "local":
            return self.fname("Convert", a, b, c[1])
        spoke, hub = self.sub[c[1]]
        d = self.direction(a)
        dirs = (spoke.data.get("conversion") or {}).get("functions") or {}
        where = dirs.get("to_hub" if d == "to" else "from_hub")
        if not where:
            raise SchemaError(f"{spoke.path}: {c[2]} differs from {hub.go_package}.{c[2]}: name the directory of "
                              f"its conversions in conversion.functions")
        sa, sb = (spoke, hub) if d == "to" else (hub, spoke)
        return f"::{namespace_of(where)}::{self.fname('Convert', sa, sb, c[2])}"

    def sub_headers(self):
        out = []
        for spoke, _ in sorted(set(self.sub.values()), key=lambda p: p[0].dir):
            funcs = (spoke.data.get("conversion") or {}).get("functions") or {}
            out += [f'#include "{funcs[k]}/conversion.h"' for k in ("to_hub", "from_hub") if funcs.get(k)]
        return out

    def converts(self, c):
        """Whether a value of canonical type c needs a nested conversion."""
        if c[0] == "sub":
            return True
        if c[0] == "local":
            return True
        return c[0] in ("opt", "list", "map", "box") and self.converts(c[1])

    def field(self, a, b, name, member, sc):
        shared = sc[0] in ("opt", "list", "map") and sc[1][0] == "local" and self.identical(sc[1][1])
        if not self.converts(sc) or shared:
            return [f"  out->{member} = in.{member};"]
        if sc[0] in ("local", "sub"):
            f = self.convert_fn(a, b, sc)
            return [f"  if (auto st = {f}(in.{member}, &out->{member}, s); !st) return st;"]
        if sc[0] in ("opt", "list") and sc[1][0] in ("local", "sub"):
            helper = "ConvertOptional" if sc[0] == "opt" else "ConvertList"
            f = self.convert_fn(a, b, sc[1])
            return [f"  if (auto st = {RT}::{helper}(in.{member}, out->{member}, &{f}, s); !st) return st;"]
        raise SchemaError(f"{a.path}: {name}.{member}: no generated conversion for {type_desc(sc)}")

    def classify(self, a, b, name):
        """(member, rule, holding form, nested record) of each field of `name` both versions declare:
        rule "copied", "taken over" (a version-specific record of identical shape held optionally
        or as a list) or "converted"."""
        dst = dict(self.fields(b, name))
        out = []
        for member, sc in self.fields(a, name):
            if member not in dst:
                continue
            if sc != dst[member]:
                out.append((member, "by hand", "", ""))
                continue
            form = {"opt": "optional", "box": "optional", "list": "list", "map": "map"}.get(sc[0], "directly")
            inner = sc[1] if form != "directly" else sc
            if inner[0] == "local":
                nested = inner[1]
            elif inner[0] == "sub" or (inner[0] == "ext" and inner[1] in self.sub):
                sub = self.sub[inner[1]][0]
                nested = f"{sub.go_package}.{inner[-1]}"
            else:
                out.append((member, "copied", form, ""))
                continue
            identical = inner[0] == "ext" or (inner[0] == "local" and self.identical(inner[1]))
            rule = "taken over" if identical and form != "directly" else "converted"
            out.append((member, rule, form, nested))
        return out

    def tables(self):
        """The conversion tables as lines of text: the record pairs, the directions written by hand,
        the fields converted by a nested conversion, the one-sided fields, the fields taken over
        whole, and the records whose conversions are copies alone. Members are named as in C++."""
        pkg, hub = self.pkg, self.hub
        lines = [f"pair {n}" for n in self.pairs]
        lines += [f"handwritten {'to_hub' if d == 'to' else 'from_hub'} {n}" for d, n in sorted(self.handwritten)]
        for name in self.pairs:
            spoke_f = dict(self.fields(pkg, name))
            hub_f = dict(self.fields(hub, name))
            named = False
            for member, rule, form, nested in self.classify(pkg, hub, name):
                if rule == "converted":
                    lines.append(f"converted {name} {member} {form} {nested}")
                    named = True
                elif rule == "taken over":
                    lines.append(f"taken-over {name} {member} {form} {nested}")
            for member in hub_f:
                if member not in spoke_f:
                    lines.append(f"hub-only {name} {member}")
                    named = True
            for member in spoke_f:
                if member not in hub_f:
                    lines.append(f"spoke-only {name} {member}")
                    named = True
            if not named:
                lines.append(f"plain-copy {name}")
        hw = len(self.handwritten)
        n = len(self.pairs)
        lines.append(f"functions {4 * n}: automatic {2 * n}, generated public {2 * n - hw}, hand-written {hw}")
        return "\n".join(lines) + "\n"

    def header(self):
        text = super().header()
        start = text.index("/// Adds the conversions of this package")
        end = text.index("\n\n", text.index("RegisterConversions"))
        return text[:start] + text[end + 2:]

    def chunks(self):
        n = self.PAIRS_PER_FILE
        return [self.pairs[i:i + n] for i in range(0, len(self.pairs), n)]

    def source_part(self, names):
        pkg = self.pkg
        out = [f"// Generated by tools/apigen from {pkg.dir}/types.yaml; do not edit.", "",
               f'#include "{pkg.dir}/conversion.gen.h"', "", '#include "pkg/api/runtime/convert.h"']
        out += self.sub_headers() + ["", f"namespace {pkg.ns} {{", ""]
        out += self.functions(names)
        out += [f"}}  // namespace {pkg.ns}", ""]
        return "\n".join(out)


def plan(pkg):
    """The output files (relative to the output root) with their generators."""
    res = Resolver(pkg)
    order = topo_order(pkg, res)
    files = [(f"{pkg.dir}/types.gen.h", lambda: header(pkg, Resolver(pkg), order))]
    chunks = [order[i:i + RECORDS_PER_FILE] for i in range(0, len(order), RECORDS_PER_FILE)]
    for i, names in enumerate(chunks):
        files.append((f"{pkg.dir}/types_{i}.gen.cpp", lambda names=names, i=i: source_chunk(pkg, names, i)))
    if pkg.group is not None:
        files.append((f"{pkg.dir}/register.gen.cpp", lambda: register_source(pkg)))
    if pkg.data.get("conversion") and pkg.data["conversion"].get("generate", True) is not False:
        conv = SharedConversions(pkg) if pkg.shared else Conversions(pkg)
        files.append((f"{pkg.dir}/conversion.gen.h", conv.header))
        if pkg.shared:
            for i, names in enumerate(conv.chunks()):
                files.append((f"{pkg.dir}/conversion_{i}.gen.cpp", lambda names=names: conv.source_part(names)))
        else:
            files.append((f"{pkg.dir}/conversion.gen.cpp", conv.source))
    return files


def schema_files(pkg, seen=None):
    seen = seen if seen is not None else {}
    seen[pkg.dir] = pkg.path
    for ipkg in pkg.imports.values():
        if ipkg.dir not in seen:
            schema_files(ipkg, seen)
    return list(seen.values())


_MADE_DIRS = set()  # folders known to exist
_NEW_DIRS = set()   # folders this run made: nothing to compare in them


def write_if_changed(path, text):
    """Writes text to path unless the file holds it already (so the build sees no change); a file
    that is there is replaced by the rename of a complete one. Plain system calls: the platform
    profile writes some 14,000 headers per run."""
    data = text.encode()
    folder = os.path.dirname(path)
    if folder not in _MADE_DIRS:
        if not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
            _NEW_DIRS.add(folder)
        _MADE_DIRS.add(folder)
    fd = -1
    if folder not in _NEW_DIRS:
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            fd = -1
    if fd >= 0:
        try:
            chunks = []
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            os.close(fd)
        if b"".join(chunks) == data:
            return
        target = path + ".tmp"
    else:
        target = path  # a new file: a run killed while writing it leaves a file the next run rewrites
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    if target != path:
        os.replace(target, path)


HOLDING = {"opt": "optional", "box": "optional", "list": "list", "map": "map"}
PRESENCE = {"no": "always", "yes": "if set", "zero": "if not zero"}


def field_tables(pkg):
    """The records' field tables as text, for comparing a package with the tables it was made from."""
    out = []
    for name, rec in pkg.records.items():
        out.append(f"{name}")
        if name in pkg.kinds:
            out.append("  (type and object metadata, list kind " + name + "List)")
        for f in pkg.fields[name]:
            t = f["type"]
            if f["inline"]:
                out.append(f"  (inline) {type_text(t)} {'optional' if t[0] == 'opt' else 'direct'} inline")
                continue
            holding = HOLDING.get(t[0], "direct")
            if t in (("ref", "apiextv1", "JSON"), ("scalar", "raw")):
                holding = "raw"
            tag = (rec or {}).get("tags", {}).get(f["member"])
            out.append(f"  {f['key']} {type_text(t)} {holding} {PRESENCE[f['omit']]}" + (f' tag "{tag}"' if tag else ""))
    for name, t in pkg.named.items():
        out.append(f"{name} = {t}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", required=True, help="source tree root")
    ap.add_argument("--dir", required=True, help="package directory under the root")
    ap.add_argument("--out", help="output root (the build tree's gen directory)")
    ap.add_argument("--list", action="store_true", help="print the outputs and the schema files read, one a line")
    ap.add_argument("--profile", default="kubernetes", choices=["kubernetes", "platform"],
                    help="the schema's profile (platform: the virtualization platform's data types)")
    ap.add_argument("--shards", type=int, default=1, help="platform profile: number of generated sources")
    ap.add_argument("--type-headers", action="store_true",
                    help="platform profile: also a header per named type, holding what it needs and no more")
    ap.add_argument("--fields", action="store_true",
                    help="print each record's field table (key, type, holding, presence) and stop")
    ap.add_argument("--conversions", action="store_true",
                    help="print the conversion tables of a spoke package of shared holding and stop")
    args = ap.parse_args()
    if args.profile == "platform":
        return platform_main(args, ap)
    try:
        pkg = Package(args.root, args.dir, {})
        if args.fields:
            sys.stdout.write(field_tables(pkg))
            return 0
        if args.conversions:
            if not pkg.shared or not (pkg.data.get("conversion") or {}).get("hub"):
                raise SchemaError(f"{pkg.path}: not a spoke package of shared holding")
            sys.stdout.write(SharedConversions(pkg).tables())
            return 0
        files = plan(pkg)
        if args.list:
            for rel, _ in files:
                print(f"out:{rel}")
            deps = schema_files(pkg)
            meta = os.path.join(args.root, DeepCopies.META_DIR, "types.yaml")
            # the kinds' copies follow the object metadata's holding
            if pkg.kinds and meta not in deps and os.path.isfile(meta):
                deps.append(meta)
            for s in deps:
                print(f"dep:{s}")
            return 0
        if not args.out:
            ap.error("--out is required")
        for rel, make in files:
            write_if_changed(os.path.join(args.out, rel), make())
    except SchemaError as e:
        print(f"apigen: {e}", file=sys.stderr)
        return 1
    return 0


def platform_main(args, ap):
    sys.dont_write_bytecode = True  # the build writes nothing into the source tree
    import platform_profile as pp

    if args.shards < 1 or args.shards > 255:
        ap.error("--shards must be 1 to 255")
    if args.list:
        # Without type headers the outputs follow from the arguments alone: listing never reads
        # the schema. The type headers follow from its names; with --out the list of them is
        # written too (only when it changed), so that the build can depend on it.
        outs = pp.outputs(args.dir, args.shards)
        if args.type_headers:
            try:
                names = pp.type_names(args.root, args.dir, args.shards)
            except pp.SchemaError as e:
                print(f"apigen: {e}", file=sys.stderr)
                return 1
            outs += pp.type_header_outputs(args.dir, names)
            if args.out:
                write_if_changed(os.path.join(args.out, args.dir, pp.TYPE_HEADER_LIST), "".join(n + "\n" for n in names))
        for rel in outs:
            print(f"out:{rel}")
        print(f"dep:{os.path.join(args.root, args.dir, 'types.yaml')}")
        return 0
    if not args.out:
        ap.error("--out is required")
    try:
        files, _ = pp.generate(args.root, args.dir, args.shards, args.type_headers)
        for rel, text in files:
            write_if_changed(os.path.join(args.out, rel), text)
        if args.type_headers:
            # Headers of types the schema no longer has would still compile: they go.
            made = {os.path.join(args.out, rel) for rel, _ in files}
            for sub in ("defs", "records"):
                folder = os.path.join(args.out, args.dir, sub)
                for name in os.listdir(folder):
                    path = os.path.join(folder, name)
                    stale = name.endswith(".gen.h") or name.endswith(".gen.h.tmp")  # .tmp: a killed run's
                    if path not in made and stale and (os.path.islink(path) or os.path.isfile(path)):
                        os.remove(path)
    except pp.SchemaError as e:
        print(f"apigen: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
