/*
 * Builds the type table by which the JSON codec fills a StovraObjExtAttrs, and reads a host's
 * reply with it. The names and annotations are joined into one blob at compile time, and each
 * field record points into it by offset and length. rtype_() hands the table out;
 * DecodeStovraObjExtAttrs relies on it through Unmarshal, and DatastorePath works on the decoded
 * members alone.
 */
#include "stratolink/object/stovra_obj_ext_attrs.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "stratolink/oxla25/json/decode.h"

namespace stratolink::object {
namespace {

namespace rt = ::platform::rtype;

// The record's type table, as generated packages write theirs: the texts in one blob, the
// fields' names and `json` annotations by offset into it.
constexpr std::string_view kTexts[] = {
    "StovraObjExtAttrs",
    "Type",  R"(json:"Object type")",
    "Class", R"(json:"Object class")",
    "Size",  R"(json:"Object size")",
    "Path",  R"(json:"Object path")",
    "Name",  R"(json:"User friendly name")",
};

// Sums the sizes of the texts before this one: index 1 gives 17, the length of
// "StovraObjExtAttrs", and index 3 gives 17 + 4 + 18 = 39.
constexpr std::uint32_t OffsetOf(std::size_t text) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < text; ++i) n += static_cast<std::uint32_t>(kTexts[i].size());
  return n;
}

constexpr std::size_t kBlobSize = OffsetOf(std::size(kTexts));

constexpr std::array<char, kBlobSize + 1> MakeBlob() {
  std::array<char, kBlobSize + 1> blob{};
  std::size_t at = 0;
  for (auto t : kTexts)
    for (char c : t) blob[at++] = c;
  return blob;
}

constexpr auto kBlob = MakeBlob();

// The built-in "string" of the tables.
constexpr rt::TypeId kString = rt::MakeId(rt::kSlotBuiltin, 8);

// The annotation has to follow its name directly in kTexts, so fields sit at the odd indices 1 to
// 9.
constexpr rt::FieldRec Field(std::size_t text, std::size_t offset) {
  return rt::FieldRec{OffsetOf(text),
                      OffsetOf(text + 1),
                      static_cast<std::uint16_t>(kTexts[text].size()),
                      static_cast<std::uint16_t>(kTexts[text + 1].size()),
                      kString,
                      static_cast<std::uint32_t>(offset),
                      0};
}

// offsetof below is guaranteed by the language only for standard-layout types.
static_assert(std::is_standard_layout_v<StovraObjExtAttrs>);

constexpr rt::FieldRec kFields[] = {
    Field(1, offsetof(StovraObjExtAttrs, Type)),  Field(3, offsetof(StovraObjExtAttrs, Class)),
    Field(5, offsetof(StovraObjExtAttrs, Size)),  Field(7, offsetof(StovraObjExtAttrs, Path)),
    Field(9, offsetof(StovraObjExtAttrs, Name)),
};

constexpr rt::TypeRec kTypes[] = {
    {0, static_cast<std::uint16_t>(kTexts[0].size()), rt::Kind::kStruct, 0, sizeof(StovraObjExtAttrs),
     alignof(StovraObjExtAttrs), static_cast<std::uint16_t>(std::size(kFields)), 0, rt::kNoType, rt::kNoType, 0, 0,
     0},
};

constexpr rt::Package kPackage{"object", kBlob.data(), kTypes, 1, kFields, nullptr, 0};

}  // namespace

rt::Type StovraObjExtAttrs::rtype_() { return rt::Type(&kPackage, 0); }

std::string StovraObjExtAttrs::DatastorePath(std::string_view dir) const {
  std::string_view p = Path;
  // Cuts by length without comparing: with a 5-byte dir, a 5-byte Path leaves nothing and Name is
  // returned.
  if (p.size() >= dir.size()) p.remove_prefix(dir.size());
  if (!p.empty()) return std::string(p);
  return Name;
}

::platform::errors::Result<StovraObjExtAttrsMap> DecodeStovraObjExtAttrs(std::string_view text) {
  StovraObjExtAttrsMap attrs;
  if (auto st = ::stratolink::oxla25::json::Unmarshal(text, &attrs); !st) return ::platform::errors::Fail(st.error());
  return attrs;
}

}  // namespace stratolink::object
