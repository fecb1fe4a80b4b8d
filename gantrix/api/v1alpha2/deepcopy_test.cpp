/*
 * Passes this version's kind prototypes to the shared deep-copy checker, which must report back an
 * empty fault text.
 */
#include <gtest/gtest.h>

#include "gantrix/api/v1alpha2/types.h"
#include "pkg/api/apitest/golden.h"

namespace gantrix::api::v1alpha2 {
namespace {

namespace apitest = ::pkg::api::apitest;

TEST(DeepCopy, EveryKindAndListSharesNothingWithItsSource) {
  EXPECT_EQ(apitest::DeepCopyFaults(KindPrototypes()), "");
}

}  // namespace
}  // namespace gantrix::api::v1alpha2
