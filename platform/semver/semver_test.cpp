#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace platform::semver {
namespace {

TEST(Semver, PrefixedValidity) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {
      {"v3.8.0", true},       {"v1", true},          {"v1.2", true},
      {"v1.2.3-rc.1", true},  {"v1.2.3+b.5", true},  {"v1.2.3-alpha.0+x-y", true},
      {"v0.0.0", true},       {"1.2.3", false},      {"", false},
      {"v", false},           {"v01.2.3", false},    {"v1.02.3", false},
      {"v1.2.3-01", false},   {"v1.2.3-", false},    {"v1.2.3+", false},
      {"v1.2.3-a..b", false}, {"v1.2-rc1", false},   {"v1.2.3.4", false},
      {"V1.2.3", false},      {"v1.2.3 ", false},    {"dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValid(c.v), c.ok) << c.v;
  auto v = ParsePrefixed("v1.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, "0");
  EXPECT_TRUE(v->shorthand);
}

}  // namespace
}  // namespace platform::semver
