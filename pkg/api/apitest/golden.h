#pragma once
// Test helpers for API records: a document that sets every member of a record through its
// field table, and golden files that pin the wire forms of a package's kinds.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/runtime/codec.h"
#include "pkg/api/runtime/object.h"
#include "platform/gojson/gojson.h"

namespace pkg::api::apitest {

/// A JSON document that gives every member of `type` a value: texts their key, flags true,
/// numbers 1 (1.5 for floats), one element per list, one entry "k" per map, optional values
/// present; hand-written types take a sample of their form. A record met again inside itself is
/// given as {} so that self-holding records stay finite.
runtime::Json Filled(const runtime::FieldType& type);

/// The wire forms of kinds, one line each, "<Kind> empty <json>" and "<Kind> filled <json>": the
/// empty object and the object read from Filled, as Marshal writes them. Checks on the way that
/// the filled form reads back to the same bytes; a mismatch is reported in place of the form.
std::string WireForms(std::span<const runtime::RecordType* const> kinds);

namespace detail {
std::string RecordForms(std::string_view name, const runtime::FieldType& type, void* empty, void* filled,
                        void* again, void* copy, void (*deep_copy)(const void* from, void* to));
}  // namespace detail

/// The wire forms of a record that is not a kind, as WireForms gives them for kinds: the empty
/// record and the record read from Filled, checked for reading back to the same bytes and for a
/// deep copy that writes the same.
template <typename T>
std::string RecordForms(std::string_view name) {
  T empty, filled, again, copy;
  return detail::RecordForms(name, T::Codec(), &empty, &filled, &again, &copy, [](const void* from, void* to) {
    static_cast<const T*>(from)->DeepCopyInto(static_cast<T*>(to));
  });
}

/// The value at `v` written through the field table `type` as Marshal writes it.
inline std::string Written(const runtime::FieldType& type, const void* v) {
  return ::platform::gojson::Marshal(runtime::EncodeValue(type, v));
}

/// Reads `text` into a T and writes it again as Marshal does, through the field table `type`: T's
/// own unless given (a record of another version's type read by this version's table). A text
/// that does not read gives "parse error: <message>" or "decode error: <message>" instead.
template <typename T>
std::string RoundTrip(const std::string& text, const runtime::FieldType& type = T::Codec()) {
  auto parsed = runtime::ParseJSON(text);
  if (!parsed) return "parse error: " + parsed.error().Message();
  T v;
  if (auto st = runtime::DecodeValue(type, *parsed, &v, text); !st) return "decode error: " + st.error().Message();
  return Written(type, &v);
}

/// Reads the document Filled gives for `type` into `*out` through that table.
template <typename T>
auto DecodeFilled(const runtime::FieldType& type, T* out) {
  auto json = Filled(type);
  auto text = json.dump();
  return runtime::DecodeValue(type, json, out, text);
}

/// The names of `kinds`, in their order.
inline std::vector<std::string> KindNames(std::span<const runtime::RecordType* const> kinds) {
  std::vector<std::string> out;
  for (const auto* t : kinds) out.emplace_back(t->name);
  return out;
}

/// The member paths (".spec.volumes[0].name", keys as written) at which `a` and `b`, two values of
/// `type`, hold the same storage: shared holders (lists, maps, optional values, raw bytes) that
/// are present in both and refer to the same content; below such a path nothing more is listed.
/// Empty for a copy that shares nothing with its source.
std::vector<std::string> SharedStorage(const runtime::FieldType& type, const void* a, const void* b);

/// What is wrong with the deep copies of `kinds` (objects read from Filled): a copy that is
/// missing, of another record type, written differently or sharing storage with its source (one
/// line each, naming the kind and the shared paths). Empty when every copy is sound.
std::string DeepCopyFaults(std::span<const runtime::RecordType* const> kinds);

/// The JSON parser's nesting limit, in levels.
inline constexpr int kDepthLimit = 10000;

/// One way a schema holds a schema: the text that opens a level ("{\"not\":") and the text that
/// closes it, and how many nesting levels one schema takes (2 through a list or a map).
struct Nesting {
  std::string open, close;
  int levels_per_schema;
};

/// "{}" wrapped in as many levels of `n` as fit within the parser's depth limit.
std::string NestedToDepthLimit(const Nesting& n);

/// Compares `got` with the file at `path`; with OZV_UPDATE_GOLDEN set in the environment,
/// writes `got` to the file instead. Returns an empty text when they agree, else a message.
std::string CompareGolden(const std::string& path, const std::string& got);

}  // namespace pkg::api::apitest
