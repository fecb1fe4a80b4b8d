#pragma once
// Test support: checking a registry's name lookups against a table of cases, and values filled
// through their type alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rtype/type.h"
#include "platform/rtype/value.h"

namespace platform::rtype::rtypetest {

/// One name to look up: the text of the type it finds ("" for not found) and that type's kind.
struct LookupCase {
  std::string name;
  std::string want;
  Kind kind = Kind::kStruct;
};

/// Looks every case up with `lookup` (a name → {type, found} function): a name is found exactly
/// when a type is wanted, and the type found has the wanted text and kind.
template <class Lookup>
void ExpectLookups(const Lookup& lookup, std::span<const LookupCase> cases) {
  for (const auto& c : cases) {
    auto [t, found] = lookup(std::string_view(c.name));
    EXPECT_EQ(found, !c.want.empty()) << c.name;
    if (!found || c.want.empty()) continue;
    EXPECT_EQ(t.String(), c.want) << c.name;
    EXPECT_EQ(t.kind(), c.kind) << c.name;
  }
}

/// Sets every member of a value through its type alone, each scalar to a value of its own (texts
/// and numbers from a counter, flags true); records, optional values, lists (one item) and
/// interface slots (a record of the slot's own type) down to a depth.
class Filler {
 public:
  explicit Filler(int depth) : depth_(depth) {}
  void Fill(Type t, void* v, int depth) {
    switch (t.kind()) {
      case Kind::kBool:
        *static_cast<bool*>(v) = true;
        return;
      case Kind::kInt8:
        *static_cast<std::int8_t*>(v) = static_cast<std::int8_t>(++n_ % 100);
        return;
      case Kind::kUint8:
        *static_cast<std::uint8_t*>(v) = static_cast<std::uint8_t>(++n_ % 200);
        return;
      case Kind::kInt16:
        *static_cast<std::int16_t*>(v) = static_cast<std::int16_t>(++n_);
        return;
      case Kind::kInt32:
        *static_cast<std::int32_t*>(v) = ++n_;
        return;
      case Kind::kInt64:
        *static_cast<std::int64_t*>(v) = std::int64_t{++n_} << 33;
        return;
      case Kind::kFloat32:
        *static_cast<float*>(v) = static_cast<float>(++n_) + 0.5f;
        return;
      case Kind::kFloat64:
        *static_cast<double*>(v) = ++n_ + 0.25;
        return;
      case Kind::kString:
        *static_cast<std::string*>(v) = "t" + std::to_string(++n_);
        return;
      case Kind::kStruct:
        if (t == TimeType()) {
          *static_cast<Time*>(v) = Time{63871286400 + ++n_, 0, 0};
          return;
        }
        for (std::size_t i = 0; i < t.NumField(); ++i) {
          const Field f = t.FieldAt(i);
          Fill(f.type(), static_cast<char*>(v) + f.offset, f.embedded ? depth : depth + 1);
        }
        return;
      case Kind::kPointer:
        if (depth >= depth_) return;
        static_cast<PtrData*>(v)->p = New(t.Elem());
        Fill(t.Elem(), static_cast<PtrData*>(v)->p, depth);
        return;
      case Kind::kSlice:
        if (depth >= depth_) return;
        SliceResize(t.Elem(), *static_cast<SliceData*>(v), 1);
        Fill(t.Elem(), SliceAt(t.Elem(), *static_cast<SliceData*>(v), 0), depth);
        return;
      case Kind::kInterface: {
        if (depth >= depth_) return;
        auto* slot = static_cast<Any*>(v);
        const Type record = t.InterfaceRecord();
        if (!record.valid()) {
          std::int32_t held = ++n_;
          slot->Set(Int32(), &held);
          return;
        }
        PtrData held{New(record)};
        Fill(record, held.p, depth);
        slot->Set(PointerTo(record), &held);
        Delete(record, held.p);
        return;
      }
      default:
        return;
    }
  }

 private:
  int depth_;
  int n_ = 0;
};

}  // namespace platform::rtype::rtypetest
