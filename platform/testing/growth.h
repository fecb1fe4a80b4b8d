#pragma once
// How work grows with its size, shown by a ratio within one run instead of a bound on time: the
// processor time of the work at n and at 10 n. Linear work takes about ten times as long at 10 n,
// work that grows with the square of n about a hundred times; a loaded machine or a sanitized
// build stretches both runs alike, so the ratio holds where a bound on time would not.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "platform/testing/testing.h"

namespace platform::testing {

/// Succeeds when work grows at most linearly with its size. prepare(n) sets the work up at size n
/// and is not timed; run() does the work and is timed in this thread's processor time. The work
/// runs three times at n, each after a prepare(n) of its own, and the least time counts (a short
/// run is the one other work on the machine disturbs most); then at 10 n, which must take less
/// than `slack` times ten times as long. A run at 10 n over that bound is run again, up to three
/// times, and the least counts: other work on the machine only ever adds time, so linear work
/// that a neighbour slowed once gets through, while work that grows with the square of its size
/// is over the bound every time. A slack of 3 accepts linear work (a ratio of about 10, up to 30)
/// and refuses work that grows with the square of its size (about 100); pick n so that the run at
/// n takes some milliseconds. The message gives both figures.
inline ::testing::AssertionResult GrowsLinearly(int n, const std::function<void(int)>& prepare,
                                                const std::function<void()>& run,
                                                double slack = 3) {
  using ms = std::chrono::duration<double, std::milli>;
  const auto timed = [&](int size) {
    prepare(size);
    const auto start = ThreadCpuTime();
    run();
    return ms(ThreadCpuTime() - start).count();
  };
  double small = timed(n);
  for (int i = 1; i < 3; ++i) small = std::min(small, timed(n));
  // A floor under the short run: a few microseconds of work measure mostly the clock.
  const double bound = 10 * slack * std::max(small, 1.0);
  double large = timed(10 * n);
  for (int i = 1; i < 3 && large >= bound; ++i) large = std::min(large, timed(10 * n));
  const std::string figures = "at " + std::to_string(n) + ": " + std::to_string(small) +
                              " ms, at " + std::to_string(10 * n) + ": " + std::to_string(large) +
                              " ms (bound " + std::to_string(bound) + " ms)";
  if (large < bound) return ::testing::AssertionSuccess() << figures;
  return ::testing::AssertionFailure() << "grows faster than its size: " << figures;
}

}  // namespace platform::testing
