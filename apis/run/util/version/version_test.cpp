/*
 * Runs WithV over a table: text starting with a lowercase v passes unchanged, while V1 and the
 * empty text gain one.
 */
#include "apis/run/util/version/version.h"

#include <gtest/gtest.h>

namespace apis::run::util::version {
namespace {

TEST(WithV, AddsTheLeadingVOnce) {
  struct Case {
    std::string in, want;
  } cases[] = {{"1.2.3", "v1.2.3"}, {"v1.2.3", "v1.2.3"}, {"", "v"}, {"V1", "vV1"}, {"vv", "vv"}};
  for (const auto& c : cases) EXPECT_EQ(WithV(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace apis::run::util::version
