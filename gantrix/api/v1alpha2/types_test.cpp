#include <gtest/gtest.h>

#include <string>

#include "gantrix/api/v1alpha2/types.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace apitest = ::pkg::api::apitest;

TEST(Kinds, GoldenWireForms) {
  auto got = apitest::WireForms(KindPrototypes());
  auto diff = apitest::CompareGolden(std::string(OZV_TEST_SRCDIR) + "/testdata/wire_forms.txt", got);
  EXPECT_TRUE(diff.empty()) << diff;
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
