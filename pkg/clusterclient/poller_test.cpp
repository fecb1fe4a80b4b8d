/*
 * Checks the getter polling and the denial test against scripted answers, on a fake clock so that
 * waits of seconds cost no real time. Script turns a list of answers into a getter that counts its
 * calls in the fixture, while std::cerr is diverted into a buffer so that the retry lines can be
 * compared exactly. The cases of a getter table share one fixture, so the loops reset the counter
 * and the buffer before a case runs.
 */
#include "pkg/clusterclient/poller.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kube/testing/fake_clock.h"

namespace pkg::clusterclient {
namespace {

using namespace std::chrono_literals;
namespace kt = ::platform::kube::testing;

/// One scripted getter answer: a value, an error text (empty: none) and a stop flag.
struct Answer {
  int value = 0;
  std::string error;
  bool stop = false;
};

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = std::cerr.rdbuf(err_.rdbuf()); }
  // err_ dies with the fixture, so std::cerr must get its old buffer back first, or later output
  // would go to a destroyed one.
  void TearDown() override { std::cerr.rdbuf(old_); }

  /// A getter that gives the answers in turn (the last one again when they run out).
  GetterFunc Script(const std::vector<Answer>& answers, bool flag_value) {
    // The answers are captured by copy because a caller may pass a temporary; the counter is
    // reached through this, so the test can read it afterwards.
    return [this, answers, flag_value]() -> GetterResult {
      // With three answers the indexes run 0, 1, 2, 2 and so on. The list must not be empty, as
      // size() - 1 would wrap round.
      const Answer& a = answers[std::min(calls_, answers.size() - 1)];
      ++calls_;
      GetterResult r;
      if (flag_value)
        r.value = a.stop;
      else
        r.value = a.value;
      if (!a.error.empty()) r.error = errors::New(a.error);
      return r;
    };
  }

  // Declared before poller_, which binds a reference to it when constructed.
  kt::FakeClock clock_;
  PollerProxy poller_{clock_};
  size_t calls_ = 0;
  std::stringstream err_;
  std::streambuf* old_ = nullptr;
};

TEST_F(PollerTest, PollImmediateWithGetter) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int want_value;  // when no error is wanted
    std::string want_error;
    size_t want_calls;
    std::string want_log;
  };
  const Case cases[] = {
      {"first attempt succeeds", {{7, ""}}, 7, "", 1, ""},
      {"third attempt succeeds after two retry lines",
       {{0, "connection refused"}, {0, "EOF"}, {9, ""}},
       9,
       "",
       3,
       "connection refused, retrying\nEOF, retrying\n"},
      {"a denied request ends the retries in any letter case",
       {{0, "admission webhook \"v\" DENIED the Request: no"}, {1, ""}},
       0,
       "admission webhook \"v\" DENIED the Request: no",
       1,
       ""},
      {"a getter that always fails gives its last error, not the deadline",
       {{0, "first"}, {0, "second"}, {0, "last"}},
       0,
       "last",
       3,
       "first, retrying\nsecond, retrying\nlast, retrying\n"},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    err_.str("");
    // Inside 5 s a 2 s interval leaves room for attempts at 0, 2 and 4 s, so a script here uses at
    // most three answers.
    auto got = poller_.PollImmediateWithGetter(2s, 5s, Script(c.answers, false));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(std::any_cast<int>(*got), c.want_value) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
    EXPECT_EQ(calls_, c.want_calls) << c.name;
    EXPECT_EQ(err_.str(), c.want_log) << c.name;
  }
}

TEST_F(PollerTest, PollImmediateWithGetterWaitsTheIntervalUntilTheTimeOut) {
  auto got = poller_.PollImmediateWithGetter(2s, 5s, Script({{0, "down"}}, false));
  ASSERT_FALSE(got);
  // Attempts at 0, 2 and 4 s; the next tick would be past the time-out.
  EXPECT_EQ(calls_, 3u);
  // The last wait is cut short at the time-out: 5 s pass, not the 6 s of three full intervals.
  EXPECT_EQ(clock_.Elapsed(), 5s);
}

TEST_F(PollerTest, PollImmediateInfiniteWithGetter) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string want_error;
    size_t want_calls;
    std::string want_log;
  };
  const Case cases[] = {
      {"success after retries",
       {{0, "not yet"}, {0, "still not"}, {0, ""}},
       "",
       3,
       "not yet, retrying\nstill not, retrying\n"},
      {"a stop flag ends with its error, logged without retrying",
       {{0, "warming"}, {0, "cluster creation failed", true}},
       "cluster creation failed",
       2,
       "warming, retrying\ncluster creation failed\n"},
      {"a denied request ends at once", {{0, "denied the request"}}, "denied the request", 1, ""},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    err_.str("");
    // Nothing limits this poll in time, so a script has to end in success, a stop flag or a
    // denial; its last answer repeats and would otherwise keep the loop running for good.
    auto st = poller_.PollImmediateInfiniteWithGetter(15s, Script(c.answers, true));
    if (c.want_error.empty())
      EXPECT_TRUE(st) << c.name;
    else
      EXPECT_EQ(st ? "" : st.error().Message(), c.want_error) << c.name;
    EXPECT_EQ(calls_, c.want_calls) << c.name;
    EXPECT_EQ(err_.str(), c.want_log) << c.name;
  }
}

TEST(IsDeniedRequestError, Texts) {
  struct Case {
    std::optional<errors::Error> err;
    bool want;
  };
  // The phrase must appear unbroken: a wrapped error still contains it, whereas "request denied"
  // has the words in another order.
  const Case cases[] = {
      {std::nullopt, false},
      {errors::New("admission webhook \"x\" denied the request: bad"), true},
      {errors::New("Webhook DENIED THE REQUEST"), true},
      {errors::Wrap(errors::New("denied the request"), "unable to get client"), true},
      {errors::New("request denied"), false},
      {errors::New("forbidden"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsDeniedRequestError(c.err), c.want) << (c.err ? c.err->Message() : "no error");
}

}  // namespace
}  // namespace pkg::clusterclient
