/*
 * Table-driven tests of the version grammar, the precedence order and the constraint language, run
 * through the public functions. The tables pair accepted texts with near misses, and the failure
 * cases also pin the exact error messages, so a change of wording breaks them as well.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace platform::semver {
namespace {

TEST(Semver, PrefixedValidity) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {
      {"v3.8.0", true},       {"v1", true},         {"v1.2", true},
      {"v1.2.3-rc.1", true},  {"v1.2.3+b.5", true}, {"v1.2.3-alpha.0+x-y", true},
      {"v0.0.0", true},       {"1.2.3", false},     {"", false},
      {"v", false},           {"v01.2.3", false},   {"v1.02.3", false},
      {"v1.2.3-01", false},   {"v1.2.3-", false},   {"v1.2.3+", false},
      {"v1.2.3-a..b", false}, {"v1.2-rc1", false},  {"v1.2.3.4", false},
      {"V1.2.3", false},      {"v1.2.3 ", false},   {"dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValid(c.v), c.ok) << c.v;
  // A shorthand must come back with the missing number filled in as "0" and still be marked as a
  // shorthand.
  auto v = ParsePrefixed("v1.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, "0");
  EXPECT_TRUE(v->shorthand);
}

TEST(Semver, LenientFormMakesTheLeadingVOptional) {
  struct Case {
    const char* v;
    bool ok;
    const char* text;  // String() of the parsed version
  } cases[] = {
      {"1.37.0-rc.1", true, "1.37.0-rc.1"},
      {"v1.36.0+corvan.1", true, "1.36.0+corvan.1"},
      {"1.2", true, "1.2.0"},
      {"7", true, "7.0.0"},
      {"v1.36.0_corvan.1", false, ""},
      {"1.02.0", false, ""},
      {"v", false, ""},
      {"", false, ""},
      {"1.2.3-", false, ""},
      {"release-1.2", false, ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.v, Prefix::kOptional);
    // A mismatch has to end the test here, because the branch below follows the actual result and
    // the text column means something only for rows expected to parse.
    ASSERT_EQ(v.has_value(), c.ok) << c.v;
    if (v) {
      EXPECT_EQ(v->String(), c.text) << c.v;
    } else {
      EXPECT_EQ(v.error().Message(), "invalid semantic version");
    }
  }
  // The prefixed mode of the same parser still refuses a bare number.
  EXPECT_FALSE(Parse("1.2.3", Prefix::kRequired));
  EXPECT_TRUE(Parse("v1.2.3", Prefix::kRequired));
}

// For texts known to be valid only: the result is dereferenced without a check.
Version V(const char* text) { return *Parse(text, Prefix::kOptional); }

TEST(Semver, PrecedenceFollowsSemanticVersioning) {
  // Each version comes strictly before the next.
  const char* ordered[] = {"0.9.9",
                           "1.0.0-1",
                           "1.0.0-2",
                           "1.0.0-10",
                           "1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.2.0",
                           "1.10.0",
                           "2.0.0",
                           "10.0.0",
                           "99999999999999999999.0.0"};
  // Neighbours are compared in both directions, so a Compare that gets the sign right one way
  // round only is caught. The last entry is too large for a 64-bit integer and fails if numbers
  // are ever converted.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(Compare(V(ordered[i]), V(ordered[i + 1])), 0)
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(Compare(V(ordered[i + 1]), V(ordered[i])), 0)
        << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(Compare(V("v1.2.3+a"), V("1.2.3+b")), 0);  // build part ignored
  EXPECT_EQ(Compare(V("1.2"), V("1.2.0")), 0);
}

TEST(Semver, Constraints) {
  struct Case {
    const char* constraint;
    const char* version;
    bool want;
  } cases[] = {
      {">= 1.36.0", "1.36.0", true},      {">= 1.36.0", "1.35.9", false},
      {">= 1.36.0", "1.37.0", true},      {">=1.36", "v1.36.0", true},
      {"> 1.36.0", "1.36.0", false},      {"< 2", "1.99.99", true},
      {"<= 1.2.3", "1.2.3", true},        {"!= 1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.3", true},           {"= 1.2.3", "1.2.4", false},
      {"== 1.2.3", "1.2.3", true},        {">= 1.2, < 1.3", "1.2.9", true},
      {">= 1.2 < 1.3", "1.3.0", false},   {"< 1.0 || >= 2.0", "1.5.0", false},
      {"< 1.0 || >= 2.0", "2.0.0", true}, {">= 1.36.0", "1.36.0-rc.1", false},
  };
  // The two ">= 1.2" rows with "< 1.3" show that a comma and a blank separate comparisons alike:
  // 1.2.9 passes both bounds, while 1.3.0 fails the second.
  for (const auto& c : cases) {
    auto cs = Constraints::Parse(c.constraint);
    ASSERT_TRUE(cs) << c.constraint << ": " << cs.error().Message();
    EXPECT_EQ(cs->Check(V(c.version)), c.want) << c.version << " against " << c.constraint;
  }
  // The texts fail at different steps: "" and "1.0 ||" contain an empty alternative, ">=" and ">=
  // x" lack a valid version, "=> 1.0" has an unknown operator, and in "~1.2" the "~" is read as
  // part of the version.
  for (const char* bad : {"", ">=", "=> 1.0", ">= x", "1.0 ||", "~1.2"}) {
    auto cs = Constraints::Parse(bad);
    ASSERT_FALSE(cs) << bad;
    EXPECT_EQ(cs.error().Message(), std::string("improper constraint: ") + bad);
  }
}

}  // namespace
}  // namespace platform::semver
