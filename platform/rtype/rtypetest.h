#pragma once
// Test support: checking a registry's name lookups against a table of cases.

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

}  // namespace platform::rtype::rtypetest
