#include "platform/buildengine/client/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/slog/logger.h"
#include "platform/testing/broken_output.h"

namespace platform::buildengine::client {
namespace {

// A display into a file of its own, read back whole once what it was given is out.
struct Captured {
  std::FILE* file = std::tmpfile();
  stdio::SideOutput out{fileno(file), "progress"};
  ~Captured() { std::fclose(file); }
  std::string Text() {
    out.Settle();
    std::string text(static_cast<size_t>(::lseek(fileno(file), 0, SEEK_END)), '\0');
    if (::pread(fileno(file), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return "";
    return text;
  }
};

TEST(PlainPrinterTest, NumbersVerticesAndPrintsTheirEvents) {
  Captured out;
  PlainPrinter p(out.out);
  auto t0 = session::Clock::now();
  session::VertexStatus a{"sha256:a", "local://ctx", {}, true, t0, t0, ""};
  session::VertexStatus b{"sha256:b", "RUN make", {"sha256:a"}, false, t0, std::nullopt, ""};
  p.Print({{a, b}, {}});
  p.Print({{}, {{"sha256:b", 1, "compiling\n", t0 + std::chrono::milliseconds(250)}}});
  b.completed = t0 + std::chrono::milliseconds(1300);
  p.Print({{b}, {}});
  session::VertexStatus c{"sha256:c", "RUN false", {}, false, t0, t0, "exit status 1"};
  p.Print({{c}, {}});
  // A vertex that came from the cache and then runs after all shows again, with its time.
  session::VertexStatus again{
      "sha256:a", "local://ctx", {}, false, t0 + std::chrono::seconds(2), std::nullopt, ""};
  p.Print({{again}, {}});
  again.completed = t0 + std::chrono::milliseconds(2500);
  p.Print({{again}, {}});
  EXPECT_EQ(
      out.Text(),
      "#1 local://ctx\n#1 CACHED\n#2 RUN make\n#2 0.250 compiling\n#2 DONE 1.3s\n#3 RUN false\n"
      "#3 ERROR: exit status 1\n#1 local://ctx\n#1 DONE 0.5s\n");
}

// What the build's programs print reaches the terminal as it came when it is printable (UTF-8
// text included), and quoted on its own line otherwise: colour codes, a title sequence, a tab, a
// stray byte. The same holds for a vertex's name and for each line of its error.
TEST(PlainPrinterTest, TextAProgramPrintsShowsQuotedWhenNotPrintable) {
  struct Case {
    std::string log, want;
  } cases[] = {
      {"make[1]: Entering 'src' \u2713 100%\n", "make[1]: Entering 'src' \u2713 100%"},
      {"\x1b[31mfailed\x1b[0m\n", R"("\x1b[31mfailed\x1b[0m")"},
      {"\x1b]0;owned\a\n", R"("\x1b]0;owned\a")"},
      {"a\tb\n", R"("a\tb")"},
      {"bad \xff byte\n", R"("bad \xff byte")"},
      {"crlf\r\n", R"("crlf\r")"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Captured out;
    PlainPrinter p(out.out);
    auto t0 = session::Clock::now();
    p.Print(
        {{{"sha256:a", "RUN x", {}, false, t0, std::nullopt, ""}}, {{"sha256:a", 1, c.log, t0}}});
    EXPECT_EQ(out.Text(), "#1 RUN x\n#1 0.000 " + c.want + "\n");
  }

  Captured out;
  PlainPrinter p(out.out);
  auto t0 = session::Clock::now();
  p.Print({{{"sha256:a",
             "RUN printf '\x1b[2J'",
             {},
             false,
             t0,
             t0,
             "exit status 1: \x1b[2J\nlast line"},
            {"sha256:b", "RUN sh -c 'set -e\ntrue'", {}, true, t0, t0, ""}},
           {{"sha256:a", 2, "one\n\x07two\n", t0}}});
  // A script's name of several printable lines prints as it is, line by line.
  EXPECT_EQ(out.Text(),
            "#1 \"RUN printf '\\x1b[2J'\"\n#1 ERROR: \"exit status 1: \\x1b[2J\"\nlast line\n"
            "#2 RUN sh -c 'set -e\ntrue'\n#2 CACHED\n#1 0.000 one\n\"\\atwo\"\n");
}

TEST(ProgressWriterTest, PrintsEverythingBeforeWaitReturns) {
  Captured out;
  auto w = ProgressWriter::New(out.out, "plain", "progressTextDesc", "out.tar");
  ASSERT_TRUE(w);
  for (int i = 0; i < 100; ++i)
    (*w)->Channel().Write({{{"sha256:" + std::to_string(i), "step", {}, true, {}, {}, ""}}, {}});
  (*w)->Channel().Close();
  (*w)->Wait();
  EXPECT_NE(out.Text().find("#100 CACHED\n"), std::string::npos);
  EXPECT_FALSE(ProgressWriter::New(out.out, "fancy"));
}

// A display that cannot be written (a full disk here; a closed terminal gives EIO, a reader gone
// EPIPE) goes quiet without taking the build down: the updates after it are taken and dropped,
// and the log says so once, however many solves print to it after.
TEST(ProgressWriterTest, ADisplayThatCannotBeWrittenGoesQuietAndSaysSoOnce) {
  std::ostringstream log;
  auto previous = slog::Default();
  slog::SetDefault(slog::Logger(
      slog::NewTextHandler({.level = slog::LevelInfo, .writer = slog::NewStreamWriter(log)})));
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  stdio::SideOutput display(full, "standard error");
  for (int solve = 0; solve < 2; ++solve) {
    auto w = ProgressWriter::New(display, "plain");
    ASSERT_TRUE(w);
    for (int i = 0; i < 50; ++i)
      (*w)->Channel().Write({{{"sha256:" + std::to_string(i), "step", {}, true, {}, {}, ""}}, {}});
    (*w)->Channel().Close();
    (*w)->Wait();
  }
  slog::SetDefault(previous);
  ::close(full);
  EXPECT_EQ(display.Lost(), "standard error: No space left on device");
  const std::string text = log.str();
  EXPECT_NE(text.find("the build's progress could not be shown"), std::string::npos) << text;
  EXPECT_NE(text.find("standard error: No space left on device"), std::string::npos) << text;
  EXPECT_EQ(text.find("could not be shown"), text.rfind("could not be shown")) << text;
}

// A display whose reader stays but takes nothing (a pager not paged, a terminal held with
// Ctrl-S) never holds the build: every update is taken from the solve and the wait for the
// display ends, what the reader did not take is dropped, whole updates, and nothing is said lost.
// A reader that reads again gets the first updates.
TEST(ProgressWriterTest, AStalledDisplayNeverHoldsTheBuild) {
  ::signal(SIGPIPE, SIG_IGN);
  std::ostringstream log;
  auto previous = slog::Default();
  slog::SetDefault(slog::Logger(
      slog::NewTextHandler({.level = slog::LevelInfo, .writer = slog::NewStreamWriter(log)})));
  testing::StalledPipe pipe;
  stdio::SideOutput display(pipe.write_end(), "standard error");
  constexpr int kUpdates = 20000;  // some 400 KiB: more than a stalled display holds
  {
    auto w = ProgressWriter::New(display, "plain");
    ASSERT_TRUE(w);
    for (int i = 1; i <= kUpdates; ++i)
      (*w)->Channel().Write({{{"sha256:" + std::to_string(i), "step", {}, true, {}, {}, ""}}, {}});
    (*w)->Channel().Close();
    (*w)->Wait();
  }
  slog::SetDefault(previous);
  EXPECT_FALSE(display.Lost());
  EXPECT_TRUE(pipe.Full());
  // A write that waits for the reader goes out after everything the display still holds: the
  // reader has all of it once that write has come.
  const std::string end = "-- end of the display --\n";
  std::thread last([&] { (void)display.Write(end); });
  std::string shown = pipe.ReadThrough(end);
  last.join();
  ASSERT_TRUE(shown.ends_with(end)) << shown.substr(shown.size() > 100 ? shown.size() - 100 : 0);
  shown.resize(shown.size() - end.size());
  EXPECT_TRUE(shown.starts_with("#1 step\n#1 CACHED\n#2 step\n#2 CACHED\n"))
      << shown.substr(0, 100);
  EXPECT_TRUE(shown.ends_with(" CACHED\n")) << shown.substr(shown.size() - 100);
  EXPECT_EQ(shown.find("#" + std::to_string(kUpdates) + " CACHED"), std::string::npos);
  EXPECT_EQ(log.str(), "");
}

}  // namespace
}  // namespace platform::buildengine::client
