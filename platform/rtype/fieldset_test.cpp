#include "platform/rtype/fieldset.h"

#include <gtest/gtest.h>

namespace platform::rtype {
namespace {

// A set reused for records of every size, past those it holds in place and back: each record
// starts empty, and each field is new once.
TEST(FieldSet, EachFieldOnceAcrossReuse) {
  FieldSet set;
  for (std::size_t n : {1u, 64u, 65u, 256u, 257u, 1000u, 3u, 300u, 0u}) {
    SCOPED_TRACE(n);
    set.Reset(n);
    for (std::size_t i = 0; i < n; i += 7) EXPECT_FALSE(set.TestAndSet(i));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(set.TestAndSet(i), i % 7 == 0);
    // Past the record's fields: never in the set, never stored.
    EXPECT_FALSE(set.TestAndSet(n));
    EXPECT_FALSE(set.TestAndSet(n));
  }
}

}  // namespace
}  // namespace platform::rtype
