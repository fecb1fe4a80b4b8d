#pragma once
// For tests: a type table written by hand, as generated packages are, with the records a test
// needs laid over C++ structs of the same layout.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/rtype/type.h"

namespace stratolink::oxla25::xml {

constexpr platform::rtype::TypeId TestBuiltin(std::uint32_t i) {
  return platform::rtype::MakeId(platform::rtype::kSlotBuiltin, i);
}

class TestPackage {
 public:
  struct F {
    std::string_view name, tag;
    platform::rtype::TypeId type;
    bool embedded = false;
  };
  static constexpr platform::rtype::TypeId kBool = TestBuiltin(0), kInt8 = TestBuiltin(1), kInt16 = TestBuiltin(2),
                                           kInt32 = TestBuiltin(3), kInt64 = TestBuiltin(4), kUint8 = TestBuiltin(5),
                                           kFloat32 = TestBuiltin(6), kFloat64 = TestBuiltin(7), kString = TestBuiltin(8),
                                           kTime = TestBuiltin(9), kAny = TestBuiltin(10), kBytes = TestBuiltin(11);

  /// A record; fields at the given offsets (all 0 when none are given: layout unused).
  platform::rtype::TypeId Struct(std::string_view name, std::initializer_list<F> fields, std::uint32_t size = 8,
                                 std::initializer_list<std::uint32_t> offsets = {}, std::uint16_t align = 8) {
    platform::rtype::TypeRec r{};
    r.name = Text(name);
    r.name_len = static_cast<std::uint16_t>(name.size());
    r.kind = platform::rtype::Kind::kStruct;
    r.size = size;
    r.align = align;
    r.nfields = static_cast<std::uint16_t>(fields.size());
    r.fields = static_cast<std::uint32_t>(fields_.size());
    r.elem = r.key = platform::rtype::kNoType;
    auto off = offsets.begin();
    for (const auto& f : fields) {
      std::uint32_t offset = off != offsets.end() ? *off++ : 0;
      std::string tag = f.tag.empty() ? "" : fmt::format("xml:\"{}\"", f.tag);
      fields_.push_back(platform::rtype::FieldRec{Text(f.name), Text(tag), static_cast<std::uint16_t>(f.name.size()),
                                                  static_cast<std::uint16_t>(tag.size()), f.type, offset,
                                                  f.embedded ? std::uint32_t{platform::rtype::kEmbedded} : 0u});
    }
    return Add(r);
  }
  platform::rtype::TypeId PointerTo(platform::rtype::TypeId elem) { return Composite(platform::rtype::Kind::kPointer, elem, 8); }
  platform::rtype::TypeId SliceOf(platform::rtype::TypeId elem) { return Composite(platform::rtype::Kind::kSlice, elem, 24); }
  /// A named scalar, text or list type (an enumeration is a named text) with the layout of kind.
  platform::rtype::TypeId Named(std::string_view name, platform::rtype::Kind kind, std::uint32_t size,
                                std::uint16_t align, platform::rtype::TypeId elem = platform::rtype::kNoType,
                                std::uint16_t valueMethods = 0, std::uint16_t pointerMethods = 0) {
    platform::rtype::TypeRec r{};
    r.name = Text(name);
    r.name_len = static_cast<std::uint16_t>(name.size());
    r.kind = kind;
    r.size = size;
    r.align = align;
    r.elem = elem;
    r.key = platform::rtype::kNoType;
    r.value_methods = valueMethods;
    r.pointer_methods = pointerMethods;
    return Add(r);
  }
  /// Sets the element of a composite made before its element existed (a record that refers to itself).
  void SetElem(platform::rtype::TypeId composite, platform::rtype::TypeId elem) {
    types_[composite & 0xFFFFFF].elem = elem;
  }
  /// A type of another package, usable as a field or element type here.
  platform::rtype::TypeId Import(platform::rtype::Type t) {
    imports_.push_back(t.package());
    return platform::rtype::MakeId(platform::rtype::kSlotImport + static_cast<std::uint32_t>(imports_.size() - 1),
                                   t.index());
  }
  /// Call once, after all declarations.
  void Seal() {
    pkg_ = platform::rtype::Package{"t", text_.c_str(), types_.data(), static_cast<std::uint32_t>(types_.size()),
                                    fields_.data(), imports_.data(), static_cast<std::uint32_t>(imports_.size())};
  }
  platform::rtype::Type Get(platform::rtype::TypeId id) const {
    if ((id >> 24) == platform::rtype::kSlotBuiltin) return platform::rtype::Resolve(&pkg_, id);
    return platform::rtype::Type(&pkg_, id & 0xFFFFFF);
  }

 private:
  platform::rtype::TypeId Composite(platform::rtype::Kind kind, platform::rtype::TypeId elem, std::uint32_t size) {
    platform::rtype::TypeRec r{};
    r.kind = kind;
    r.size = size;
    r.align = 8;
    r.elem = elem;
    r.key = platform::rtype::kNoType;
    return Add(r);
  }
  platform::rtype::TypeId Add(const platform::rtype::TypeRec& r) {
    types_.push_back(r);
    return platform::rtype::MakeId(platform::rtype::kSlotSelf, static_cast<std::uint32_t>(types_.size() - 1));
  }
  std::uint32_t Text(std::string_view s) {
    auto at = static_cast<std::uint32_t>(text_.size());
    text_ += s;
    return at;
  }
  std::string text_;
  std::vector<platform::rtype::TypeRec> types_;
  std::vector<platform::rtype::FieldRec> fields_;
  std::vector<const platform::rtype::Package*> imports_;
  platform::rtype::Package pkg_{};
};

}  // namespace stratolink::oxla25::xml
