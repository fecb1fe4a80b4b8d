#pragma once
// Constant name tables of a generated package: registered names to types, names to minimum
// versions, enumeration values to minimum versions. Sorted by bytes; looked up without
// allocating.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtype/type.h"

namespace platform::rtype {

struct NameEntry {
  std::uint32_t name;
  std::uint16_t len;
  std::uint16_t shard;
  std::uint32_t index;
};

struct VersionEntry {
  std::uint32_t name;
  std::uint16_t len;
  std::uint32_t version;
  std::uint16_t version_len;
};

struct ValueVersionEntry {
  std::uint32_t type;
  std::uint16_t type_len;
  std::uint32_t value;
  std::uint16_t value_len;
  std::uint32_t version;
  std::uint16_t version_len;
};

struct NameTables {
  const char* text;
  const NameEntry* names;
  std::uint32_t nnames;
  const VersionEntry* versions;
  std::uint32_t nversions;
  const ValueVersionEntry* value_versions;
  std::uint32_t nvalue_versions;
  const Package* const* shards;
};

/// The type registered under name.
bool FindName(const NameTables& t, std::string_view name, Type* out);
/// The type registered under name, or else under name less one leading prefix (a name with the
/// prefix twice is not found).
bool FindNameOrUnprefixed(const NameTables& t, std::string_view name, std::string_view prefix, Type* out);
/// Text dump of a type for golden files: kind, Go text, flags, fields with tags, element types.
std::string Describe(Type t);
/// The minimum version of a name; found says whether it has one.
std::string_view FindVersion(const NameTables& t, std::string_view name, bool* found = nullptr);
/// The minimum version of one value of an enumeration.
std::string_view FindValueVersion(const NameTables& t, std::string_view type, std::string_view value,
                                  bool* found = nullptr);
/// The i-th registered name in byte order, and its type.
std::string_view NameAt(const NameTables& t, std::size_t i, Type* type = nullptr);

}  // namespace platform::rtype
