/*
 * Answers lookups over constant tables whose texts are offset and length pairs into one shared
 * blob. Names and versions go through one binary search, so those two tables must be sorted by
 * bytes; value versions are scanned in order. A type hit becomes a handle built from the entry's
 * shard and index, and the views handed back point into the blob rather than into new strings.
 * Describe works apart from the tables, on a type handle alone.
 */
#include "platform/rtype/names.h"

#include <algorithm>

namespace platform::rtype {

namespace {

template <class E, class Key>
const E* Find(const E* first, std::uint32_t n, Key&& key_of, std::string_view want) {
  const E* last = first + n;
  const E* it = std::lower_bound(first, last, want,
                                 [&](const E& e, std::string_view w) { return key_of(e) < w; });
  // lower_bound gives the first entry not less than want, which may be a larger name or the end,
  // so both must be ruled out before it counts as a hit.
  return it != last && key_of(*it) == want ? it : nullptr;
}

}  // namespace

bool FindName(const NameTables& t, std::string_view name, Type* out) {
  auto key = [&](const NameEntry& e) { return std::string_view(t.text + e.name, e.len); };
  const NameEntry* e = Find(t.names, t.nnames, key, name);
  if (!e) return false;
  if (out) *out = Type(t.shards[e->shard], e->index);
  return true;
}

bool FindNameOrUnprefixed(const NameTables& t, std::string_view name, std::string_view prefix,
                          Type* out) {
  if (FindName(t, name, out)) return true;
  if (prefix.empty() || !name.starts_with(prefix)) return false;
  // One prefix comes off and only the exact lookup follows: with prefix "x.", the name "x.x.A" is
  // tried as itself and then as "x.A", but not as "A".
  return FindName(t, name.substr(prefix.size()), out);
}

std::string Describe(Type t) {
  std::string out = std::string(KindName(t.kind())) + " " + t.String();
  if (t.Flags() & kExtensible) out += " extensible";
  if (t.Flags() & kEnumeration) out += " enumeration";
  if (t.kind() == Kind::kInterface && t.InterfaceRecord().valid())
    out += " holds " + t.InterfaceRecord().String();
  out += "\n";
  for (std::size_t i = 0; i < t.NumField(); ++i) {
    Field f = t.FieldAt(i);
    out += "  " + std::string(f.name) + " " + f.type().String();
    if (f.embedded) out += " embedded";
    if (!f.tag.empty()) out += " `" + std::string(f.tag) + "`";
    out += "\n";
  }
  return out;
}

std::string_view FindVersion(const NameTables& t, std::string_view name, bool* found) {
  auto key = [&](const VersionEntry& e) { return std::string_view(t.text + e.name, e.len); };
  const VersionEntry* e = Find(t.versions, t.nversions, key, name);
  if (found) *found = e != nullptr;
  return e ? std::string_view(t.text + e->version, e->version_len) : std::string_view();
}

std::string_view FindValueVersion(const NameTables& t, std::string_view type,
                                  std::string_view value, bool* found) {
  // Cleared up front, so falling out of the loop already reports a miss.
  if (found) *found = false;
  for (std::uint32_t i = 0; i < t.nvalue_versions; ++i) {
    const auto& e = t.value_versions[i];
    if (std::string_view(t.text + e.type, e.type_len) == type &&
        std::string_view(t.text + e.value, e.value_len) == value) {
      if (found) *found = true;
      return std::string_view(t.text + e.version, e.version_len);
    }
  }
  return {};
}

std::string_view NameAt(const NameTables& t, std::size_t i, Type* type) {
  if (i >= t.nnames) return {};
  const NameEntry& e = t.names[i];
  if (type) *type = Type(t.shards[e.shard], e.index);
  return std::string_view(t.text + e.name, e.len);
}

}  // namespace platform::rtype
