#include "platform/stdio/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace platform::stdio {
namespace {

// A descriptor whose writes fail as the streams of a bake's lost readers do.
struct Broken {
  const char* name;
  int (*open)();
  const char* why;
};

int FullDisk() { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }

// A pipe whose reader has gone, with SIGPIPE ignored (as a supervisor that ignores it leaves it).
int ReaderGone() {
  ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  ::close(p[0]);
  return p[1];
}

// Standard output opened for reading, as a closed one is reserved.
int WrongWay() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

const Broken kBroken[] = {
    {"a full disk", FullDisk, "No space left on device"},
    {"a reader gone", ReaderGone, "Broken pipe"},
    {"a reserved descriptor", WrongWay, "Bad file descriptor"},
};

TEST(SideOutputTest, GoesQuietAfterItsFirstFailedWrite) {
  for (const auto& b : kBroken) {
    SCOPED_TRACE(b.name);
    EXPECT_TRUE(testing::RunInChild([&] {
      const int fd = b.open();
      SideOutput out(fd, "progress");
      const bool lost = out.Write("#1 RUN\n") == Outcome::kLost;
      const bool quiet = out.Write("#1 DONE\n") == Outcome::kQuiet;
      const auto why = out.Lost();
      return lost && quiet && why == std::string("progress: ") + b.why;
    }).ok);
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  SideOutput out(p[1], "progress");
  EXPECT_EQ(out.Write("#1 RUN\n"), Outcome::kWritten);
  EXPECT_FALSE(out.Lost());
  char buf[16] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 7);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(StandardOutputTest, DataThatDidNotArriveIsTheCommandsFailure) {
  for (const auto& b : kBroken) {
    SCOPED_TRACE(b.name);
    // Short output fails as it is flushed at the end; long output while it is printed, which the
    // C library remembers only as "an error happened".
    for (const size_t size : {size_t{16}, size_t{1} << 20}) {
      EXPECT_TRUE(testing::RunInChild([&] {
        const int fd = b.open();
        ::dup2(fd, STDOUT_FILENO);
        std::cout << std::string(size, 'x') << "\n";
        std::printf("v1.31\n");
        auto st = FinishStandardOutput();
        return !st && st.error().Message() == std::string("error writing to standard output: ") + b.why;
      }).ok) << size << " bytes";
    }
    // A side output's failure is told once and forgotten: the program's end does not count it.
    EXPECT_TRUE(testing::RunInChild([&] {
      ::dup2(b.open(), STDOUT_FILENO);
      std::cout << "not found qkrconstraints directory\n";
      auto why = FlushSideStandardOutput();
      std::cout << "more\n";
      (void)FlushSideStandardOutput();
      return why == std::string("standard output: ") + b.why && FinishStandardOutput().has_value();
    }).ok);
  }
  EXPECT_TRUE(testing::RunInChild([] {
    ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
    std::cout << "fine\n";
    return FinishStandardOutput().has_value() && !FlushSideStandardOutput();
  }).ok);
}

TEST(StandardOutputTest, PrintFailsWithoutThrowing) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(Print(full, "vmdk-convert: usage\n"));
  std::fclose(full);
  std::FILE* null = std::fopen("/dev/null", "w");
  ASSERT_NE(null, nullptr);
  EXPECT_TRUE(Print(null, "vmdk-convert: usage\n"));
  std::fclose(null);
}

TEST(ReserveStandardDescriptorsTest, AClosedOneKeepsItsNumberAndStillFails) {
  EXPECT_TRUE(testing::RunInChild([] {
    ::close(0);
    ::close(1);
    ::close(2);
    ReserveStandardDescriptors();
    // A file opened now does not become the program's output.
    const int log = ::open("/dev/null", O_WRONLY);
    char c;
    const bool out_fails = ::write(1, "x", 1) < 0 && errno == EBADF;
    const bool err_fails = ::write(2, "x", 1) < 0 && errno == EBADF;
    const bool in_fails = ::read(0, &c, 1) < 0 && errno == EBADF;
    return log > 2 && out_fails && err_fails && in_fails;
  }).ok);
  // Open ones are left as they are.
  EXPECT_TRUE(testing::RunInChild([] {
    ::close(1);
    const int out = ::open("/dev/null", O_WRONLY);
    ReserveStandardDescriptors();
    return out == 1 && ::write(1, "x", 1) == 1 && ::fcntl(0, F_GETFD) >= 0;
  }).ok);
}

}  // namespace
}  // namespace platform::stdio
