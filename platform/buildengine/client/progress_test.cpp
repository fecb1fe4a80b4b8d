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
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len),
            "#1 local://ctx\n#1 CACHED\n#2 RUN make\n#2 0.250 compiling\n#2 DONE 1.3s\n#3 RUN false\n"
            "#3 ERROR: exit status 1\n");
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
