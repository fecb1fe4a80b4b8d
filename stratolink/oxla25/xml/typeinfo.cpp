/*
 * Derives from a record's field annotations the table that maps its fields to XML. GetTypeInfo
 * looks in a process-wide cache and on a miss calls Build, which parses fields with
 * structFieldInfo and merges them through AddFieldInfo, where the shallower of two clashing fields
 * wins. Embedded records come in through GetTypeInfo again, their index paths lengthened by one
 * step. Offsets and the ordered pointers are filled in last, once no entry can be erased any more.
 * The finished table is shared as const, and FieldInfo::value uses its entries to find a field in
 * memory.
 */
#include "stratolink/oxla25/xml/typeinfo.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/gocompat/strconv.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/xml/methods.h"

namespace stratolink::oxla25::xml {
namespace {

using platform::rtype::Field;
using platform::rtype::Kind;
using platform::rtype::Type;

Type Deref(Type t) {
  while (t.valid() && t.kind() == Kind::kPointer) t = t.Elem();
  return t;
}

bool IsRecord(Type t) {
  return t.valid() && t.kind() == Kind::kStruct && !(t.Flags() & platform::rtype::kOpaque);
}

bool Exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// Gives at least one piece, even for empty text, so callers may index the first and last piece
// without a check. "unit>" gives "unit" and an empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The field an index path leads to, following pointers between the steps.
Field FieldAtPath(Type typ, const std::vector<int>& idx) {
  Field f{};
  for (std::size_t i = 0; i < idx.size(); ++i) {
    typ = Deref(typ);
    f = typ.FieldAt(static_cast<std::size_t>(idx[i]));
    typ = f.type();
  }
  return f;
}

// The declared names along an index path, joined by '.'.
std::string QualifiedName(Type typ, const std::vector<int>& idx) {
  std::string out;
  for (std::size_t i = 0; i < idx.size(); ++i) {
    typ = Deref(typ);
    Field f = typ.FieldAt(static_cast<std::size_t>(idx[i]));
    if (i) out += '.';
    out += f.name;
    typ = f.type();
  }
  return out;
}

struct TypeHash {
  std::size_t operator()(Type t) const { return t.Hash(); }
};

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<Type, std::shared_ptr<const TypeInfo>, TypeHash> tables;
};

// Allocated once and never destroyed, so lookups made while static objects are torn down still
// find it.
Cache& TheCache() {
  static Cache* cache = new Cache;
  return *cache;
}

// Tells whether two fields claim the same place in the document. Fields of different modes never
// clash, nor do two different non-empty namespaces. A clash also arises when one field's element
// is the other's parent: "p>q" has parent p at position 0, which equals the name of a field tagged
// "p", and p cannot be both container and value.
bool Conflicts(const FieldInfo& oldf, const FieldInfo& newf) {
  if ((oldf.flags & fMode) != (newf.flags & fMode)) return false;
  if (!oldf.Xmlns.empty() && !newf.Xmlns.empty() && oldf.Xmlns != newf.Xmlns) return false;
  std::size_t minl = std::min(oldf.parents.size(), newf.parents.size());
  for (std::size_t p = 0; p < minl; ++p)
    if (oldf.parents[p] != newf.parents[p]) return false;
  if (oldf.parents.size() > newf.parents.size()) return oldf.parents[newf.parents.size()] == newf.Name;
  if (oldf.parents.size() < newf.parents.size()) return newf.parents[oldf.parents.size()] == oldf.Name;
  return newf.Name == oldf.Name && newf.Xmlns == oldf.Xmlns;
}

// Adds newf to the table unless a shallower field already holds its place; depth is the length of
// idx. Clashes are collected before anything changes, because erasing while walking FieldNames
// would invalidate the loop.
errors::Status AddFieldInfo(Type typ, TypeInfo& tinfo, FieldInfo newf) {
  std::vector<std::string> conflicts;
  for (const auto& name : tinfo.FieldNames)
    if (Conflicts(tinfo.Fields.at(name), newf)) conflicts.push_back(name);
  if (!conflicts.empty()) {
    for (const auto& c : conflicts)
      if (tinfo.Fields.at(c).idx.size() < newf.idx.size()) return {};
    for (const auto& c : conflicts) {
      const FieldInfo& oldf = tinfo.Fields.at(c);
      if (oldf.idx.size() == newf.idx.size()) {
        Field f1 = FieldAtPath(typ, oldf.idx), f2 = FieldAtPath(typ, newf.idx);
        auto e = std::make_shared<TagPathError>();
        e->Struct = typ;
        e->Field1 = f1.name;
        e->Tag1 = f1.Tag("xml");
        e->Field2 = f2.name;
        e->Tag2 = f2.Tag("xml");
        return errors::Fail(errors::Error(std::move(e)));
      }
    }
    // Only deeper fields are left at this point, and newf replaces them. Names and map must change
    // together, since Build looks up each name with at().
    for (const auto& c : conflicts) {
      tinfo.Fields.erase(c);
      std::erase(tinfo.FieldNames, c);
    }
  }
  // Keyed by declared name; a non-conflicting field of the same declared name at another depth (a
  // derived field mapped to another element than its base's) must not replace the other's entry:
  // the shallower one keeps the plain name, the deeper one is keyed by its path of names.
  std::string key(FieldAtPath(typ, newf.idx).name);
  if (auto it = tinfo.Fields.find(key); it != tinfo.Fields.end()) {
    if (it->second.idx.size() > newf.idx.size()) {
      FieldInfo old = std::move(it->second);
      tinfo.Fields.erase(it);
      // The moved entry keeps its position in FieldNames. With an embedded Base, its Key at path
      // {0,1} becomes "Base.Key" when an outer Key at {1} arrives.
      std::string moved = QualifiedName(typ, old.idx);
      std::replace(tinfo.FieldNames.begin(), tinfo.FieldNames.end(), key, moved);
      tinfo.Fields.emplace(std::move(moved), std::move(old));
    } else {
      key = QualifiedName(typ, newf.idx);
    }
  }
  tinfo.FieldNames.push_back(key);
  tinfo.Fields.emplace(std::move(key), std::move(newf));
  return {};
}

// Records the field's offset from the start of a record of type typ when no pointer lies between.
void Locate(Type typ, FieldInfo& fi) {
  std::size_t offset = 0;
  Type t = typ;
  for (std::size_t i = 0; i < fi.idx.size(); ++i) {
    // The check comes before stepping into t, so a pointer as the last field is still located;
    // only one that must be followed on the way ends the sum.
    if ((i > 0 && t.kind() == Kind::kPointer) || static_cast<std::size_t>(fi.idx[i]) >= t.NumField()) return;
    Field f = t.FieldAt(static_cast<std::size_t>(fi.idx[i]));
    offset += f.offset;
    t = f.type();
  }
  fi.owner = typ;
  fi.ftype = t;
  fi.offset = offset;
  fi.direct = true;
}

errors::Result<std::shared_ptr<const TypeInfo>> Build(Type typ) {
  auto tinfo = std::make_shared<TypeInfo>();
  if (!IsRecord(typ) || typ == NameType()) return tinfo;
  for (std::size_t i = 0; i < typ.NumField(); ++i) {
    Field f = typ.FieldAt(i);
    if ((!Exported(f.name) && !f.embedded) || f.Tag("xml") == "-") continue;
    if (f.embedded) {
      Type t = f.type();
      if (t.kind() == Kind::kPointer) t = t.Elem();
      if (IsRecord(t)) {
        auto inner = GetTypeInfo(t);
        if (!inner) return errors::Fail(inner.error());
        // The first embedded record with a name field supplies it, until an XMLName field of the
        // record's own overwrites it below.
        if (!tinfo->XmlName && (*inner)->XmlName) {
          // The embedded record's name field, reached through this field.
          tinfo->XmlName = (*inner)->XmlName;
          // Paths in the inner table start at the inner record, so the outer field's position goes
          // in front: {1} under field 0 becomes {0,1}.
          tinfo->XmlName->idx.insert(tinfo->XmlName->idx.begin(), static_cast<int>(i));
        }
        for (const auto& name : (*inner)->FieldNames) {
          FieldInfo fi = (*inner)->Fields.at(name);
          fi.idx.insert(fi.idx.begin(), static_cast<int>(i));
          if (auto st = AddFieldInfo(typ, *tinfo, std::move(fi)); !st) return errors::Fail(st.error());
        }
        continue;
      }
    }
    auto fi = structFieldInfo(typ, static_cast<int>(i));
    if (!fi) return errors::Fail(fi.error());
    if (f.name == "XMLName") {
      tinfo->XmlName = std::move(*fi);
      continue;
    }
    if (auto st = AddFieldInfo(typ, *tinfo, std::move(*fi)); !st) return errors::Fail(st.error());
  }
  // Pointers into the map stay valid because its nodes do not move and nothing is inserted or
  // erased after this. Locate then fills in the same entries through the map.
  for (const auto& name : tinfo->FieldNames) tinfo->Ordered.push_back(&tinfo->Fields.at(name));
  for (auto& [name, fi] : tinfo->Fields) Locate(typ, fi);
  if (tinfo->XmlName) Locate(typ, *tinfo->XmlName);
  for (const FieldInfo* fi : tinfo->Ordered) {
    OmitProbe probe;
    const Kind kind = fi->ftype.kind();
    if ((fi->flags & fMode) == fElement && fi->parents.empty() && fi->direct && fi->offset <= UINT32_MAX &&
        ((fi->flags & fOmitEmpty) || kind == Kind::kPointer || kind == Kind::kInterface)) {
      probe.offset = static_cast<std::uint32_t>(fi->offset);
      probe.kind = kind;
    }
    tinfo->Omit.push_back(probe);
  }
  return tinfo;
}

}  // namespace

std::pair<void*, Type> FieldInfo::value(Type typ, void* rec, bool create) const {
  char* v = static_cast<char*>(rec);
  // The stored offset holds only in a record of type owner; for another type the path is walked.
  if (direct && typ.package() == owner.package() && typ.index() == owner.index()) return {v + offset, ftype};
  for (std::size_t i = 0; i < idx.size(); ++i) {
    // The first step starts at the record itself, so pointers are followed from the second step
    // on. The field finally reached is not dereferenced.
    if (i > 0 && typ.kind() == Kind::kPointer) {
      auto& ptr = *reinterpret_cast<platform::rtype::PtrData*>(v);
      if (!ptr.p) {
        if (!create) return {nullptr, Type()};
        ptr.p = platform::rtype::New(typ.Elem());
      }
      v = static_cast<char*>(ptr.p);
      typ = typ.Elem();
    }
    Field f = typ.FieldAt(static_cast<std::size_t>(idx[i]));
    v += f.offset;
    typ = f.type();
  }
  return {v, typ};
}

std::string TagPathError::Message() const {
  using platform::gocompat::Quote;
  return fmt::format("{} field {} with tag {} conflicts with field {} with tag {}", Struct.String(), Quote(Field1),
                     Quote(Tag1), Quote(Field2), Quote(Tag2));
}

errors::Result<FieldInfo> structFieldInfo(Type typ, int index) {
  using platform::gocompat::Quote;
  Field f = typ.FieldAt(static_cast<std::size_t>(index));
  const std::string_view annotation = f.Tag("xml");
  FieldInfo fi;
  fi.idx = {index};
  std::string_view rest = annotation;
  if (auto sp = rest.find(' '); sp != std::string_view::npos) {
    fi.Xmlns = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  auto tokens = Split(rest, ',');
  std::string_view name = tokens[0];
  if (tokens.size() == 1) {
    fi.flags = fElement;
  } else {
    // Unknown words are ignored, so "o,unknown" is a plain element named o.
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      auto o = tokens[i];
      if (o == "attr") fi.flags |= fAttr;
      else if (o == "cdata") fi.flags |= fCDATA;
      else if (o == "chardata") fi.flags |= fCharData;
      else if (o == "innerxml") fi.flags |= fInnerXML;
      else if (o == "comment") fi.flags |= fComment;
      else if (o == "any") fi.flags |= fAny;
      else if (o == "omitempty") fi.flags |= fOmitEmpty;
      else if (o == "typeattr") fi.flags |= fTypeAttr;
    }
    bool valid = true;
    // No mode word means an element. Otherwise exactly one mode is allowed, or any with attr, and
    // a name is accepted only beside attr alone, so "x,chardata" fails.
    switch (std::uint16_t mode = fi.flags & fMode) {
      case 0:
        fi.flags |= fElement;
        break;
      case fAttr: case fCDATA: case fCharData: case fInnerXML: case fComment: case fAny: case fAny | fAttr:
        if (f.name == "XMLName" || (!name.empty() && mode != fAttr)) valid = false;
        break;
      default:
        valid = false;
    }
    // Must follow the switch, which expects fAny alone, and come before the omitempty check, which
    // would otherwise refuse ",any,omitempty".
    if ((fi.flags & fMode) == fAny) fi.flags |= fElement;
    if ((fi.flags & fOmitEmpty) && !(fi.flags & (fElement | fAttr))) valid = false;
    if (!valid)
      return errors::Fail(errors::New(
          fmt::format("xml: invalid tag in field {} of type {}: {}", f.name, typ.String(), Quote(annotation))));
  }
  if (!fi.Xmlns.empty() && name.empty())
    return errors::Fail(errors::New(
        fmt::format("xml: namespace without name in field {} of type {}: {}", f.name, typ.String(), Quote(annotation))));
  // Leaves before the name lookups below, so an XMLName field may have an empty name, and
  // lookupXMLName calling back into this function goes no deeper.
  if (f.name == "XMLName") {
    fi.Name = name;
    return fi;
  }
  if (name.empty()) {
    if (auto x = lookupXMLName(f.type())) {
      fi.Name = x->Name;
      fi.Xmlns = x->Xmlns;
    } else {
      fi.Name = f.name;
    }
    return fi;
  }
  auto parts = Split(name, '>');
  if (parts[0].empty()) parts[0] = f.name;
  if (parts.back().empty())
    return errors::Fail(errors::New(fmt::format("xml: trailing '>' in field {} of type {}", f.name, typ.String())));
  fi.Name = parts.back();
  if (parts.size() > 1) {
    if (!(fi.flags & fElement)) {
      std::string opts;
      for (std::size_t i = 1; i < tokens.size(); ++i) opts += (i > 1 ? "," : "") + std::string(tokens[i]);
      return errors::Fail(errors::New(fmt::format("xml: {} chain not valid with {} flag", name, opts)));
    }
    fi.parents.assign(parts.begin(), parts.end() - 1);
  }
  if (fi.flags & fElement) {
    Type ftyp = f.type();
    // Only local names are compared; a tag "named" agrees with a type whose XMLName is "urn:n
    // named".
    if (auto x = lookupXMLName(ftyp); x && x->Name != fi.Name)
      return errors::Fail(errors::New(fmt::format("xml: name {} in tag of {}.{} conflicts with name {} in {}.XMLName",
                                                  Quote(fi.Name), typ.String(), f.name, Quote(x->Name),
                                                  ftyp.String())));
  }
  return fi;
}

std::optional<FieldInfo> lookupXMLName(Type t) {
  t = Deref(t);
  if (!IsRecord(t)) return std::nullopt;
  for (std::size_t i = 0; i < t.NumField(); ++i) {
    if (t.FieldAt(i).name != "XMLName") continue;
    auto fi = structFieldInfo(t, static_cast<int>(i));
    if (fi && !fi->Name.empty()) return *fi;
    break;
  }
  return std::nullopt;
}

errors::Result<std::shared_ptr<const TypeInfo>> GetTypeInfo(Type t) {
  Cache& c = TheCache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.tables.find(t); it != c.tables.end()) return it->second;
  }
  // The lock is released before Build, which calls GetTypeInfo again for embedded records and
  // would otherwise lock the same mutex twice.
  auto built = Build(t);
  if (!built) return built;
  std::unique_lock lock(c.mu);
  // Two threads may build the same table; emplace keeps the one stored first and both get it, so a
  // type has a single table for the process.
  return c.tables.emplace(t, std::move(*built)).first->second;
}

}  // namespace stratolink::oxla25::xml
