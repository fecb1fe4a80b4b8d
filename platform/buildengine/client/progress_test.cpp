#include "platform/buildengine/client/progress.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace platform::buildengine::client {
namespace {

TEST(PlainPrinterTest, NumbersVerticesAndPrintsTheirEvents) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  PlainPrinter p(out);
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
  std::fclose(out);
  EXPECT_EQ(
      std::string(buf, len),
      "#1 local://ctx\n#1 CACHED\n#2 RUN make\n#2 0.250 compiling\n#2 DONE 1.3s\n#3 RUN false\n"
      "#3 ERROR: exit status 1\n#1 local://ctx\n#1 DONE 0.5s\n");
  free(buf);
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
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    PlainPrinter p(out);
    auto t0 = session::Clock::now();
    p.Print({{{"sha256:a", "RUN x", {}, false, t0, std::nullopt, ""}}, {{"sha256:a", 1, c.log, t0}}});
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "#1 RUN x\n#1 0.000 " + c.want + "\n");
    free(buf);
  }

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  PlainPrinter p(out);
  auto t0 = session::Clock::now();
  p.Print({{{"sha256:a", "RUN printf '\x1b[2J'", {}, false, t0, t0, "exit status 1: \x1b[2J\nlast line"},
            {"sha256:b", "RUN sh -c 'set -e\ntrue'", {}, true, t0, t0, ""}},
           {{"sha256:a", 2, "one\n\x07two\n", t0}}});
  std::fclose(out);
  // A script's name of several printable lines prints as it is, line by line.
  EXPECT_EQ(std::string(buf, len),
            "#1 \"RUN printf '\\x1b[2J'\"\n#1 ERROR: \"exit status 1: \\x1b[2J\"\nlast line\n"
            "#2 RUN sh -c 'set -e\ntrue'\n#2 CACHED\n#1 0.000 one\n\"\\atwo\"\n");
  free(buf);
}

TEST(ProgressWriterTest, PrintsEverythingBeforeWaitReturns) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  auto w = ProgressWriter::New(out, "plain", "progressTextDesc", "out.tar");
  ASSERT_TRUE(w);
  for (int i = 0; i < 100; ++i)
    (*w)->Channel().Write({{{"sha256:" + std::to_string(i), "step", {}, true, {}, {}, ""}}, {}});
  (*w)->Channel().Close();
  (*w)->Wait();
  std::fclose(out);
  EXPECT_NE(std::string(buf, len).find("#100 CACHED\n"), std::string::npos);
  free(buf);
  EXPECT_FALSE(ProgressWriter::New(stderr, "fancy"));
}

}  // namespace
}  // namespace platform::buildengine::client
