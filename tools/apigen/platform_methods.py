"""The remote-method stubs of the platform API: one C++ function per method element that the types
schema marks with `stub: true` (a method entry, or a record written out as a method element with
its `<M>Response` and `<M>Body` records beside it).

The package's own schema (`methods.yaml`) names the types package and the shard count:

  profile: platform-methods
  types: stratolink/oxla25/types     # the schema whose marked methods get stubs
  namespace: stratolink::oxla25::methods
  shards: 4                          # must equal SHARDS of the build

Outputs (they follow from the shard count alone):
  methods.gen.h          the stubs' declarations, the records named only by forward declaration
  unreleased.gen.h       the stubs of the unreleased method elements (included by methods.gen.h)
  methods_<i>.gen.cpp    the stubs, placed by a stable hash of the name
  unreleased.gen.cpp     the unreleased stubs
  stubs.gen.inc          one STUB(name, element, response element) line per stub, for tests

Usage: platform_methods.py --root <repo> --dir <package dir> --out <gen dir> [--type-headers]

With --type-headers (the types package has a header per named type) a shard's source includes the
headers of its stubs' bodies instead of the whole types package.
"""

import argparse
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import platform_profile as pp  # noqa: E402
from apigen import write_if_changed  # noqa: E402  (only a changed file is written: restat)

CTX = "::platform::context::Context"
RT = "::platform::rtype"
ERR = "::platform::errors"
SOAP = "::stratolink::oxla25::soap"


def outputs(d, shards):
    outs = [f"{d}/methods.gen.h", f"{d}/unreleased.gen.h", f"{d}/unreleased.gen.cpp", f"{d}/stubs.gen.inc"]
    outs += [f"{d}/methods_{i}.gen.cpp" for i in range(shards)]
    return outs


class Stub:
    def __init__(self, name, element, response_element, unreleased, needs_result=False):
        self.name, self.element, self.response_element, self.unreleased = name, element, response_element, unreleased
        # The reply's result names something the caller goes on with: an empty one is no result.
        self.needs_result = needs_result


def load_package(root, d):
    path = os.path.join(root, d, "methods.yaml")
    data = pp.load_mapping(path, path)
    for k in data:
        if k not in ("profile", "types", "namespace", "shards"):
            raise pp.SchemaError(f"{path}: unknown key {k!r}")
    if data.get("profile") != "platform-methods":
        raise pp.SchemaError(f"{path}: profile must be platform-methods")
    types_dir = pp.text(data.get("types", ""), path, "types")
    ns = data.get("namespace", "")
    if not isinstance(ns, str) or not ns or any(not pp.IDENT.match(p) for p in ns.split("::")):
        raise pp.SchemaError(f"{path}: namespace must be a C++ namespace path")
    try:
        shards = int(data.get("shards", "1"))
    except ValueError:
        raise pp.SchemaError(f"{path}: shards must be a number")
    if shards < 1:
        raise pp.SchemaError(f"{path}: shards must be at least 1")
    return types_dir, ns, shards


def types_model(root, types_dir):
    path = os.path.join(root, types_dir, "types.yaml")
    data = pp.merge_includes(pp.load_mapping(path, types_dir), os.path.join(root, types_dir), path)
    return pp.Model(data, path)


def element_name(rec):
    """The element a body's Req is written as: from the body record's tag, else the name."""
    return rec.reg_name or rec.name


def required(field):
    return not field.embedded and not ({"opt", "xmlopt"} & field.marks)


def names_something(model, name):
    """Whether a record's empty value can be no answer: a reference, or a record with a required
    member of text or reference type (a ticket's id, say)."""
    if name == "ManagedObjectReference":
        return True
    rec = model.records.get(name)
    while rec is not None:
        for f in rec.fields:
            t = f.type
            if required(f) and ((t.kind == "prim" and t.name == "string") or
                                (t.kind == "record" and t.name == "ManagedObjectReference")):
                return True
        rec = model.records.get(rec.base) if rec.base else None
    return False


def needs_result(model, response):
    """Whether a response's result is a required reference or record whose empty value names
    nothing."""
    results = [f for f in response.fields if f.member == "Returnval"]
    return bool(results) and required(results[0]) and results[0].type.kind == "record" and \
        names_something(model, results[0].type.name)


def stubs_of(model):
    out = []
    for rec in model.records.values():
        if not rec.stub:
            continue
        where = f"{model.path}: {rec.name}"
        if rec.origin and rec.origin[0] != "method":
            raise pp.SchemaError(f"{where}: only a method element can have a stub")
        for suffix in ("Response", "Body"):
            if rec.name + suffix not in model.records:
                raise pp.SchemaError(f"{where}: a stub needs the record {rec.name}{suffix}")
        if not rec.fields or rec.fields[0].member != "This":
            raise pp.SchemaError(f"{where}: a method element begins with This")
        body = model.records[rec.name + "Body"]
        if [f.member for f in body.fields] != ["Req", "Res", "Fault_"]:
            raise pp.SchemaError(f"{where}: the body record holds Req, Res and Fault_")
        response = model.records[rec.name + "Response"]
        fixed = [f for f in response.fields if f.member == "XMLName"]
        response_element = fixed[0].raw_tag.split('"')[1] if fixed else element_name(rec) + "Response"
        out.append(Stub(rec.name, element_name(rec), response_element, rec.unreleased, needs_result(model, response)))
    out.sort(key=lambda s: s.name.encode())
    return out


def shard_of(name, shards):
    return zlib.crc32(name.encode()) % shards


def signature(ns_types, s, qualified=""):
    return (f"{ERR}::Result<{RT}::Opt<{ns_types}::{s.name}Response>> {qualified}{s.name}(const {CTX}& ctx, "
            f"{SOAP}::RoundTripper& r, const {ns_types}::{s.name}& req)")


HEADER_NOTE = "// Generated by tools/apigen/platform_methods.py from the stub marks of the types schema. Do not edit."


def header(ns, ns_types, stubs, d, unreleased):
    mine = [s for s in stubs if s.unreleased == unreleased]
    out = [HEADER_NOTE, "#pragma once", ""]
    if unreleased:
        out += ["// The stubs of method elements newer than the published API.", ""]
    else:
        out += ["// The remote-method stubs: each sends its method element, the caller's own (not a copy), as",
                "// the request body through the round tripper and gives the reply body's response record;",
                "// an error of the round tripper comes back unchanged. A reply that held neither a response",
                "// nor a fault gives an absent record and no error; so does one whose result is a reference",
                "// or a record that names something (a ticket) and is empty.", ""]
    out += ['#include "platform/context/context.h"', '#include "platform/errors/errors.h"',
            '#include "platform/rtype/value.h"', '#include "stratolink/oxla25/soap/client.h"', ""]
    out.append(f"namespace {ns_types.lstrip(':')} {{")
    for s in mine:
        out.append(f"struct {s.name};")
        out.append(f"struct {s.name}Response;")
    out += [f"}}  // namespace {ns_types.lstrip(':')}", "", f"namespace {ns} {{", ""]
    for s in mine:
        out.append(signature(ns_types, s) + ";")
    out += ["", f"}}  // namespace {ns}"]
    if not unreleased:
        out += ["", f'#include "{d}/unreleased.gen.h"']
    return "\n".join(out) + "\n"


def source(ns, ns_types, stubs, d, header_name, types_dir, type_headers):
    out = [HEADER_NOTE, f'#include "{d}/{header_name}"', "", '#include "stratolink/oxla25/methods/call.h"']
    if type_headers:
        out += [f'#include "{types_dir}/records/{s.name}Body.gen.h"' for s in stubs]
    else:
        out.append(f'#include "{types_dir}/types.h"')
    out += ["", f"namespace {ns} {{", ""]
    for s in stubs:
        out.append(signature(ns_types, s) + " {")
        call = "CallForResult" if s.needs_result else "Call"
        out.append(f"  return {call}<{ns_types}::{s.name}Body>(ctx, r, req);")
        out.append("}")
        out.append("")
    out.append(f"}}  // namespace {ns}")
    return "\n".join(out) + "\n"


def generate(root, d, type_headers=False):
    types_dir, ns, shards = load_package(root, d)
    model = types_model(root, types_dir)
    ns_types = "::" + model.ns
    stubs = stubs_of(model)
    released = [s for s in stubs if not s.unreleased]
    files = [(f"{d}/methods.gen.h", header(ns, ns_types, stubs, d, False)),
             (f"{d}/unreleased.gen.h", header(ns, ns_types, stubs, d, True)),
             (f"{d}/unreleased.gen.cpp",
              source(ns, ns_types, [s for s in stubs if s.unreleased], d, "unreleased.gen.h", types_dir, type_headers))]
    for i in range(shards):
        files.append((f"{d}/methods_{i}.gen.cpp",
                      source(ns, ns_types, [s for s in released if shard_of(s.name, shards) == i], d,
                             "methods.gen.h", types_dir, type_headers)))
    inc = [HEADER_NOTE, "// STUB(name, request element, response element, unreleased)"]
    inc += [f'STUB({s.name}, "{s.element}", "{s.response_element}", {str(s.unreleased).lower()})' for s in stubs]
    files.append((f"{d}/stubs.gen.inc", "\n".join(inc) + "\n"))
    return files, shards


def main(argv=None, doc=__doc__, make=None, schema="methods.yaml", prog="platform_methods"):
    """The command line of a generator whose make(root, dir) gives (files, shards)."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--dir", required=True, help="the package directory, relative to the root")
    ap.add_argument("--out", required=True, help="the directory of generated sources")
    ap.add_argument("--shards", type=int, required=True, help="the shard count of the build")
    ap.add_argument("--type-headers", action="store_true",
                    help="the types package has a header per named type: include those it names")
    args = ap.parse_args(argv)
    try:
        files, shards = (make or generate)(args.root, args.dir, args.type_headers)
        if shards != args.shards:
            raise pp.SchemaError(f"{args.dir}/{schema}: shards is {shards} here but {args.shards} in the build")
    except pp.SchemaError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    for rel, text in files:
        write_if_changed(os.path.join(args.out, rel), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
