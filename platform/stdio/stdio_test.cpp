#include "platform/stdio/stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "platform/testing/broken_output.h"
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

// What a reader of fd gets from now until nothing comes for half a second.
std::string ReadFor(int fd) {
  std::string out;
  char buf[4096];
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 500) > 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A reader that stays but takes nothing: a write that may not wait for it gives it a moment,
// then leaves its bytes on their way, and so does every later one at once, until more than
// kMaxBehind would wait: those are dropped. Nothing on its way is lost: a reader that reads
// again gets it, in order.
TEST(SideOutputTest, AStalledReaderHoldsNoWriteThatMayNotWait) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::StalledPipe pipe;
  SideOutput display(pipe.write_end(), "standard error");
  const std::string page(4096, 'p');
  EXPECT_EQ(display.Write(page), Outcome::kWritten);
  EXPECT_EQ(display.Write("#1 RUN\n", Pace::kDrop), Outcome::kQueued);
  EXPECT_EQ(display.Write("#1 DONE\n", Pace::kDrop), Outcome::kQueued);
  EXPECT_EQ(display.Write(std::string(kMaxBehind, 'd'), Pace::kDrop), Outcome::kDropped);
  display.Settle();
  EXPECT_FALSE(display.Lost());
  EXPECT_TRUE(pipe.Full());
  EXPECT_EQ(pipe.ReadThrough("#1 DONE\n"), page + "#1 RUN\n#1 DONE\n");
}

// A log waits for a reader that takes nothing, however long, until the program is told to stop:
// the write waiting then returns with its bytes on their way, a later one (the interrupt's
// notice) does not wait at all, and a reader that reads again gets them all, in order. The same
// for std::cerr once the standard streams are taken (the red line of a failed bake).
TEST(SideOutputTest, AWriteThatWaitsForItsReaderReturnsOnceTheProgramStops) {
  const std::string page(4096, 'l'), record = "level=INFO msg=\"Creating VMDK disk image\"\n",
                                     notice = "level=WARN msg=interrupted\n";
  for (const bool cerr : {false, true}) {
    SCOPED_TRACE(cerr ? "std::cerr" : "a log");
    EXPECT_TRUE(testing::RunInChild([&] {
                  ::alarm(60);  // a write held for good fails the row instead of hanging it
                  // Its writer may still be in write() on the pipe when the row returns and the pipe
                  // goes: that write then fails with EPIPE, not the child by SIGPIPE before its status.
                  ::signal(SIGPIPE, SIG_IGN);
                  testing::StalledPipe pipe;
                  if (cerr) {
                    ::dup2(pipe.write_end(), STDERR_FILENO);
                    TakeStandardStreams();
                  }
                  SideOutput own(pipe.write_end(), "log");
                  SideOutput& log = cerr ? SideOutput::StandardError() : own;
                  if (log.Write(page) != Outcome::kWritten) return false;
                  std::atomic<bool> returned{false};
                  Outcome held = Outcome::kWritten;
                  std::thread writer([&] {
                    if (cerr)
                      std::cerr << record;
                    else
                      held = log.Write(record);
                    returned = true;
                  });
                  std::this_thread::sleep_for(4 * kStallGrace);
                  const bool waited = !returned;
                  StopWaiting();
                  writer.join();
                  const Outcome after = log.Write(notice);
                  return waited && (cerr || held == Outcome::kQueued) &&
                         after == Outcome::kQueued &&
                         pipe.ReadThrough(notice) == page + record + notice;
                }).ok);
  }
}

// The program's end joins no writing thread that a stalled reader holds in write(), and gives
// such a reader only a moment: standard output, standard error and a log that owns its
// descriptor all stalled with bytes on their way, the end by exit (its settling, the statics'
// destructors). The end by a signal raised at exit settles them first, as briefly.
TEST(SideOutputTest, TheProgramsEndIsNotHeldByAStalledReader) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "a signal at exit" : "exit");
    testing::StalledPipe out, err;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out.write_end(), STDOUT_FILENO);
      ::dup2(err.write_end(), STDERR_FILENO);
      TakeStandardStreams();
      static SideOutput log(::dup(out.write_end()), "log", SideOutput::Descriptor::kOwned);
      const std::string page(4096, 'x');
      (void)SideOutput::StandardError().Write(page + page, Pace::kDrop);
      (void)log.Write(page, Pace::kDrop);
      (void)log.Write("more", Pace::kDrop);
      StopWaiting();
      std::cerr << "the red line\n";
      if (by_signal) {
        SettleSideOutputs();
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
      }
      std::exit(0);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i)
      if (!(ended = ::waitpid(pid, &status, WNOHANG) == pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended);
    if (by_signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// Once the command has failed, what a progress display still had queued for a stalled reader is
// dropped, but for the whole lines of the piece already on its way; the failure's report (a write
// that waits) waits for the reader only as the program's end does, and reaches a reader that
// reads again whole, right after the progress it had taken. A reader that goes on taking a
// little at a time holds a long report no longer than the end's settling would.
TEST(SideOutputTest, AFailedCommandsReportIsNotHeldBehindItsProgress) {
  EXPECT_TRUE(testing::RunInChild([] {
                ::alarm(60);
                // Its writer may still be in write() on the pipe when the row returns and the pipe
                // goes: that write then fails with EPIPE, not the child by SIGPIPE before its status.
                ::signal(SIGPIPE, SIG_IGN);
                testing::StalledPipe pipe;
                ::dup2(pipe.write_end(), STDERR_FILENO);
                TakeStandardStreams();
                auto& err = SideOutput::StandardError();
                const std::string page(4096, 'p'),
                    red = "\x1b[31m\u2715 \x1b[0mbake failed: unsupported linux host debian\n";
                std::string progress;
                for (int i = 1; progress.size() < 3 * PIPE_BUF; ++i)
                  progress += "#" + std::to_string(i) + " RUN apt-get install\n";
                if (err.Write(page) != Outcome::kWritten ||
                    err.Write(progress, Pace::kDrop) != Outcome::kQueued ||
                    err.Write("#99 DONE\n", Pace::kDrop) != Outcome::kQueued)
                  return false;
                Failing();
                const auto start = std::chrono::steady_clock::now();
                std::cerr << red;
                const bool held =
                    std::chrono::steady_clock::now() - start > std::chrono::seconds(10);
                const std::string got = pipe.ReadThrough(red);
                if (held || !got.starts_with(page) || !got.ends_with(red)) return false;
                const std::string between =
                    got.substr(page.size(), got.size() - page.size() - red.size());
                return progress.starts_with(between) && between.size() <= PIPE_BUF &&
                       (between.empty() || between.back() == '\n');
              }).ok);
  EXPECT_TRUE(testing::RunInChild([] {
                ::alarm(60);
                // Its writer may still be in write() on the pipe when the row returns and the pipe
                // goes: that write then fails with EPIPE, not the child by SIGPIPE before its status.
                ::signal(SIGPIPE, SIG_IGN);
                testing::StalledPipe pipe;
                SideOutput err(pipe.write_end(), "standard error");
                std::atomic<bool> done{false};
                std::thread reader([&] {
                  char buf[64];
                  for (pollfd p{pipe.read_end(), POLLIN, 0}; !done;) {
                    if (::poll(&p, 1, 10) == 1) (void)::read(pipe.read_end(), buf, sizeof buf);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  }
                });
                Failing();
                const auto start = std::chrono::steady_clock::now();
                const Outcome o = err.Write(std::string(1 << 20, 'e'));
                const bool held =
                    std::chrono::steady_clock::now() - start > std::chrono::seconds(10);
                done = true;
                reader.join();
                return o == Outcome::kQueued && !held;
              }).ok);
}

// A progress display never takes the room a pipe keeps for the writes that wait: once the
// command has failed, its report goes into a pipe whose reader took nothing since the display
// filled it (one page, or many), whole and at once; and a reader that takes a little at a time
// gets it whole, after the progress it took.
TEST(SideOutputTest, AFailedCommandsReportFindsRoomInAPipeItsProgressFilled) {
  const std::string red =
      "\x1b[31m\u2715 \x1b[0mbake failed: unsupported linux host debian: "
      "the disk stage supports only the hosts its images were built for, " +
      std::string(150, '.') + "\n";
  const auto progress = [](int i) {
    return "\r#" + std::to_string(i) + " RUN apt-get install -y build-essential " +
           std::string(static_cast<size_t>(i % 97), '=') + ">";
  };
  for (const int size : {4096, 65536}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(testing::RunInChild([&] {
                  ::alarm(60);
                  // Its writer may still be in write() on the pipe when the row returns and the pipe
                  // goes: that write then fails with EPIPE, not the child by SIGPIPE before its status.
                  ::signal(SIGPIPE, SIG_IGN);
                  testing::StalledPipe pipe(-1, size);
                  SideOutput err(pipe.write_end(), "standard error");
                  for (int i = 0; i < 5000; ++i) (void)err.Write(progress(i), Pace::kDrop);
                  err.Settle();
                  const int held = pipe.Held();
                  Failing();
                  if (held <= 0 || err.Write(red) != Outcome::kWritten) return false;
                  const std::string got = pipe.ReadThrough(red);
                  return got.size() == static_cast<size_t>(held) + red.size() &&
                         got.ends_with(red) && got.find(red) == got.size() - red.size();
                }).ok);
  }
  EXPECT_TRUE(testing::RunInChild([&] {
                ::alarm(60);
                // Its writer may still be in write() on the pipe when the row returns and the pipe
                // goes: that write then fails with EPIPE, not the child by SIGPIPE before its status.
                ::signal(SIGPIPE, SIG_IGN);
                testing::StalledPipe pipe;
                SideOutput err(pipe.write_end(), "standard error");
                std::atomic<bool> done{false};
                std::string got;
                std::thread reader([&] {
                  char buf[50];
                  for (pollfd p{pipe.read_end(), POLLIN, 0}; !got.ends_with(red);) {
                    if (::poll(&p, 1, done ? 2000 : 10) != 1) {
                      if (done) break;
                      continue;
                    }
                    const ssize_t n = ::read(pipe.read_end(), buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, static_cast<size_t>(n));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  }
                });
                for (int i = 0; i < 200; ++i) {
                  (void)err.Write(progress(i), Pace::kDrop);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                Failing();
                const Outcome o = err.Write(red);
                done = true;
                reader.join();
                return o == Outcome::kWritten && got.ends_with(red) &&
                       got.find(red) == got.size() - red.size();
              }).ok);
}

// A write of at most PIPE_BUF bytes goes to a pipe in one piece, not joined to the end of an
// earlier one: a program that ends while its writing thread waits for room in the pipe leaves
// none of it half written.
TEST(SideOutputTest, AShortWriteReachesAPipeWholeOrNotAtAll) {
  testing::StalledPipe pipe;
  const std::string page(4096, 'p'), progress(4050, 'q'),
      red = "\x1b[31m\u2715 \x1b[0mbake failed: another bake is using /work\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Writes that may not be dropped, none of them waiting for the reader.
    StopWaiting();
    SideOutput out(pipe.write_end(), "standard error");
    (void)out.Write(page);
    (void)out.Write("x");  // held in write(): the next two wait together
    (void)out.Write(progress);
    (void)out.Write(red);
    ::pause();
    ::_exit(0);
  }
  // The page read: room for what came before the red line, not for the red line too.
  std::string got;
  for (int i = 0; i < 1000 && got.size() < page.size(); ++i) {
    char buf[4096];
    pollfd p{pipe.read_end(), POLLIN, 0};
    if (::poll(&p, 1, 10) == 1)
      got.append(buf, static_cast<size_t>(::read(pipe.read_end(), buf, page.size() - got.size())));
  }
  for (int i = 0; i < 1000 && pipe.Held() < static_cast<int>(1 + progress.size()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, page);
  EXPECT_EQ(pipe.Drain(), "x" + progress);
}

// A forked child has no thread of its parent's: its first write starts its own, which writes the
// child's bytes only (not what its parent still had on their way).
TEST(SideOutputTest, AForkedChildWritesItsOwnBytes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    SideOutput out(p[1], "log");
    ASSERT_EQ(out.Write("parent\n"), Outcome::kWritten);
    EXPECT_TRUE(testing::RunInChild([&] { return out.Write("child\n") == Outcome::kWritten; }).ok);
    ASSERT_EQ(out.Write("parent again\n"), Outcome::kWritten);
  }
  EXPECT_EQ(ReadFor(p[0]), "parent\nchild\nparent again\n");
  ::close(p[0]);
  ::close(p[1]);
}

// A file at the size limit of the process (SIGXFSZ ignored): a write past it fails with EFBIG,
// while the descriptor itself still takes an empty write; the reason lives only in the write
// that failed.
int AtItsSizeLimit() {
  ::signal(SIGXFSZ, SIG_IGN);
  char path[] = "/tmp/stdio-limit-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  const rlimit limit{16 << 10, 16 << 10};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return fd;
}

TEST(StandardOutputTest, DataThatDidNotArriveIsTheCommandsFailure) {
  std::vector<Broken> broken(std::begin(kBroken), std::end(kBroken));
  broken.push_back({"a file at its size limit", AtItsSizeLimit, "File too large"});
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // Short output fails as it is flushed at the end; long output while it is printed, which the
    // C library remembers only as "an error happened": with the streams taken, the reason of the
    // first write that failed is kept (without, the size limit's row says "a write failed"; its
    // file takes short output).
    for (const bool taken : {false, true})
      for (const size_t size : {size_t{16}, size_t{1} << 20}) {
        if (b.open == AtItsSizeLimit && (size == 16 || !taken)) continue;
        EXPECT_TRUE(testing::RunInChild([&] {
                      const int fd = b.open();
                      ::dup2(fd, STDOUT_FILENO);
                      if (taken) TakeStandardStreams();
                      std::cout << std::string(size, 'x') << "\n";
                      // The size limit's row prints through std::cout alone: a line of the C
                      // stream's, flushed at the end, would fail again there and tell the reason
                      // itself.
                      if (b.open != AtItsSizeLimit) std::printf("v1.31\n");
                      auto st = FinishStandardOutput();
                      return !st && st.error().Message() ==
                                        std::string("error writing to standard output: ") + b.why;
                    }).ok)
            << size << " bytes" << (taken ? ", the streams taken" : "");
      }
    // A side output's failure is told once and forgotten: the program's end does not count it.
    if (b.open == AtItsSizeLimit) continue;
    for (const bool taken : {false, true})
      EXPECT_TRUE(testing::RunInChild([&] {
                    ::dup2(b.open(), STDOUT_FILENO);
                    if (taken) TakeStandardStreams();
                    std::cout << "not found qkrconstraints directory\n";
                    auto why = FlushSideStandardOutput();
                    std::cout << "more\n";
                    (void)FlushSideStandardOutput();
                    return why == std::string("standard output: ") + b.why &&
                           FinishStandardOutput().has_value();
                  }).ok)
          << (taken ? "the streams taken" : "");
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
