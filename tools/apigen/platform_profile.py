"""The platform profile of the generator: the data types of the virtualization platform's
web-services API (records with XML/JSON/version annotations, method families, fault elements,
list records, base-type interfaces, enumerations) and their name registry.

The outputs depend only on the shard count the build passes, never on the schema, so the build
knows them without reading the schema:
  core.gen.h             enumerations, forward declarations, the records others hold or extend
  shard_<i>.gen.h        the records nothing else holds or extends, by a stable hash of the name
  shard_<i>.gen.cpp      the constant type tables of the shard's types (one package table each)
  registry.gen.cpp       the name registry (sorted names to types), the two version tables
  types.gen.h            includes everything
With type headers (--type-headers), which depend on the schema's names, the definitions move to
one header per named type, and a source that names a few types pays for those:
  package.gen.h          what every type of the package needs (shard tables, ==, AnyType)
  defs/<T>.gen.h         the definition of T (its held records defined before, by the caller)
  records/<T>.gen.h      T with everything it holds, complete: include this one
  type-headers.txt       the named types, one a line (the build's list of these outputs)
core.gen.h and shard_<i>.gen.h then include the definitions, so types.gen.h is unchanged.

docs/api-types.md describes the schema ("The platform profile").
"""

import os
import re
import stat
import zlib

import yaml

RT = "::platform::rtype"

# Built-in type indices of platform/rtype (type.cpp keeps the same order).
SLOT_SELF, SLOT_IMPORT = 1, 2  # as kSlotSelf and kSlotImport of platform/rtype
B_BOOL, B_INT8, B_INT16, B_INT32, B_INT64, B_UINT8, B_FLOAT32, B_FLOAT64, B_STRING, B_TIME, B_IFACE, B_BYTES = range(12)

PRIMS = {
    # schema word: (C++ type, builtin index)
    "string": ("std::string", B_STRING),
    "bool": ("bool", B_BOOL),
    "byte": ("std::uint8_t", B_UINT8),
    "short": ("std::int16_t", B_INT16),
    "int": ("std::int32_t", B_INT32),
    "long": ("std::int64_t", B_INT64),
    "float": ("float", B_FLOAT32),
    "double": ("double", B_FLOAT64),
    "dateTime": (RT + "::Time", B_TIME),
}

CODING = ["MarshalXML", "UnmarshalXML", "MarshalJSON", "UnmarshalJSON", "MarshalText", "UnmarshalText"]
VERSION = re.compile(r"\d+\.\d+\.\d+\.\d+")
WIRE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
WRAP = re.compile(r"(any|enum)\((\w+)\)")
MARKS = {"opt", "xmlopt", "jsonopt", "typed", "attr", "chardata", "nojson", "jsonname"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
XML_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*")
UNDERSCORE_UPPER = re.compile(r"_[A-Z]")
SHARD_NAME = re.compile(r"kShard\d+|shard_\d+")


class SchemaError(Exception):
    pass


CXX_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return co_yield
decltype default delete do double dynamic_cast else enum explicit export extern false float for friend goto if
inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public
register reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
wchar_t while xor xor_eq""".split())
# Names the generated code itself uses in the package's namespace and in every record.
RESERVED_TYPES = {"K", "NT", "rt", "std", "kText", "kTypes", "kFields", "kImports", "kNames", "kVersions",
                  "kValueVersions", "kShardTable", "kNameText", "kShardCount", "kNameTables", "AnyType"}
RESERVED_MEMBERS = {"rtype_", "rtype_base_", "base_part", "BaseType"}
CONTROL = re.compile(r"[\x00-\x1f\x7f]")
JSON_KEY = re.compile(r'[^"\\\s,\x00-\x1f\x7f]+')


def cxx_name(name, where, what, reserved=()):
    if not isinstance(name, str) or not IDENT.match(name):
        raise SchemaError(f"{where}: {what} {name!r} is not an identifier")
    if name in CXX_KEYWORDS or "__" in name or UNDERSCORE_UPPER.match(name) or name in reserved or \
            SHARD_NAME.fullmatch(name):
        raise SchemaError(f"{where}: {what} {name!r} is reserved")
    return name


def as_map(v, where):
    if v in (None, ""):
        return {}
    if not isinstance(v, dict):
        raise SchemaError(f"{where}: expected a mapping")
    return v


def as_list(v, where):
    if v in (None, ""):
        return []
    if not isinstance(v, list):
        raise SchemaError(f"{where}: expected a list")
    return v


def text(v, where, what):
    if not isinstance(v, str) or CONTROL.search(v):
        raise SchemaError(f"{where}: {what} must be one line of text")
    return v


def version(v, where):
    if v is None:
        return None
    if not isinstance(v, str) or not VERSION.fullmatch(v):
        raise SchemaError(f"{where}: version {v!r} is not four dotted numbers")
    return v


def load(path):
    # Every scalar stays text (no implicit numbers, booleans or dates: "from: 8.0" is a version,
    # not a float); libyaml's parser when present.
    # A FIFO or device at the path would block or never end: only a regular file is read.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(f"{path}: not a regular file")
        loader = getattr(yaml, "CBaseLoader", yaml.BaseLoader)
        return yaml.load(f, Loader=loader) or {}


def flag(v, where):
    if v in (None, False, "false", "no", ""):
        return False
    if v in (True, "true", "yes"):
        return True
    raise SchemaError(f"{where}: {v!r} is not true or false")


def outputs(d, shards):
    outs = [f"{d}/types.gen.h", f"{d}/core.gen.h", f"{d}/registry.gen.cpp"]
    for i in range(shards):
        outs += [f"{d}/shard_{i}.gen.h", f"{d}/shard_{i}.gen.cpp"]
    return outs


TYPE_HEADER_LIST = "type-headers.txt"


def type_header_outputs(d, names):
    """The outputs that type headers add, for the named types `names`."""
    outs = [f"{d}/package.gen.h", f"{d}/{TYPE_HEADER_LIST}"]
    for n in names:
        outs += [f"{d}/defs/{n}.gen.h", f"{d}/records/{n}.gen.h"]
    return outs


def shard_of(name, shards):
    return zlib.crc32(name.encode()) % shards


def upper_first(s):
    return s[:1].upper() + s[1:]


# ---- Types of fields.

class T:
    """A field type: prim, record, enum, any (AnyType), iface (any X), list, opt, binary."""

    def __init__(self, kind, name=None, elem=None):
        self.kind, self.name, self.elem = kind, name, elem

    def __repr__(self):
        return f"T({self.kind},{self.name},{self.elem})"


def parse_type(s, where):
    if s.startswith("[]"):
        return T("list", elem=parse_type(s[2:], where))
    if s.endswith("?"):
        return T("opt", elem=parse_type(s[:-1], where))
    m = WRAP.fullmatch(s)
    if m:
        return T("iface" if m.group(1) == "any" else "enum", m.group(2))
    if s in PRIMS:
        return T("prim", s)
    if s == "binary":
        return T("binary")
    if s == "anyType":
        return T("any")
    if s == "reference":
        return T("record", "ManagedObjectReference")
    if IDENT.match(s):
        return T("record", s)
    raise SchemaError(f"{where}: unknown type {s!r}")


class Field:
    def __init__(self, wire, typ, member, marks, version=None, json_key=None, tag=None, embedded=False):
        self.wire, self.type, self.member, self.marks = wire, typ, member, marks
        self.version, self.json_key, self.raw_tag, self.embedded = version, json_key, tag, embedded

    def tag(self):
        if self.raw_tag is not None:
            return self.raw_tag
        if self.embedded:
            return ""
        m = self.marks
        if "chardata" in m:
            xml = ",chardata"
        else:
            opts = [self.wire]
            if "opt" in m or "xmlopt" in m:
                opts.append("omitempty")
            if "typed" in m:
                opts.append("typeattr")
            if "attr" in m:
                opts.append("attr")
            xml = ",".join(opts)
        parts = [f'xml:"{xml}"']
        if "jsonname" not in m:
            if "nojson" in m:
                parts.append('json:"-"')
            else:
                key = self.json_key if self.json_key is not None else self.wire
                if "opt" in m or "jsonopt" in m:
                    key += ",omitempty"
                parts.append(f'json:"{key}"')
        if self.version:
            parts.append(f'oxla:"{self.version}"')
        return " ".join(parts)


def parse_field(item, where):
    if isinstance(item, dict):
        # {member: M, type: T, tag: '...', embedded: bool}: a field with a raw tag (SOAP, tests).
        for k in item:
            if k not in ("member", "type", "tag", "embedded"):
                raise SchemaError(f"{where}: unknown key {k!r}")
        member, typ = item.get("member"), item.get("type")
        if not isinstance(typ, str):
            raise SchemaError(f"{where}: a raw field needs member and type")
        cxx_name(member, where, "member", RESERVED_MEMBERS)
        tag = text(item.get("tag", ""), where, "tag")
        return Field(member, parse_type(typ, where), member, set(), tag=tag, embedded=flag(item.get("embedded"), where))
    if not isinstance(item, str):
        raise SchemaError(f"{where}: a field is a line of text or a mapping")
    words = item.split()
    if len(words) < 2:
        raise SchemaError(f"{where}: field {item!r} needs a wire name and a type")
    wire, typ = words[0], parse_type(words[1], where)
    if not WIRE.fullmatch(wire):
        raise SchemaError(f"{where}: bad wire name {wire!r}")
    marks, version, json_key, member = set(), None, None, None
    for w in words[2:]:
        if w in MARKS:
            marks.add(w)
        elif w.startswith("from="):
            version = w[5:]
            if not VERSION.fullmatch(version):
                raise SchemaError(f"{where}: version {version!r} is not four dotted numbers")
        elif w.startswith("json="):
            json_key = w[5:]
            if not JSON_KEY.fullmatch(json_key):
                raise SchemaError(f"{where}: bad JSON key {json_key!r}")
        elif w.startswith("field="):
            member = w[6:]
        else:
            raise SchemaError(f"{where}: unknown mark {w!r}")
    if member is None:
        member = upper_first(wire.lstrip("_"))
    cxx_name(member, where, "member", RESERVED_MEMBERS)
    if not member[0].isupper():
        raise SchemaError(f"{where}: member name {member!r} must start with an upper-case letter")
    return Field(wire, typ, member, marks, version, json_key)


class Record:
    def __init__(self, name, base=None, fields=(), version=None, registered=True, reg_name=None,
                 unreleased=False, doc=None, origin=None):
        self.name, self.base, self.fields, self.version = name, base, list(fields), version
        self.registered, self.reg_name, self.unreleased, self.doc = registered, reg_name or name, unreleased, doc
        self.origin = origin
        self.extensible = False
        self.value_methods, self.pointer_methods = [], []
        # Marked in the schema: the method package has a stub that sends this method element.
        self.stub = False


class Model:
    def __init__(self, data, path):
        self.path = path
        known = {"profile", "package", "namespace", "prefix", "shards", "enums", "texts", "lists", "records",
                 "methods", "arrays", "base_names", "unreleased", "body_fault", "include", "text_types", "startup"}
        for k in data:
            if k not in known:
                raise SchemaError(f"{path}: unknown key {k!r}")
        self.package = data.get("package", "types")
        # A start-up step written by hand (a function of the package's namespace returning bool,
        # run by a static initialiser of the package's own source): the registry refers to it,
        # so linking any of the package's types links the step too.
        self.startup = data.get("startup")
        if self.startup is not None:
            cxx_name(self.startup, f"{path}: startup", "function", RESERVED_TYPES)
        self.ns = data.get("namespace")
        if not self.ns or not re.fullmatch(r"[a-z_][a-z0-9_]*(::[a-z_][a-z0-9_]*)*", self.ns):
            raise SchemaError(f"{path}: namespace must be a C++ namespace path")
        self.enums = {}      # name -> (values, version, {value: version})
        self.texts = []
        self.enum_reg = {}   # enumeration -> the name it is registered under, where that differs
        self.text_reg = {}   # registered named text types -> registered name
        self.lists = {}      # named list types: name -> (element type, value methods, address methods)
        self.records = {}    # name -> Record
        self.ifaces = {}     # registered/type name -> record X (Base<X> and fault holders)
        self.extra = []      # (name, target, version) registry-only entries in order
        self.unreleased = []
        self.base_entries = []
        self.parse(data)
        self.derive(data)
        self.check()

    # -- reading

    def parse(self, data):
        for name, e in as_map(data.get("enums"), f"{self.path}: enums").items():
            where = f"{self.path}: enum {name}"
            cxx_name(name, where, "name", RESERVED_TYPES)
            if isinstance(e, list):
                e = {"values": e}
            if not isinstance(e, dict) or not isinstance(e.get("values"), list):
                raise SchemaError(f"{where}: needs a list of values")
            vals = [text(v, where, "a value") for v in e["values"]]
            if len(set(vals)) != len(vals):
                raise SchemaError(f"{where}: duplicate value")
            vv = as_map(e.get("value_versions"), where)
            for v, ver in vv.items():
                if v not in vals:
                    raise SchemaError(f"{where}: version of unknown value {v!r}")
                version(ver, where)
            self.enums[name] = (vals, version(e.get("from"), where), dict(vv))
            reg = e.get("registered_as")
            if reg is not None:
                self.enum_reg[name] = text(reg, where, "registered_as")
        self.texts = [cxx_name(t, f"{self.path}: texts", "name", RESERVED_TYPES)
                      for t in as_list(data.get("texts"), f"{self.path}: texts")]
        for name, spec in as_map(data.get("text_types"), f"{self.path}: text_types").items():
            # Named text types that the registry holds (under registered_as, else the name).
            where = f"{self.path}: text type {name}"
            cxx_name(name, where, "name", RESERVED_TYPES)
            if name in self.texts:
                raise SchemaError(f"{where}: declared twice")
            spec = as_map(spec, where)
            self.texts.append(name)
            self.text_reg[name] = text(spec.get("registered_as", name), where, "registered_as")
        for name, spec in as_map(data.get("lists"), f"{self.path}: lists").items():
            where = f"{self.path}: list {name}"
            cxx_name(name, where, "name", RESERVED_TYPES)
            spec = as_map(spec, where)
            elem = parse_type(text(spec.get("of", ""), where, "of"), where)
            vm, pm = [], []
            for c in as_list(spec.get("coding"), where):
                bare = str(c).lstrip("*")
                if bare not in CODING:
                    raise SchemaError(f"{where}: unknown coding operation {c!r}")
                (pm if str(c).startswith("*") else vm).append(bare)
            self.lists[name] = (elem, vm, pm)
        for name, r in as_map(data.get("records"), f"{self.path}: records").items():
            where = f"{self.path}: record {name}"
            cxx_name(name, where, "name", RESERVED_TYPES)
            r = as_map(r, where)
            for k in r:
                if k not in ("base", "from", "fields", "registered_as", "not_registered", "unreleased", "doc", "coding",
                             "stub"):
                    raise SchemaError(f"{where}: unknown key {k!r}")
            fields = [parse_field(f, where) for f in as_list(r.get("fields"), where)]
            if len(fields) > 0xFFFE:
                raise SchemaError(f"{where}: too many fields")
            reg = r.get("registered_as")
            if reg is not None:
                text(reg, where, "registered_as")
            doc = r.get("doc")
            if doc is not None:
                text(doc, where, "doc")
            rec = Record(name, r.get("base"), fields, version(r.get("from"), where),
                         not flag(r.get("not_registered"), where), reg, flag(r.get("unreleased"), where), doc)
            for c in as_list(r.get("coding"), where):
                # "MarshalXML" on the value, "*UnmarshalXML" only through the address.
                bare = str(c).lstrip("*")
                if bare not in CODING:
                    raise SchemaError(f"{where}: unknown coding operation {c!r}")
                (rec.pointer_methods if str(c).startswith("*") else rec.value_methods).append(bare)
            rec.stub = flag(r.get("stub"), where)
            self.add(rec, where)
        for name, m in as_map(data.get("methods"), f"{self.path}: methods").items():
            where = f"{self.path}: method {name}"
            cxx_name(name, where, "name", RESERVED_TYPES)
            m = as_map(m, where)
            for k in m:
                if k not in ("params", "returns", "from", "registered_as", "unreleased", "request_from",
                             "request_registered_as", "response", "response_element", "stub"):
                    raise SchemaError(f"{where}: unknown key {k!r}")
            this = Field("_this", T("record", "ManagedObjectReference"), "This", {"nojson"})
            params = [this] + [parse_field(f, where) for f in as_list(m.get("params"), where)]
            req = (name[:-5] if name.endswith("_Task") else name) + "RequestType"
            unrel = flag(m.get("unreleased"), where)
            element = Record(name, None, params, version(m.get("from"), where), reg_name=m.get("registered_as"),
                             unreleased=unrel, origin=("method", req))
            element.stub = flag(m.get("stub"), where)
            self.add(element, where)
            rreg = m.get("request_registered_as")
            if rreg is not None:
                text(rreg, where, "request_registered_as")
            self.add(Record(req, None, params, version(m.get("request_from"), where), reg_name=rreg, unreleased=unrel,
                            origin=("request", name)), where)
            ret = m.get("returns")
            if ret is not None:
                text(ret, where, "returns")
            has_response = flag(m.get("response", "true"), where)
            if ret is not None and not has_response:
                raise SchemaError(f"{where}: returns needs a response record")
            rfields = [parse_field(f"returnval {ret}", where)] if ret else []
            element = m.get("response_element")
            if element is not None and not (isinstance(element, str) and XML_NAME.fullmatch(element)):
                raise SchemaError(f"{where}: response_element {element!r} is not an XML element name")
            if element is not None:
                # The reply element's name is fixed by the record itself (a lower-case method name).
                rfields.insert(0, Field("XMLName", T("prim", "string"), "XMLName", set(), tag=f'xml:"{element}"'))
            if has_response:
                self.add(Record(name + "Response", None, rfields, registered=False, origin=("response", name)), where)
            elif element is not None:
                raise SchemaError(f"{where}: response_element needs a response record")
            fault = data.get("body_fault")
            if fault and has_response:
                # The body of a call in both directions: the request, the response or the fault.
                cxx_name(fault, where, "body_fault")
                element = m.get("registered_as") or name
                body = [
                    Field("Req", T("opt", elem=T("record", name)), "Req", set(), tag=f'xml:"urn:oxla25 {element},omitempty"'),
                    Field("Res", T("opt", elem=T("record", name + "Response")), "Res", set(),
                          tag=f'xml:"{element}Response,omitempty"'),
                    Field("Fault_", T("opt", elem=T("record", fault)), "Fault_", set(),
                          tag='xml:"http://schemas.xmlsoap.org/soap/envelope/ Fault,omitempty"'),
                ]
                self.add(Record(name + "Body", None, body, registered=False, origin=("body", name)), where)
        self.arrays = [cxx_name(a, f"{self.path}: arrays", "name") for a in as_list(data.get("arrays"), self.path)]
        self.base_entries = [(text(k, self.path, "name"), str(v))
                             for k, v in as_map(data.get("base_names"), f"{self.path}: base_names").items()]
        for u in as_list(data.get("unreleased"), f"{self.path}: unreleased"):
            if not isinstance(u, dict) or "name" not in u:
                raise SchemaError(f"{self.path}: an unreleased entry needs a name")
            text(u["name"], self.path, "name")
            version(u.get("from"), self.path)
            target = u.get("type", u["name"])
            if target in ("~", "null", ""):
                target = None
            self.unreleased.append((str(u["name"]), None if target is None else str(target), u.get("from")))

    def add(self, rec, where):
        if rec.name in self.records or rec.name in self.enums:
            raise SchemaError(f"{where}: {rec.name} is declared twice")
        cxx_name(rec.name, where, "name", RESERVED_TYPES)
        self.records[rec.name] = rec

    # -- families by rule

    def check_chain(self, name):
        """Every base exists and no record extends itself; linear over all records."""
        done = self.__dict__.setdefault("_chains_ok", set())
        walk, seen, n = [], set(), name
        while n and n not in done:
            if n in seen:
                raise SchemaError(f"{self.path}: record {n} extends itself")
            seen.add(n)
            walk.append(n)
            rec = self.records.get(n)
            if rec is None:
                raise SchemaError(f"{self.path}: unknown base {n}")
            n = rec.base
        done.update(walk)

    def is_fault(self, name):
        """Whether MethodFault is in the record's chain of bases (memoised)."""
        memo = self.__dict__.setdefault("_faults", {})
        walk, n = [], name
        while n and n not in memo:
            walk.append(n)
            n = self.records[n].base
        found = memo.get(n, False) if n else False
        for w in reversed(walk):
            found = found or w == "MethodFault"
            memo[w] = found
        return memo[name]

    def derive(self, data):
        for x in self.arrays:
            where = f"{self.path}: arrays"
            name = "ArrayOf" + x
            if name in self.records:
                continue  # written out: an exception to the rule
            self.records[name] = None  # placeholder keeps the order stable
            self.records[name] = Record(name, origin=("array", x))
        for rec in list(self.records.values()):
            if rec.base:
                self.check_chain(rec.name)
                self.records[rec.base].extensible = True
        # List records by rule, now that extensibility is known.
        for rec in self.records.values():
            if rec.origin and rec.origin[0] == "array" and not rec.fields:
                x = rec.origin[1]
                if x == "ManagedObjectReference":
                    typ = T("list", elem=T("record", x))
                elif x in self.enums:
                    typ = T("list", elem=T("enum", x))
                elif x in self.records and self.records[x].extensible:
                    typ = T("list", elem=T("iface", x))
                elif x in self.records:
                    typ = T("list", elem=T("record", x))
                else:
                    raise SchemaError(f"{self.path}: arrays: unknown member type {x}")
                marks = {"xmlopt"} | ({"typed"} if typ.elem.kind == "iface" else set())
                rec.fields = [Field(x, typ, rec.name[len("ArrayOf"):], marks, json_key="_value")]
                src = self.records.get(x)
                rec.version = src.version if src else (self.enums.get(x, (None, None))[1])
        # Fault elements: a record of the same layout, or a holder for a fault others extend.
        if "MethodFault" in self.records:
            for rec in list(self.records.values()):
                if rec.origin and rec.origin[0] == "twin":
                    continue
                if not self.is_fault(rec.name):
                    continue
                twin = rec.name + "Fault"
                if twin in self.records:
                    raise SchemaError(f"{self.path}: {twin} is the fault element of {rec.name}")
                if rec.extensible:
                    self.ifaces[twin] = rec.name
                else:
                    self.records[twin] = Record(twin, rec.base, rec.fields, None, origin=("twin", rec.name))
        for rec in self.records.values():
            if rec.extensible:
                self.ifaces["Base" + rec.name] = rec.name

    def check(self):
        for name, (elem, _, _) in self.lists.items():
            self.check_type(elem, f"{self.path}: list {name}")
        for rec in self.records.values():
            where = f"{self.path}: record {rec.name}"
            members = set()
            if rec.base:
                members.add(rec.base)
            for f in rec.fields:
                if f.member in members:
                    raise SchemaError(f"{where}: member {f.member} twice")
                members.add(f.member)
                self.check_type(f.type, f"{where}.{f.wire}")
            for v in (rec.version,):
                if v is not None and not VERSION.fullmatch(str(v)):
                    raise SchemaError(f"{where}: version {v!r} is not four dotted numbers")

    def check_type(self, t, where):
        if t.kind in ("list", "opt"):
            if t.elem.kind in ("list", "opt") and t.kind == "opt":
                raise SchemaError(f"{where}: optional of {t.elem.kind}")
            return self.check_type(t.elem, where)
        if t.kind == "record" and (t.name in self.texts or t.name in self.enums):
            t.kind = "enum"  # a named text type
            return
        if t.kind == "record" and t.name in self.lists:
            t.kind = "named_list"
            return
        if t.kind == "record" and t.name not in self.records:
            raise SchemaError(f"{where}: unknown record {t.name}")
        if t.kind == "iface" and not (t.name in self.records and self.records[t.name].extensible):
            raise SchemaError(f"{where}: any {t.name} needs a record that others extend")
        if t.kind == "enum" and t.name not in self.enums and t.name not in self.texts:
            raise SchemaError(f"{where}: unknown enumeration {t.name}")

    # -- the registry in registration order; later entries win

    def registry(self):
        entries = []  # (name, kind, target, version)
        for name, (_, ver, _) in self.enums.items():
            entries.append((self.enum_reg.get(name, name), "enum", name, ver))
        for iname, x in sorted(self.ifaces.items()):
            if iname.startswith("Base") and iname[4:] == x:
                entries.append((iname, "record", x, None))
        for k, v in self.base_entries:
            if v not in self.records:
                raise SchemaError(f"{self.path}: base_names {k}: unknown record {v}")
            entries.append((k, "record", v, None))
        data = []
        for rec in self.records.values():
            if rec.registered and not rec.unreleased:
                data.append((rec.reg_name, "record", rec.name, rec.version))
        for iname, x in self.ifaces.items():
            if not (iname.startswith("Base") and iname[4:] == x):
                data.append((iname, "iface", iname, None))
        for name, reg in self.text_reg.items():
            data.append((reg, "enum", name, None))
        data.sort(key=lambda e: e[0].encode())
        entries += data
        for rec in self.records.values():
            if rec.registered and rec.unreleased:
                entries.append((rec.reg_name, "record", rec.name, rec.version))
        for name, target, ver in self.unreleased:
            if target is not None and target not in self.records and target not in self.enums:
                raise SchemaError(f"{self.path}: unreleased {name}: unknown type {target}")
            entries.append((name, "enum" if target in self.enums else "record", target, ver))
        final, versions = {}, {}
        for name, kind, target, ver in entries:
            if target is not None:  # an entry with no type only gives the name a version
                final[name] = (kind, target)
            if ver:
                versions[name] = str(ver)
        return final, versions


# ---- C++ output

def cxx_type(m, t):
    ns = "::" + m.ns
    if t.kind == "prim":
        return PRIMS[t.name][0]
    if t.kind == "binary":
        return f"{RT}::List<std::uint8_t>"
    if t.kind == "any":
        return f"{RT}::Any"
    if t.kind in ("record", "enum", "named_list"):
        return f"{ns}::{t.name}"
    if t.kind == "iface":
        return f"{RT}::Iface<{ns}::{t.name}>"
    if t.kind == "list":
        return f"{RT}::List<{cxx_type(m, t.elem)}>"
    if t.kind == "opt":
        return f"{RT}::Opt<{cxx_type(m, t.elem)}>"
    raise AssertionError(t)


def by_value_deps(t):
    """Records a field needs complete where the holding record is defined (held by value)."""
    if t.kind in ("record", "enum"):
        return [t.name]
    return []


def held_deps(t):
    """Records a field holds, by value, optionally or in a list: they must be complete wherever
    the holding record is copied or destroyed, so they live in the common header."""
    while t.kind in ("list", "opt"):
        t = t.elem
    return [t.name] if t.kind == "record" else []


class Emitter:
    def __init__(self, model, shards, type_headers=False):
        self.m, self.n, self.type_headers = model, shards, type_headers
        self.constants = set()  # the enumerations' value constants, named once in the namespace
        m = model
        # Every named type gets a shard and an index in that shard's table.
        self.named = []  # (name, what)
        for name in m.enums:
            self.named.append((name, "enum"))
        for name in m.texts:
            self.named.append((name, "text"))
        for name in m.lists:
            self.named.append((name, "list"))
        for name in m.records:
            self.named.append((name, "record"))
        for name in m.ifaces:
            self.named.append(("iface:" + name, "iface"))
        self.named.append(("AnyType", "anytype"))
        seen = set()
        for name, _ in self.named:
            if name in seen or name.startswith("iface:") and name[6:] in m.enums:
                raise SchemaError(f"{m.path}: the name {name} is used twice")
            seen.add(name)
        self.shard_types = [[] for _ in range(shards)]  # entries: ("named", name, what) | ("comp", key)
        self.where = {}
        for name, what in self.named:
            s = shard_of(name, shards)
            self.where[name] = (s, len(self.shard_types[s]))
            self.shard_types[s].append(("named", name, what))
        # Held records: bases and records held by value, in dependency order for core.gen.h.
        held = set()
        for rec in m.records.values():
            if rec.base:
                held.add(rec.base)
            for f in rec.fields:
                for d in held_deps(f.type):
                    if d in m.records:
                        held.add(d)
        held.add("ManagedObjectReference") if "ManagedObjectReference" in m.records else None
        self.held = held
        self.core_order = self.topo([n for n in m.records if n in held])
        by_shard = [[] for _ in range(shards)]
        for n in m.records:
            if n not in held:
                by_shard[shard_of(n, shards)].append(n)
        self.leaf = {i: self.topo(by_shard[i]) for i in range(shards)}

    def topo(self, names):
        """Records in an order where what a record holds by value (and its base) comes first;
        iterative, so chains of any depth are fine."""
        m, out, state = self.m, [], {}
        pool = set(names)

        def deps(n):
            rec = m.records[n]
            ds = ([rec.base] if rec.base else []) + [d for f in rec.fields for d in by_value_deps(f.type)]
            return [d for d in ds if d in pool]

        for root in names:
            if state.get(root) == 2:
                continue
            state[root] = 1
            stack = [(root, iter(deps(root)))]
            while stack:
                n, it = stack[-1]
                d = next(it, None)
                if d is None:
                    stack.pop()
                    state[n] = 2
                    out.append(n)
                elif state.get(d) == 1:
                    raise SchemaError(f"{m.path}: {d} holds itself by value")
                elif state.get(d) != 2:
                    state[d] = 1
                    stack.append((d, iter(deps(d))))
        return out

    # ids

    def type_id(self, shard, t, comps):
        """The TypeId text of a field type as seen from a shard's table."""
        if t.kind == "prim":
            return str(PRIMS[t.name][1])
        if t.kind == "binary":
            return str(B_BYTES)
        if t.kind == "any":
            return self.named_id(shard, "AnyType")
        if t.kind in ("record", "enum", "named_list"):
            return self.named_id(shard, t.name)
        if t.kind == "iface":
            return self.named_id(shard, "iface:Base" + t.name)
        key = self.comp_key(t)
        if key not in comps:
            comps[key] = (len(self.shard_types[shard]), t)
            self.shard_types[shard].append(("comp", key, t))
        return str(SLOT_SELF << 24 | comps[key][0])

    def comp_key(self, t):
        if t.kind in ("list", "opt"):
            return t.kind + ":" + self.comp_key(t.elem)
        return f"{t.kind}:{t.name}"

    def named_id(self, shard, name):
        s, i = self.where[name]
        return str((SLOT_SELF if s == shard else SLOT_IMPORT + s) << 24 | i)

    # headers

    def struct(self, name):
        m = self.m
        rec = m.records[name]
        ns = "::" + m.ns
        lines = []
        if rec.doc:
            lines.append(f"/// {rec.doc}")
        lines.append(f"struct {name} {{")
        s_, i_ = self.where[name]
        lines.append(f"  static {RT}::Type rtype_() {{ return {{&kShard{s_}, {i_}}}; }}")
        if rec.extensible:
            sb, ib = self.where["iface:Base" + name]
            lines.append(f"  static {RT}::Type rtype_base_() {{ return {{&kShard{sb}, {ib}}}; }}")
        if rec.base:
            lines.append(f"  using BaseType = {ns}::{rec.base};")
            lines.append(f"  {ns}::{rec.base} {rec.base};")
            lines.append(f"  BaseType& base_part() {{ return {rec.base}; }}")
            lines.append(f"  const BaseType& base_part() const {{ return {rec.base}; }}")
        for f in rec.fields:
            # Zero-initialised where the type alone would leave the value unset (numbers, bool).
            init = "{}" if f.type.kind == "prim" and f.type.name not in ("string", "dateTime") else ""
            lines.append(f"  {cxx_type(m, f.type)} {f.member}{init};")
        lines.append("};")
        return "\n".join(lines)

    def type_of(self, name):
        s, i = self.where[name]
        return f"  static {RT}::Type rtype_() {{ return {{&kShard{s}, {i}}}; }}"

    GENERATED = "// Generated by tools/apigen from types.yaml. Do not edit."

    def package_lines(self):
        """What every type of the package needs: the shard tables, equality, AnyType."""
        m = self.m
        out = [f"extern const {RT}::Package kShard{i};" for i in range(self.n)]
        out.append(f"inline constexpr std::uint32_t kShardCount = {self.n};")
        out.append("/// Every shard's table, in order (one array: the shards name each other through it).")
        out.append(f"extern const {RT}::Package* const kShardTable[{self.n}];")
        out.append("/// The registered names of the package (registry.gen.cpp).")
        out.append(f"extern const {RT}::NameTables kNameTables;")
        out.append("")
        out.append("/// Deep equality of the package's records and enumerations, by their type tables (one")
        out.append("/// template: a comparison per record would make the header slow to parse).")
        out.append("template <class T>")
        out.append("  requires requires { T::rtype_(); }")
        out.append(f"bool operator==(const T& a, const T& b) {{")
        out.append(f"  return {RT}::Equal(T::rtype_(), &a, &b);")
        out.append("}")
        return out

    ANY_TYPE = ["/// Any value: the type of API fields that hold a value of any type.", f"using AnyType = {RT}::Any;"]
    PACKAGE_INCLUDES = ["#include <cstdint>", "#include <string>", "", '#include "platform/rtype/names.h"',
                        '#include "platform/rtype/value.h"']

    def named_def(self, name):
        """The definition of a named text, list or enumeration (with its value constants)."""
        m = self.m
        if name in m.texts:
            return [f"struct {name} {{", "  std::string value;", self.type_of(name), "};"]
        if name in m.lists:
            elem = m.lists[name][0]
            return [f"/// A named list (the value's layout is the list's).", f"struct {name} {{",
                    f"  {RT}::List<{cxx_type(m, elem)}> value;", self.type_of(name), "};"]
        vals = m.enums[name][0]
        # The lists are built from a table of the texts only where a caller asks for them: a
        # builder compiled for each of hundreds of enumerations costs minutes.
        lits = ", ".join('"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"' for v in vals)
        table = "kTexts" if vals else "nullptr"
        out = [f"struct {name} {{", "  std::string value;", self.type_of(name)]
        if vals:
            out.append(f"  static constexpr std::string_view kTexts[] = {{{lits}}};")
        out += [f"  /// The values in their declared order.",
                f"  static {RT}::List<{name}> Values() {{ return {RT}::EnumValues<{name}>({table}, {len(vals)}); }}",
                f"  /// The values as plain texts.",
                f"  static {RT}::List<std::string> Strings() {{ return {RT}::EnumTexts({table}, {len(vals)}); }}",
                "};"]
        for v in vals:
            c = name + upper_first(re.sub(r"[^A-Za-z0-9]", "_", v))
            if c in self.constants or c in m.records or c in m.enums:
                raise SchemaError(f"{m.path}: enum {name}: the constant {c} is named twice")
            self.constants.add(c)
            lit = v.replace("\\", "\\\\").replace('"', '\\"')
            out.append(f'inline constexpr std::string_view {c} = "{lit}";')
        return out

    def named_texts(self):
        """The named texts, lists and enumerations, in the order the common header defines them."""
        return list(self.m.texts) + list(self.m.lists) + list(self.m.enums)

    def core_header(self):
        m = self.m
        out = [self.GENERATED, "#pragma once", ""] + self.PACKAGE_INCLUDES + ["", f"namespace {m.ns} {{", ""]
        if self.type_headers:
            out[out.index(f"namespace {m.ns} {{")] = f'#include "{self.dir}/package.gen.h"'
            out.pop()
            out += [f'#include "{self.dir}/defs/{name}.gen.h"' for name in self.named_texts() + self.core_order]
            return "\n".join(out) + "\n"
        out += self.package_lines()
        out.append("")
        for name in m.records:
            out.append(f"struct {name};")
        out.append("")
        out += self.ANY_TYPE
        for name in self.named_texts():
            out += self.named_def(name)
        out.append("")
        for name in self.core_order:
            out += [self.struct(name), ""]
        out.append(f"}}  // namespace {m.ns}")
        return "\n".join(out) + "\n"

    def shard_header(self, i):
        m = self.m
        out = [self.GENERATED, "#pragma once", "", '#include "' + self.dir + '/core.gen.h"']
        if self.type_headers:
            out += [f'#include "{self.dir}/defs/{name}.gen.h"' for name in self.leaf[i]]
            return "\n".join(out) + "\n"
        out += ["", f"namespace {m.ns} {{", ""]
        for name in self.leaf[i]:
            out += [self.struct(name), ""]
        out.append(f"}}  // namespace {m.ns}")
        return "\n".join(out) + "\n"

    # ---- type headers

    def typed_names(self):
        """Every named type that gets its own headers, in the order of the package."""
        return self.named_texts() + list(self.m.records)

    def package_header(self):
        m = self.m
        out = [self.GENERATED, "#pragma once", ""] + self.PACKAGE_INCLUDES + ["", f"namespace {m.ns} {{", ""]
        out += self.package_lines() + [""] + self.ANY_TYPE + ["", f"}}  // namespace {m.ns}"]
        return "\n".join(out) + "\n"

    def named_deps(self, t):
        """(records held, named texts/lists/enumerations held by value) of a field type."""
        m = self.m
        while t.kind in ("list", "opt"):
            t = t.elem
        if t.kind == "record":
            return [t.name], []
        if t.kind in ("enum", "named_list"):
            return [], [t.name]
        return [], []

    def referenced(self, name):
        """The records a definition names (to declare), and the named texts and lists it holds."""
        m = self.m
        if name in m.lists:
            records, texts = self.named_deps(m.lists[name][0])
            return records, texts
        if name not in m.records:
            return [], []
        rec = m.records[name]
        records, texts = ([rec.base] if rec.base else []), []
        for f in rec.fields:
            t = f.type
            while t.kind in ("list", "opt"):
                t = t.elem
            if t.kind == "iface":
                records.append(t.name)
            r, x = self.named_deps(f.type)
            records += r
            texts += x
        return list(dict.fromkeys(records)), list(dict.fromkeys(texts))

    def def_header(self, name):
        m = self.m
        records, texts = self.referenced(name)
        out = [self.GENERATED, "#pragma once", "", f'#include "{self.dir}/package.gen.h"']
        out += [f'#include "{self.dir}/defs/{t}.gen.h"' for t in texts]
        out += ["", f"namespace {m.ns} {{", ""]
        declared = [r for r in records if r != name]
        if declared:
            out += [f"struct {r};" for r in declared] + [""]
        out += self.struct(name).split("\n") if name in m.records else self.named_def(name)
        out += ["", f"}}  // namespace {m.ns}"]
        return "\n".join(out) + "\n"

    def holds(self, name):
        """The records and named lists that a value of the named type holds (by value, optionally
        or in lists): their definitions must be complete wherever it is copied or destroyed. A slot
        of Base<X> holds a reference of its own and needs no definition of X."""
        m = self.m
        if name in m.lists:
            return self.named_deps(m.lists[name][0])[0]
        if name not in m.records:
            return []
        rec = m.records[name]
        out = [rec.base] if rec.base else []
        for f in rec.fields:
            records, texts = self.named_deps(f.type)
            out += records + [t for t in texts if t in m.lists]
        return out

    def closure(self, name):
        """The named type and what its values hold, at any depth: the named lists first, then the
        records in an order where what a record holds by value, and its base, come first."""
        order = self.definition_order()
        seen, stack = set(), [name]
        while stack:
            n = stack.pop()
            if n not in seen:
                seen.add(n)
                if n not in self._holds:
                    self._holds[n] = self.holds(n)
                stack += self._holds[n]
        recs = sorted((n for n in seen if n in order), key=order.__getitem__)
        return sorted(n for n in seen if n not in order) + recs

    def definition_order(self):
        """Records by the place of their definitions: core.gen.h's order, then the shards' (whose
        records hold only records of the core by value)."""
        if not hasattr(self, "_order"):
            order = self.core_order + [n for i in range(self.n) for n in self.leaf[i]]
            self._order = {n: i for i, n in enumerate(order)}
            self._holds = {}
        return self._order

    def by_value_closure(self, names):
        """The named types and the records they hold by value (bases included), at any depth, in
        the order of their definitions."""
        m = self.m
        order = self.definition_order()
        seen, stack = set(), list(names)
        while stack:
            n = stack.pop()
            if n in seen:
                continue
            seen.add(n)
            if n in m.records:
                rec = m.records[n]
                stack += ([rec.base] if rec.base else []) + [d for f in rec.fields for d in by_value_deps(f.type)
                                                             if d in m.records]
        recs = sorted((n for n in seen if n in order), key=order.__getitem__)
        return sorted(n for n in seen if n not in order) + recs

    def record_header(self, name):
        out = [self.GENERATED, "#pragma once", ""]
        out += [f'#include "{self.dir}/defs/{n}.gen.h"' for n in self.closure(name)]
        return "\n".join(out) + "\n"

    def shard_source(self, i):
        m = self.m
        ns = "::" + m.ns
        text = Blob()
        recs, fields, comps = [], [], {}
        methods = []
        k = 0
        # Named types first (their indices are fixed), composites appended as fields need them.
        while k < len(self.shard_types[i]):
            entry = self.shard_types[i][k]
            k += 1
            if entry[0] == "comp":
                t = entry[2]
                kind = "kSlice" if t.kind == "list" else "kPointer"
                data = "SliceData" if t.kind == "list" else "PtrData"
                elem = self.type_id(i, t.elem, comps)
                recs.append(f"{{0, 0, K::{kind}, 0, sizeof(rt::{data}), alignof(rt::{data}), 0, 0, {elem}, NT, 0, 0, 0}}")
                continue
            _, name, what = entry
            if what == "iface":
                name = name[len("iface:"):]
            off, ln = text.add(name)
            if what == "list":
                elem, vm_, pm_ = m.lists[name]
                vm = sum(1 << CODING.index(c) for c in vm_)
                pm = sum(1 << CODING.index(c) for c in pm_)
                recs.append(f"{{{off}, {ln}, K::kSlice, 0, sizeof({name}), alignof({name}), 0, 0, "
                            f"{self.type_id(i, elem, comps)}, NT, 0, {vm}, {pm}}}")
                continue
            if what in ("enum", "text"):
                flags = "4" if what == "enum" else "0"  # kEnumeration
                recs.append(f"{{{off}, {ln}, K::kString, {flags}, sizeof({name}), alignof({name}), 0, 0, NT, NT, "
                            f"0, 0, 0}}")
            elif what == "anytype":
                recs.append(f"{{{off}, {ln}, K::kInterface, 0, sizeof(rt::AnyData), alignof(rt::AnyData), 0, 0, NT, NT, "
                            f"0, 0, 0}}")
            elif what == "iface":
                x = m.ifaces[name]
                recs.append(f"{{{off}, {ln}, K::kInterface, 0, sizeof(rt::AnyData), alignof(rt::AnyData), 0, 0, "
                            f"{self.named_id(i, x)}, NT, 0, 0, 0}}")
            else:
                rec = m.records[name]
                first = len(fields)
                if rec.base:
                    fo, fl = text.add(rec.base)
                    fields.append(f"{{{fo}, 0, {fl}, 0, {self.named_id(i, rec.base)}, "
                                  f"offsetof({name}, {rec.base}), 1}}")
                for f in rec.fields:
                    fo, fl = text.add(f.member)
                    to, tl = text.add(f.tag())
                    fields.append(f"{{{fo}, {to}, {fl}, {tl}, {self.type_id(i, f.type, comps)}, "
                                  f"offsetof({name}, {f.member}), {int(f.embedded)}}}")
                flags = "1" if rec.extensible else "0"  # kExtensible
                vm = sum(1 << CODING.index(c) for c in rec.value_methods)
                pm = sum(1 << CODING.index(c) for c in rec.pointer_methods)
                recs.append(f"{{{off}, {ln}, K::kStruct, {flags}, sizeof({name}), "
                            f"alignof({name}), {len(fields) - first}, {first}, NT, NT, "
                            f"0, {vm}, {pm}}}")
        if self.type_headers:
            # The tables take the size and member offsets of the shard's own types: their
            # definitions and what these hold by value (bases included), nothing held through
            # optional values or lists; a change elsewhere rebuilds no other shard.
            own = [e[1] for e in self.shard_types[i] if e[0] == "named" and e[2] in ("record", "enum", "text", "list")]
            includes = [f'#include "{self.dir}/package.gen.h"'] + \
                       [f'#include "{self.dir}/defs/{n}.gen.h"' for n in self.by_value_closure(own)]
        else:
            includes = [f'#include "{self.dir}/shard_{i}.gen.h"']
        out = ["// Generated by tools/apigen from types.yaml. Do not edit.", "#include <cstddef>", ""] + includes + \
              ["", f"namespace {m.ns} {{",
               "// Named per shard: a unity build compiles the shards of a package together.",
               f"namespace shard_{i} {{", "",
               f"namespace rt = {RT};", "using K = rt::Kind;", "constexpr rt::TypeId NT = rt::kNoType;",
               "static_assert(rt::kSlotSelf == 1 && rt::kSlotImport == 2 && rt::kExtensible == 1 && rt::kEmbedded == 1 && "
               "rt::kEnumeration == 4);",
               f"constexpr char kText[] = {text.literal()};",
               f"constexpr {RT}::TypeRec kTypes[] = {{"]
        out += [f"    {r}," for r in recs] or [f"    {{}},"]
        out.append("};")
        out.append(f"constexpr {RT}::FieldRec kFields[] = {{")
        out += [f"    {f}," for f in fields] or ["    {},"]
        out.append("};")
        out += ["", f"}}  // namespace shard_{i}", "",
                f'constexpr {RT}::Package kShard{i}{{"{m.package}", shard_{i}::kText, shard_{i}::kTypes, {len(recs)}, '
                f"shard_{i}::kFields, kShardTable, {self.n}}};", "", f"}}  // namespace {m.ns}"]
        return "\n".join(out) + "\n"

    def registry_source(self):
        m = self.m
        final, versions = m.registry()
        names = sorted(final, key=lambda s: s.encode())
        text = Blob()
        rows = []
        for n in names:
            kind, target = final[n]
            s, idx = self.where["iface:" + target if kind == "iface" else target]
            off, ln = text.add(n)
            rows.append(f"{{{off}, {ln}, {s}, {idx}}}")
        vrows = []
        for n in sorted(versions, key=lambda s: s.encode()):
            off, ln = text.add(n)
            vo, vl = text.add(versions[n])
            vrows.append(f"{{{off}, {ln}, {vo}, {vl}}}")  # name, length, version, length
        erows = []
        for ename, (_, _, vv) in sorted(m.enums.items()):
            for v, ver in vv.items():
                eo, el = text.add(ename)
                vo, vl = text.add(v)
                ro, rl = text.add(ver)
                erows.append(f"{{{eo}, {el}, {vo}, {vl}, {ro}, {rl}}}")
        erows.sort()
        common = "package" if self.type_headers else "core"
        out = ["// Generated by tools/apigen from types.yaml. Do not edit.",
               f'#include "{self.dir}/{common}.gen.h"', '#include "platform/rtype/names.h"', "",
               f"namespace {m.ns} {{", "namespace {",
               f"constexpr char kNameText[] = {text.literal()};",
               f"constexpr {RT}::NameEntry kNames[] = {{"]
        out += [f"    {r}," for r in rows] or ["    {},"]
        out.append("};")
        out.append(f"constexpr {RT}::VersionEntry kVersions[] = {{")
        out += [f"    {r}," for r in vrows] or ["    {},"]
        out.append("};")
        out.append(f"constexpr {RT}::ValueVersionEntry kValueVersions[] = {{")
        out += [f"    {r}," for r in erows] or ["    {},"]
        out.append("};")
        out += ["}  // namespace", "",
                f"extern const {RT}::Package* const kShardTable[{self.n}] = "
                f"{{{', '.join(f'&kShard{j}' for j in range(self.n))}}};",
                f"extern const {RT}::NameTables kNameTables{{kNameText, kNames, {len(rows)}, kVersions, {len(vrows)}, "
                f"kValueVersions, {len(erows)}, kShardTable}};"]
        if m.startup:
            # Every program that uses a type of the package links this source (the shards' tables
            # name kShardTable); a relocation of no effect makes the linker take the start-up step
            # (written by hand) along. Hidden, so that its address is a link-time constant.
            out += ["", "/// The package's start-up step, written by hand.",
                    f'[[gnu::visibility("hidden")]] bool {m.startup}();',
                    "namespace {",
                    "// Carries the reference; never called.",
                    f'[[gnu::used]] void LinkStartup() {{ asm(".reloc ., R_X86_64_NONE, %c0" : : "i"(&{m.startup})); }}',
                    "}  // namespace"]
        out.append(f"}}  // namespace {m.ns}")
        return "\n".join(out) + "\n"

    def umbrella(self):
        out = ["// Generated by tools/apigen from types.yaml. Do not edit.", "#pragma once", "",
               f'#include "{self.dir}/core.gen.h"']
        out += [f'#include "{self.dir}/shard_{i}.gen.h"' for i in range(self.n)]
        return "\n".join(out) + "\n"


class Blob:
    """One text blob with every name and tag once; entries are (offset, length)."""

    def __init__(self):
        self.parts, self.size, self.index = [], 0, {}

    def add(self, s):
        if s in self.index:
            return self.index[s]
        b = s.encode()
        if len(b) > 0xFFFF:
            raise SchemaError(f"text too long: {s[:40]}...")
        self.index[s] = (self.size, len(b))
        self.parts.append(s)
        self.size += len(b)
        return self.index[s]

    def literal(self):
        if not self.parts:
            return '""'
        chunks, line = [], ""
        for p in self.parts:
            line += p.replace("\\", "\\\\").replace('"', '\\"')
            if len(line) > 100:
                chunks.append(line)
                line = ""
        if line:
            chunks.append(line)
        return "\n    " + "\n    ".join(f'"{c}"' for c in chunks)


MERGED = ("enums", "texts", "text_types", "lists", "records", "methods", "arrays", "base_names", "unreleased")


def load_mapping(path, shown):
    """The schema file's mapping; a failure to read it names the file as shown."""
    try:
        data = load(path)
    except (OSError, yaml.YAMLError) as e:
        raise SchemaError(f"{shown}: {e}")
    if not isinstance(data, dict):
        raise SchemaError(f"{path}: the schema is a mapping")
    return data


class PackageHead:
    """The keys every package file of the platform profiles begins with."""

    def __init__(self, path, profile, keys, default_package):
        self.data = data = load_mapping(path, path)
        for k in data:
            if k not in keys:
                raise SchemaError(f"{path}: unknown key {k!r}")
        if data.get("profile") != profile:
            raise SchemaError(f"{path}: profile must be {profile}")
        self.types_dir = text(data.get("types", ""), path, "types")
        self.package = text(data.get("package", default_package), path, "package")
        self.ns = data.get("namespace", "")
        if not isinstance(self.ns, str) or not self.ns or any(not IDENT.match(p) for p in self.ns.split("::")):
            raise SchemaError(f"{path}: namespace must be a C++ namespace path")
        try:
            self.shards = int(data.get("shards", "1"))
        except ValueError:
            raise SchemaError(f"{path}: shards must be a number")
        if self.shards < 1:
            raise SchemaError(f"{path}: shards must be at least 1")


def types_shards(root, types_dir):
    """How many shards the build cuts the types package's tables into: a package names its types
    by shard."""
    types_path = os.path.join(root, types_dir, "types.yaml")
    return int(load_mapping(types_path, types_path).get("shards", "1"))


def merge_includes(data, directory, path):
    """The schema with the sections of its included files (names in the same directory) added in
    the order given; a name declared twice is an error."""
    names = as_list(data.get("include"), f"{path}: include")
    if not names:
        return data
    out = dict(data)
    out.pop("include")
    if len(set(map(str, names))) != len(names):
        raise SchemaError(f"{path}: include names a file twice")
    for n in names:
        if not isinstance(n, str) or not re.fullmatch(r"[A-Za-z0-9_-][A-Za-z0-9_.-]*\.yaml", n) or n == "types.yaml":
            raise SchemaError(f"{path}: include {n!r} must name a .yaml file beside the schema")
        sub_path = os.path.join(directory, n)
        sub = load_mapping(sub_path, sub_path)
        for k, v in sub.items():
            if k not in MERGED:
                raise SchemaError(f"{sub_path}: {k!r} cannot stand in an included file")
            if v in (None, "", "~", "null"):
                continue
            have = out.get(k)
            if k in ("texts", "arrays", "unreleased"):
                out[k] = as_list(have, f"{path}: {k}") + as_list(v, f"{sub_path}: {k}")
                continue
            merged = dict(as_map(have, f"{path}: {k}"))
            for name, item in as_map(v, f"{sub_path}: {k}").items():
                if name in merged:
                    raise SchemaError(f"{sub_path}: {k} {name} is declared twice")
                merged[name] = item
            out[k] = merged
    return out


def model_of(root, d, shards):
    path = os.path.join(root, d, "types.yaml")
    data = load_mapping(path, d)
    declared = data.get("shards")
    if declared is not None and str(declared) != str(shards):
        raise SchemaError(f"{path}: shards is {declared} here but {shards} in the build")
    return Model(merge_includes(data, os.path.join(root, d), path), path)


def type_names(root, d, shards):
    """The named types that get headers of their own, in the order of the package."""
    return Emitter(model_of(root, d, shards), shards, True).typed_names()


def generate(root, d, shards, type_headers=False):
    """(relative path, text) of every output; with type headers also the headers of each named
    type and their list."""
    model = model_of(root, d, shards)
    em = Emitter(model, shards, type_headers)
    em.dir = d
    files = []
    if type_headers:
        names = em.typed_names()
        files.append((f"{d}/package.gen.h", em.package_header()))
        for n in names:
            files.append((f"{d}/defs/{n}.gen.h", em.def_header(n)))
            files.append((f"{d}/records/{n}.gen.h", em.record_header(n)))
        files.append((f"{d}/{TYPE_HEADER_LIST}", "".join(n + "\n" for n in names)))
    files.append((f"{d}/core.gen.h", em.core_header()))
    for i in range(shards):
        files.append((f"{d}/shard_{i}.gen.h", em.shard_header(i)))
    # Sources after headers: the tables add the composite types they need to their shard.
    for i in range(shards):
        files.append((f"{d}/shard_{i}.gen.cpp", em.shard_source(i)))
    files.append((f"{d}/registry.gen.cpp", em.registry_source()))
    files.append((f"{d}/types.gen.h", em.umbrella()))
    return files, model
