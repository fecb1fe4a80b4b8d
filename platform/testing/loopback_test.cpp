#include "platform/testing/loopback.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace platform::testing {
namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : err;
}

// A refusing port refuses, and no server of another test can take it while it is held.
TEST(Loopback, RefusingPortRefusesAndIsHeld) {
  RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  EXPECT_EQ(Connect(refusing.port()), ECONNREFUSED);
  LoopbackSocket taker = BindLoopback(refusing.port());
  EXPECT_LT(taker.fd, 0);
  EXPECT_EQ(taker.failed_at, "bind");
  if (taker.fd >= 0) ::close(taker.fd);
}

// Whether a program listens on a port is told by whose socket listens there, not by whether
// something answers.
TEST(Loopback, ListeningIsTheGivenProcesssOwn) {
  LoopbackSocket ours = BindLoopback();
  ASSERT_GE(ours.fd, 0) << std::strerror(errno);
  EXPECT_TRUE(ListensOnLoopback(::getpid(), ours.port));

  // A child with a listener of its own, until we close `hold`.
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ours.fd);
    ::close(hold[1]);
    LoopbackSocket own = BindLoopback();
    (void)!::write(report[1], &own.port, sizeof own.port);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  int child_port = 0;
  ASSERT_EQ(::read(report[0], &child_port, sizeof child_port), ssize_t(sizeof child_port));
  EXPECT_EQ(WaitUntilListening(child, child_port, std::chrono::seconds(30)), ServerStart::kListening);
  EXPECT_FALSE(ListensOnLoopback(::getpid(), child_port)) << "someone else's listener";
  EXPECT_FALSE(ListensOnLoopback(child, ours.port)) << "someone else's listener";

  // A program that ends before it listens is seen to end.
  ::close(hold[1]);
  int status = -1;
  EXPECT_EQ(WaitUntilListening(child, RefusingLoopbackPort().port(), std::chrono::seconds(30), &status),
            ServerStart::kExited);
  EXPECT_TRUE(WIFEXITED(status));
  ::close(report[0]);
  ::close(report[1]);

  ::close(ours.fd);
  EXPECT_FALSE(ListensOnLoopback(::getpid(), ours.port));
}

}  // namespace
}  // namespace platform::testing
