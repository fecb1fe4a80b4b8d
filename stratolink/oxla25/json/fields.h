#pragma once
// The JSON view of a record type: which fields are written and read under which keys, after
// the fields' `json` annotations and the embedding rules. Built once per type and shared by
// the encoder and the decoder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gojson/fold.h"
#include "platform/rtype/texthash.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::json {

/// Types as keys of hash maps.
struct TypeHash {
  std::size_t operator()(platform::rtype::Type t) const { return t.Hash(); }
};

/// The annotation's key and the comma-separated options after it.
struct TagParts {
  std::string_view name;
  std::string_view options;
  /// Whether the option list holds `option` as one whole entry.
  bool Contains(std::string_view option) const;
};
TagParts ParseTag(std::string_view tag);

/// Whether `name` may serve as a key from an annotation: non-empty, and made of letters, digits
/// and the characters "!#$%&()*+-./:;<=>?@[]^_{|}~ ".
bool IsValidTag(std::string_view name);

/// One field of a record's JSON view.
struct FieldInfo {
  std::string name;          ///< the key
  std::string name_non_esc;  ///< "\"key\":" ready to write
  std::string name_esc_html; ///< the same with <, > and & escaped
  platform::gojson::EqualFoldFunc equal_fold = nullptr;  ///< matches keys that differ in case
  bool tag = false;          ///< the key came from the annotation
  std::vector<int> index;    ///< field positions from the record down, through embedded records
  platform::rtype::Type typ; ///< the field's type
  bool omit_empty = false;
  bool quoted = false;       ///< the `string` option, on a boolean, number or string field
  /// For a field of the record itself (index of one step): its offset and declared type.
  std::size_t offset = 0;
  platform::rtype::Type declared;
};

/// Hashes texts of any string form alike, so maps keyed by text are searched with views.
using TextHash = platform::rtype::TextHash;

/// What writing needs to pass over an empty field of the record itself that is left out when
/// empty, without looking at its type: a compact copy of the field's place and kind.
struct OmitProbe {
  std::uint32_t offset = 0;
  platform::rtype::Kind kind = platform::rtype::Kind::kInvalid;  ///< invalid: no quick look
};

struct StructFields {
  std::vector<FieldInfo> list;  ///< in output order
  std::vector<OmitProbe> omit;  ///< one per entry of list
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> name_index;
};

/// The JSON view of record type t, from a process-wide cache.
const StructFields& CachedTypeFields(platform::rtype::Type t);

}  // namespace stratolink::oxla25::json
