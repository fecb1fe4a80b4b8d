/*
 * Drives Logger through real text and JSON handlers that write to string streams, then compares
 * the complete output. The cases follow a log call from its arguments to the printed line: pairing
 * into attributes, level filtering, derived loggers and time stamps. The last two tests use the
 * process-wide default logger, so they depend on state shared beyond a single test.
 */
#include "platform/slog/logger.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::slog {
namespace {

using namespace std::chrono;

Time FixedHour() {
  Time t;
  t.instant = sys_days{year{2024} / 3 / 1} + hours(3);
  return t;
}

// Members are initialised in declaration order, so out must stay ahead of text, whose handler is
// built on it. The null clock leaves records without a time, which keeps the expected lines fixed.
struct Fixture {
  std::ostringstream out;
  Logger text{NewTextHandler({LevelDebug, NewStreamWriter(out)}), nullptr};
};

TEST(LoggerTest, ArgumentsPairUpIntoAttributes) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    const char* want;
  };
  // A text argument takes the next argument as its value, so "dangling" in last place has none. 42
  // is not a text and takes nothing with it, so pairing resumes at "a".
  const Case cases[] = {
      {"pairs", [](const Logger& l) { l.Info("m", "a", 1, "b", "two", "c", true); }, "a=1 b=two c=true"},
      {"attrs mixed in", [](const Logger& l) { l.Info("m", Int("a", 1), "b", 2.5, String("c", "x")); },
       "a=1 b=2.5 c=x"},
      {"key without value", [](const Logger& l) { l.Info("m", "a", 1, "dangling"); }, "a=1 !BADKEY=dangling"},
      {"value without key", [](const Logger& l) { l.Info("m", 42, "a", 1); }, "!BADKEY=42 a=1"},
      {"std::string key", [](const Logger& l) { l.Info("m", std::string("k"), std::string("v")); }, "k=v"},
      {"group", [](const Logger& l) { l.Info("m", Group("g", "a", 1, Int("b", 2))); }, "g.a=1 g.b=2"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.log(f.text);
    EXPECT_EQ(f.out.str(), std::string("level=INFO msg=m ") + c.want + "\n") << c.name;
  }
}

TEST(LoggerTest, LevelsAndEnabled) {
  std::ostringstream out;
  Logger l(NewTextHandler({LevelWarn, NewStreamWriter(out)}), nullptr);
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error("e");
  l.Log(LevelError + 1, "e1");
  l.LogAttrs(LevelInfo, "dropped", {Int("a", 1)});
  l.LogAttrs(LevelWarn, "kept", {Int("a", 1)});
  EXPECT_EQ(out.str(), "level=WARN msg=w\nlevel=ERROR msg=e\nlevel=ERROR+1 msg=e1\nlevel=WARN msg=kept a=1\n");
  EXPECT_FALSE(l.Enabled(LevelInfo));
  EXPECT_TRUE(l.Enabled(LevelWarn));
}

TEST(LoggerTest, ArgumentsOfDisabledRecordsAreNotResolved) {
  // Value's constructor calls LogValue at once, so the counter shows whether the arguments were
  // turned into attributes at all. Log tests the level before doing that, which keeps the count at
  // 0 for the Debug call.
  struct Counting {
    int* calls;
    Value LogValue() const {
      ++*calls;
      return Value("x");
    }
  };
  int calls = 0;
  std::ostringstream out;
  Logger l(NewTextHandler({LevelInfo, NewStreamWriter(out)}), nullptr);
  l.Debug("d", "v", Counting{&calls});
  EXPECT_EQ(calls, 0);
  l.Info("i", "v", Counting{&calls});
  EXPECT_EQ(calls, 1);
}

TEST(LoggerTest, WithAndWithGroup) {
  Fixture f;
  // "a" is added before the group is opened and stays outside it; "b" and the record's own "c"
  // come later and get the "g." prefix.
  auto l = f.text.With("a", 1).WithGroup("g").With(Int("b", 2));
  l.Info("m", "c", 3);
  // An empty group name and an empty With both return the logger unchanged.
  f.text.WithGroup("").Info("m", "c", 3);
  f.text.With().Info("m");
  EXPECT_EQ(f.out.str(), "level=INFO msg=m a=1 g.b=2 g.c=3\nlevel=INFO msg=m c=3\nlevel=INFO msg=m\n");
}

TEST(LoggerTest, ClockStampsRecords) {
  std::ostringstream out;
  Logger l(NewJSONHandler({LevelInfo, NewStreamWriter(out)}), [] { return FixedHour(); });
  l.Info("m");
  EXPECT_EQ(out.str(), "{\"time\":\"2024-03-01T03:00:00Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST(LoggerTest, DefaultLoggerIsProcessWide) {
  const Logger saved = Default();
  std::ostringstream out;
  SetDefault(Logger(NewTextHandler({LevelDebug, NewStreamWriter(out)}), nullptr));
  EXPECT_TRUE(Default().Enabled(LevelDebug));
  Debug("d", "k", "v");
  Info("i");
  Warn("w");
  Error("e");
  Log(LevelInfo + 1, "l");
  // The default logger outlives this test but out does not, so the saved logger goes back before
  // the stream is destroyed. HasDefault stays true afterwards, as nothing clears its flag.
  SetDefault(saved);
  Info("not captured");
  EXPECT_EQ(out.str(),
            "level=DEBUG msg=d k=v\nlevel=INFO msg=i\nlevel=WARN msg=w\nlevel=ERROR msg=e\nlevel=INFO+1 msg=l\n");
}

TEST(LoggerTest, InitialDefaultSkipsDebug) {
  EXPECT_FALSE(Default().Enabled(LevelDebug));
  EXPECT_TRUE(Default().Enabled(LevelInfo));
}

}  // namespace
}  // namespace platform::slog
