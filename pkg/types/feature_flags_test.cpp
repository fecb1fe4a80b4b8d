/*
 * Checks loading, lookup and logging of flags by changing the real process environment and
 * comparing the captured log text exactly. The fixture clears the prefix before each test and
 * removes the names the tests set afterwards, so that results depend neither on the caller's shell
 * nor on test order. Each snapshot has to be made after the variables it should see are set.
 */
#include "pkg/types/feature_flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing/log.h"

extern char** environ;

namespace pkg::types {
namespace {

// Starts from an environment without BAKER_FF_* variables and captures the default logger.
class FeatureFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are copied out first, because unsetenv may rearrange the environ array while it is
    // being walked.
    std::vector<std::string> names;
    for (char** env = environ; *env != nullptr; ++env) {
      std::string_view entry(*env);
      if (entry.starts_with("BAKER_FF_")) names.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
  void TearDown() override {
    // A test that sets another variable must add its name here. The lower-case one matters most,
    // since the prefix scan in SetUp would not find it.
    for (const char* n : {FFRootlessBuildkit, FFRootlessDisk, "BAKER_FF_ROOTLES_BUILDKIT", "baker_ff_rootless_disk"})
      unsetenv(n);
  }

  platform::testing::CapturedLog log_;
};

TEST_F(FeatureFlagsTest, NothingSetMeansAllOffAndNoLog) {
  auto ff = NewFeatureFlags();
  // Six entries, not zero: flags that are unset are still present in the map as false.
  ASSERT_EQ(ff->Flags.size(), 6u);
  for (const auto& [name, on] : ff->Flags) EXPECT_FALSE(on) << name;
  EXPECT_EQ(log_.str(), "");
}

TEST_F(FeatureFlagsTest, OnForTrueInAnyCaseOrOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {
      {"true", true}, {"TRUE", true},   {"True", true},   {"tRuE", true},   {"1", true},
      {"yes", false}, {"0", false},     {"false", false}, {"", false},      {" true", false},
      {"true ", false}, {"01", false},  {"t", false},     {nullptr, false},
  };
  for (const auto& c : cases) {
    // setenv cannot express "not set", so the null case removes the value left by the previous
    // round.
    if (c.value)
      setenv(FFRootlessBuildkit, c.value, 1);
    else
      unsetenv(FFRootlessBuildkit);
    auto ff = NewFeatureFlags();
    EXPECT_EQ(IsEnabled(ff.get(), FFRootlessBuildkit), c.want) << (c.value ? c.value : "(unset)");
    // Guards against one variable switching on a different flag.
    EXPECT_FALSE(IsEnabled(ff.get(), FFRootlessDisk));
  }
  EXPECT_EQ(log_.str(), "");
}

TEST_F(FeatureFlagsTest, UnknownFlagsWarnAndStayOff) {
  setenv("BAKER_FF_ROOTLES_BUILDKIT", "true", 1);  // misspelt
  setenv("baker_ff_rootless_disk", "true", 1);     // a known name in the wrong case: not ours
  auto ff = NewFeatureFlags();
  EXPECT_FALSE(IsEnabled(ff.get(), "BAKER_FF_ROOTLES_BUILDKIT"));
  EXPECT_FALSE(IsEnabled(ff.get(), FFRootlessDisk));
  EXPECT_FALSE(IsEnabled(ff.get(), "baker_ff_rootless_disk"));
  EXPECT_EQ(ff->Flags.size(), 6u);
  // Exactly one warning is expected: the lower-case name does not start with the prefix, so the
  // scan passes over it silently.
  EXPECT_EQ(log_.str(),
            "level=WARN msg=\"unknown feature flag set \u2014 will be ignored\" flag=BAKER_FF_ROOTLES_BUILDKIT "
            "hint=\"check BAKER_FF_* spelling against known flags\"\n");
}

TEST_F(FeatureFlagsTest, SnapshotsDoNotFollowTheEnvironment) {
  auto before = NewFeatureFlags();
  setenv(FFRootlessDisk, "1", 1);
  auto after = NewFeatureFlags();
  // The earlier snapshot keeps its false although the variable is now set, and the later one keeps
  // its true after the variable is removed.
  EXPECT_FALSE(IsEnabled(before.get(), FFRootlessDisk));
  EXPECT_TRUE(IsEnabled(after.get(), FFRootlessDisk));
  unsetenv(FFRootlessDisk);
  EXPECT_TRUE(IsEnabled(after.get(), FFRootlessDisk));
}

TEST_F(FeatureFlagsTest, MissingSnapshots) {
  EXPECT_FALSE(IsEnabled(nullptr, FFRootlessBuildkit));
  FeatureFlags no_map;
  EXPECT_FALSE(IsEnabled(&no_map, FFRootlessBuildkit));
  LogAll(nullptr);
  LogAll(&no_map);
  EXPECT_EQ(log_.str(), "level=INFO msg=\"feature flags: none active\"\nlevel=INFO msg=\"feature flags: none active\"\n");
}

TEST_F(FeatureFlagsTest, LogAllWritesEveryFlag) {
  setenv(FFRootlessBuildkit, "true", 1);
  auto ff = NewFeatureFlags();
  LogAll(ff.get());
  // Lines come in the map's key order, not in the order of the known-flag table, so LOCAL_K8S
  // stands before RESOLVE_MODE.
  EXPECT_EQ(log_.str(),
            "level=INFO msg=\"feature flag\" flag=BAKER_FF_ALLOW_UNKNOWN_FIELDS enabled=false\n"
            "level=INFO msg=\"feature flag\" flag=BAKER_FF_LOCAL_K8S_IMAGE_PATH enabled=false\n"
            "level=INFO msg=\"feature flag\" flag=BAKER_FF_RESOLVE_MODE_PREFERLOCAL enabled=false\n"
            "level=INFO msg=\"feature flag\" flag=BAKER_FF_ROOTLESS_BUILDKIT enabled=true\n"
            "level=INFO msg=\"feature flag\" flag=BAKER_FF_ROOTLESS_DISK enabled=false\n"
            "level=INFO msg=\"feature flag\" flag=BAKER_FF_UBUNTU_OFFLINE_PACKAGE_REPO enabled=false\n");
}

}  // namespace
}  // namespace pkg::types
