#include <gtest/gtest.h>

#include "gantrix/api/v1alpha2/types.h"
#include "pkg/api/apitest/golden.h"
#include "platform/gojson/gojson.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace apitest = ::pkg::api::apitest;
namespace runtime = ::pkg::api::runtime;

TEST(DeepCopy, EveryKindAndListSharesNothingWithItsSource) {
  for (const auto* kind : KindPrototypes()) {
    auto filled = kind->make(*kind);
    ASSERT_TRUE(runtime::Unmarshal(::platform::gojson::Marshal(apitest::Filled(*kind->codec)), *filled));
    auto copy = filled->DeepCopyObject();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(runtime::Marshal(*copy), runtime::Marshal(*filled)) << kind->name;
    EXPECT_THAT(apitest::SharedStorage(*kind->codec, filled.get(), copy.get()), ::testing::IsEmpty()) << kind->name;
  }
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
