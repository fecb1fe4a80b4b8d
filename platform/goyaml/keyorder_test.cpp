#include "platform/goyaml/keyorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace platform::goyaml {
namespace {

TEST(KeyLess, NaturalOrderOfTheEncoder) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const Case cases[] = {
      {"a", "b", true},
      {"a", "ab", true},
      {"B", "a", true},         // letters by code point
      {"_x", "Ax", true},       // a non-letter before a letter, unlike byte order
      {"Z", "_", false},
      {"a2", "a10", true},      // digit runs by value
      {"a10", "a2", false},
      {"k8s", "k10s", true},
      {"1.9", "1.10", true},
      {"a1", "a01", true},      // equal values: the shorter run first
      {"100", "10a", true},
      {"111", "1001", true},    // a zero inside a number does not restart it
      {"1001", "111", false},
      {"x-1", "x.1", true},
      {"os_name", "os_version", true},
      {"é", "z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyLess(c.a, c.b), c.less) << c.a << " < " << c.b;

  std::vector<std::string> keys = {"name", "kubernetes_version", "a10", "a2", "A", "_id", "a"};
  std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return KeyLess(x, y); });
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "A", "a", "a2", "a10", "kubernetes_version", "name"}));
}

}  // namespace
}  // namespace platform::goyaml
