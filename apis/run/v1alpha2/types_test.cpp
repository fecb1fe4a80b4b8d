/*
 * Compares the wire forms of the v1alpha2 kind prototypes with golden text in testdata; a mismatch
 * prints the difference.
 */
#include "apis/run/v1alpha2/types.h"

#include <gtest/gtest.h>

#include "pkg/api/apitest/golden.h"

namespace apis::run::v1alpha2 {
namespace {

TEST(Kinds, GoldenWireForms) {
  auto got = pkg::api::apitest::WireForms(KindPrototypes());
  auto diff = pkg::api::apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace apis::run::v1alpha2
