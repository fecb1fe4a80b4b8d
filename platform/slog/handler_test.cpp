/*
 * Runs records through real handlers that write into string streams, or into a pipe for the
 * descriptor writer, and compares complete lines. Most tests send the same record to a text and a
 * JSON handler side by side, so both layouts of one rule stand next to each other. Leaving out the
 * time in most records gives the lines a constant start, and the tables list only what comes after
 * it.
 */
#include "platform/slog/handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace platform::slog {
namespace {

using namespace std::chrono;

// The offset changes only how the time is shown, not the instant: with 7200 seconds, 03:04:05 is
// printed as 05:04:05+02:00.
Time Fixed(int offset = 0) {
  Time t;
  t.instant =
      sys_days{year{2024} / 3 / 1} + hours(3) + minutes(4) + seconds(5) + nanoseconds(123456789);
  t.utc_offset_seconds = offset;
  return t;
}

// A user record that logs itself as a group and keeps its token out of the logs.
struct User {
  std::string name;
  std::string token;
  // The token is wrapped before it enters the group, so the handlers only get to print the
  // redacted form.
  Value LogValue() const {
    return Value::Group({String("name", name), Any("token", Secret(token))});
  }
};

// The streams are declared before the handlers because the writers keep references to them:
// members are constructed in declaration order and destroyed in reverse, so the streams outlive
// their users.
struct Outputs {
  std::ostringstream text, json;
  std::shared_ptr<const Handler> th, jh;
  explicit Outputs(Level level = LevelInfo)
      : th(NewTextHandler({level, NewStreamWriter(text)})),
        jh(NewJSONHandler({level, NewStreamWriter(json)})) {}
};

// Omits the time, so that lines start with the level and need no clock value in the expected text.
Record Rec(std::vector<Attr> attrs, std::string msg = "m", Level level = LevelInfo) {
  return Record{std::nullopt, level, std::move(msg), std::move(attrs)};
}

TEST(HandlerTest, BuiltInKeysComeFirst) {
  Outputs o;
  // The time has nine fractional digits, which separates the formats: text keeps .123 and JSON
  // keeps all nine.
  Record r{Fixed(), LevelInfo, "hello", {String("k", "v"), Int("n", 3)}};
  ASSERT_TRUE(o.th->Handle(r));
  ASSERT_TRUE(o.jh->Handle(r));
  EXPECT_EQ(o.text.str(), "time=2024-03-01T03:04:05.123Z level=INFO msg=hello k=v n=3\n");
  EXPECT_EQ(o.json.str(),
            "{\"time\":\"2024-03-01T03:04:05.123456789Z\",\"level\":\"INFO\",\"msg\":\"hello\","
            "\"k\":\"v\",\"n\":3}\n");

  Outputs zoned;
  // A level between the named ones is printed as the nearest lower name plus the distance, here
  // INFO+2.
  Record z{Fixed(2 * 3600), LevelInfo + 2, "x", {}};
  ASSERT_TRUE(zoned.th->Handle(z));
  ASSERT_TRUE(zoned.jh->Handle(z));
  EXPECT_EQ(zoned.text.str(), "time=2024-03-01T05:04:05.123+02:00 level=INFO+2 msg=x\n");
  EXPECT_EQ(
      zoned.json.str(),
      "{\"time\":\"2024-03-01T05:04:05.123456789+02:00\",\"level\":\"INFO+2\",\"msg\":\"x\"}\n");
}

TEST(HandlerTest, ValuesByKind) {
  struct Case {
    const char* name;
    Attr attr;
    const char* text;
    const char* json;
  };
  // Several rows exist because the two formats part ways. A lone backslash is left bare in text
  // but doubled in JSON, a no-break space is escaped only in text, and a duration is "1.5s" in
  // text but 1500000000 in JSON. The largest uint64 would come out wrong if it passed through a
  // signed integer or a double.
  const Case cases[] = {
      {"string", String("k", "v"), "k=v", "\"k\":\"v\""},
      {"empty string", String("k", ""), "k=\"\"", "\"k\":\"\""},
      {"blank", String("k", "a b"), "k=\"a b\"", "\"k\":\"a b\""},
      {"equals", String("k", "a=b"), "k=\"a=b\"", "\"k\":\"a=b\""},
      {"quote", String("k", "a\"b"), "k=\"a\\\"b\"", "\"k\":\"a\\\"b\""},
      {"backslash alone", String("k", "a\\b"), "k=a\\b", "\"k\":\"a\\\\b\""},
      {"tab", String("k", "a\tb"), "k=\"a\\tb\"", "\"k\":\"a\\tb\""},
      {"html", String("k", "<a&b>"), "k=<a&b>", "\"k\":\"<a&b>\""},
      {"unicode", String("k", "\u00e9t\u00e9"), "k=\u00e9t\u00e9", "\"k\":\"\u00e9t\u00e9\""},
      {"no-break space", String("k", "a\u00a0b"), "k=\"a\\u00a0b\"", "\"k\":\"a\u00a0b\""},
      {"line separator", String("k", "\u2028"), "k=\"\\u2028\"", "\"k\":\"\\u2028\""},
      {"invalid utf-8", String("k", "a\xff"), "k=\"a\\xff\"", "\"k\":\"a\\ufffd\""},
      {"replacement character", String("k", "a\ufffdb"), "k=\"a\ufffdb\"", "\"k\":\"a\ufffdb\""},
      {"key with blank", String("my key", "v"), "\"my key\"=v", "\"my key\":\"v\""},
      {"int", Int("k", -7), "k=-7", "\"k\":-7"},
      {"uint", Uint64("k", std::numeric_limits<uint64_t>::max()), "k=18446744073709551615",
       "\"k\":18446744073709551615"},
      {"bool", Bool("k", true), "k=true", "\"k\":true"},
      {"float", Float64("k", 1.5), "k=1.5", "\"k\":1.5"},
      {"big float", Float64("k", 1e21), "k=1e+21", "\"k\":1e+21"},
      {"small float", Float64("k", 1e-7), "k=1e-07", "\"k\":1e-7"},
      {"million", Float64("k", 1e6), "k=1e+06", "\"k\":1000000"},
      {"nan", Float64("k", std::nan("")), "k=NaN", "\"k\":\"!ERROR:json: unsupported value: NaN\""},
      {"duration", Duration("k", milliseconds(1500)), "k=1.5s", "\"k\":1500000000"},
      {"time", Any("k", Fixed()), "k=2024-03-01T03:04:05.123Z",
       "\"k\":\"2024-03-01T03:04:05.123456789Z\""},
      {"error", Any("k", errors::New("disk full")), "k=\"disk full\"", "\"k\":\"disk full\""},
      {"nil", Attr{"k", Value()}, "k=<nil>", "\"k\":null"},
      {"secret", Any("k", Secret("hunter2")), "k=[REDACTED]", "\"k\":\"[REDACTED]\""},
      {"log valuer", Any("u", User{"ann", "t0k"}), "u.name=ann u.token=[REDACTED]",
       "\"u\":{\"name\":\"ann\",\"token\":\"[REDACTED]\"}"},
  };
  for (const auto& c : cases) {
    // New streams for each row, so one row's output cannot end up in the comparison of the next.
    Outputs o;
    ASSERT_TRUE(o.th->Handle(Rec({c.attr})));
    ASSERT_TRUE(o.jh->Handle(Rec({c.attr})));
    EXPECT_EQ(o.text.str(), std::string("level=INFO msg=m ") + c.text + "\n") << c.name;
    EXPECT_EQ(o.json.str(), std::string("{\"level\":\"INFO\",\"msg\":\"m\",") + c.json + "}\n")
        << c.name;
  }
}

TEST(HandlerTest, Groups) {
  struct Case {
    const char* name;
    // Builds the handler under test from a fresh one. It is applied to the text and to the JSON
    // handler, so both go through the same chain of calls.
    std::function<std::shared_ptr<const Handler>(std::shared_ptr<const Handler>)> derive;
    std::vector<Attr> attrs;
    const char* text;  // after "level=INFO msg=m"
    const char* json;  // after "level":"INFO","msg":"m"
  };
  auto same = [](std::shared_ptr<const Handler> h) { return h; };
  // The rows with WithGroup check when a group becomes visible. Alone it leaves no trace, not even
  // an empty JSON object. Attributes given to WithAttrs open it for good, and a record's own
  // attributes open it for that line. Where both occur, as in g.b and g.c, they must share one
  // object and not open g twice.
  const Case cases[] = {
      {"record group",
       same,
       {Group("req", "method", "GET", "status", 200), String("x", "y")},
       " req.method=GET req.status=200 x=y",
       ",\"req\":{\"method\":\"GET\",\"status\":200},\"x\":\"y\""},
      {"empty group dropped",
       same,
       {Group("g"), Group("h", Group("i")), Int("a", 1)},
       " a=1",
       ",\"a\":1"},
      {"empty key inlines", same, {Group("", "a", 1, "b", 2)}, " a=1 b=2", ",\"a\":1,\"b\":2"},
      {"nested", same, {Group("a", Group("b", "c", 1))}, " a.b.c=1", ",\"a\":{\"b\":{\"c\":1}}"},
      {"with attrs then group",
       [](auto h) { return h->WithAttrs({Int("a", 1)})->WithGroup("g")->WithAttrs({Int("b", 2)}); },
       {Int("c", 3)},
       " a=1 g.b=2 g.c=3",
       ",\"a\":1,\"g\":{\"b\":2,\"c\":3}"},
      {"open group without record attrs", [](auto h) { return h->WithGroup("g"); }, {}, "", ""},
      {"group of preformatted attrs, none in record",
       [](auto h) { return h->WithGroup("g")->WithAttrs({Int("b", 2)}); },
       {},
       " g.b=2",
       ",\"g\":{\"b\":2}"},
      {"two groups",
       [](auto h) { return h->WithGroup("a")->WithGroup("b"); },
       {Int("x", 1)},
       " a.b.x=1",
       ",\"a\":{\"b\":{\"x\":1}}"},
      {"group then preformatted then record",
       [](auto h) { return h->WithGroup("a")->WithAttrs({Int("p", 1)})->WithGroup("b"); },
       {Int("x", 2)},
       " a.p=1 a.b.x=2",
       ",\"a\":{\"p\":1,\"b\":{\"x\":2}}"},
      {"with only empty groups",
       [](auto h) { return h->WithAttrs({Group("e")}); },
       {Int("x", 1)},
       " x=1",
       ",\"x\":1"},
  };
  for (const auto& c : cases) {
    Outputs o;
    ASSERT_TRUE(c.derive(o.th)->Handle(Rec(c.attrs)));
    ASSERT_TRUE(c.derive(o.jh)->Handle(Rec(c.attrs)));
    EXPECT_EQ(o.text.str(), std::string("level=INFO msg=m") + c.text + "\n") << c.name;
    EXPECT_EQ(o.json.str(), std::string("{\"level\":\"INFO\",\"msg\":\"m\"") + c.json + "}\n")
        << c.name;
  }
}

TEST(HandlerTest, DerivedHandlersLeaveTheirParentUnchanged) {
  Outputs o;
  auto child = o.th->WithAttrs({Int("a", 1)})->WithGroup("g");
  // The child writes first, so if it shared its attributes or group with the parent, a=1 or g.
  // would turn up in the second line.
  ASSERT_TRUE(child->Handle(Rec({Int("x", 1)})));
  ASSERT_TRUE(o.th->Handle(Rec({Int("x", 1)})));
  EXPECT_EQ(o.text.str(), "level=INFO msg=m a=1 g.x=1\nlevel=INFO msg=m x=1\n");
}

TEST(HandlerTest, EnabledFollowsTheMinimumLevel) {
  Outputs o(LevelWarn);
  EXPECT_FALSE(o.th->Enabled(LevelInfo));
  // One step below the minimum is already refused, while the minimum itself is accepted further
  // down.
  EXPECT_FALSE(o.jh->Enabled(LevelWarn - 1));
  EXPECT_TRUE(o.th->Enabled(LevelWarn));
  EXPECT_TRUE(o.jh->Enabled(LevelError + 1));
  // Derived handlers are copies and have to keep the minimum level of the handler they came from.
  EXPECT_TRUE(o.th->WithGroup("g")->Enabled(LevelWarn));
  EXPECT_FALSE(o.th->WithAttrs({Int("a", 1)})->Enabled(LevelDebug));
}

TEST(HandlerTest, PlainLines) {
  std::ostringstream out;
  auto h = NewPlainHandler({LevelInfo, NewStreamWriter(out)});
  // The message "disk low" stays unquoted although it contains a blank, while the attribute value
  // "v w" in the next record is quoted. The preformatted pre=p comes before the record's own
  // attribute.
  ASSERT_TRUE(h->WithAttrs({String("pre", "p")})
                  ->Handle(Record{Fixed(), LevelWarn, "disk low", {Int("free_mb", 12)}}));
  ASSERT_TRUE(h->Handle(Record{Fixed(), LevelInfo, "a b", {Group("g", "k", "v w")}}));
  EXPECT_EQ(out.str(),
            "2024/03/01 03:04:05 WARN disk low pre=p free_mb=12\n"
            "2024/03/01 03:04:05 INFO a b g.k=\"v w\"\n");
}

// A descriptor's writer owns it: every record arrives, whole and in order, and the descriptor
// is closed once the writer is gone (its reader then sees the end).
TEST(HandlerTest, AnFdWriterDeliversEveryRecordAndClosesItsDescriptor) {
  int p[2];
  // The pipe's read end stands in for the log's reader. From the next block on, the write end
  // belongs to the writer, so the test never closes it itself.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    // The handler holds the only reference to the writer, so leaving the block destroys both. The
    // three short records fit into the pipe's buffer, which lets them be written before anyone
    // reads.
    auto h = NewPlainHandler({LevelInfo, NewFdWriter(p[1], "bake.log")});
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(h->Handle(Record{std::nullopt, LevelInfo, "step", {Int("n", i)}}));
  }
  std::string got;
  char buf[256];
  // The timeout of five seconds turns a descriptor that was left open into a failed check instead
  // of a hang. Once the write end is closed, poll reports the hang-up even with no data left.
  for (pollfd r{p[0], POLLIN, 0}; ::poll(&r, 1, 5000) > 0;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    // Zero is the end of the stream, which a pipe delivers only after its last write end is
    // closed.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  EXPECT_EQ(got, "INFO step n=0\nINFO step n=1\nINFO step n=2\n");
  // fcntl fails on a number that is no longer an open descriptor, so this confirms the close on
  // the writer's side too.
  EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
}

}  // namespace
}  // namespace platform::slog
