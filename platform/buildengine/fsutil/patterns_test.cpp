/*
 * Checks path patterns from a table: whether a path is selected, by itself or through a directory
 * above it, and whether something below an unselected directory could still be. The second answer
 * lets a walk skip directories that cannot hold a match.
 */
#include "platform/buildengine/fsutil/patterns.h"

#include <gtest/gtest.h>

namespace platform::buildengine::fsutil {
namespace {

TEST(PatternMatcherTest, MatchesPathsAndEverythingBelowThem) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool matches;
    bool below;
  };
  const Case cases[] = {
      {{"cache"}, "cache", true, false},
      {{"cache"}, "cache/x/y", true, false},
      {{"cache"}, "cachex", false, false},
      {{"/cache/"}, "cache/x", true, false},
      {{"cache/brisco-package-bundles/b.tar"}, "cache", false, true},
      {{"cache/brisco-package-bundles/b.tar"}, "cache/brisco-package-bundles/b.tar", true, false},
      {{"cache/brisco-package-bundles/b.tar"}, "cache/other", false, false},
      {{"*.txt"}, "a.txt", true, false},
      {{"*.txt"}, "sub/a.txt", false, false},
      {{"sub/*.log"}, "sub/x.log", true, false},
      {{"**/*.log"}, "a/b/c.log", true, true},
      {{"**/*.log"}, "c.log", true, true},  // c.log/d.log would match too
      {{"**/*.log"}, "a/b", false, true},
      {{"a/**"}, "a/b/c", true, true},
      {{"boot", "tmp/usr.erofs"}, "tmp/usr.erofs", true, false},
      {{"boot", "tmp/usr.erofs"}, "tmp/other", false, false},
      {{"b?t"}, "bat", true, false},
      {{"[ab]*"}, "beta", true, false},
      {{}, "anything", false, false},
  };
  for (const auto& c : cases) {
    PatternMatcher m(c.patterns);
    EXPECT_EQ(m.Matches(c.path), c.matches) << c.patterns.size() << " " << c.path;
    if (!c.matches) {  // only asked of directories that do not match themselves
      EXPECT_EQ(m.MayMatchBelow(c.path), c.below) << c.path;
    }
  }
}

}  // namespace
}  // namespace platform::buildengine::fsutil
