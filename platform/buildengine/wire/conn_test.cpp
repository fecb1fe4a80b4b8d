// The socket protocol: frames, descriptors, malformed input and the status form.

#include "platform/buildengine/wire/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/testing/testing.h"

namespace platform::buildengine::wire {
namespace {

// Either raw or b is set, as NewPair is asked. The Conns close their own ends; raw is a plain
// number that the test must close.
struct Pair {
  std::unique_ptr<Conn> a;
  int raw = -1;  // the other end, written byte for byte
  std::unique_ptr<Conn> b;
};

Pair NewPair(bool raw_other_end) {
  int fds[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  Pair p;
  p.a = std::make_unique<Conn>(fds[0]);
  if (raw_other_end) p.raw = fds[1];
  else p.b = std::make_unique<Conn>(fds[1]);
  return p;
}

// Builds the header independently of Send, so Receive is checked against the format itself:
// "{nope" is 5 bytes and gets the header 0, 0, 0, 5.
std::string Frame(const std::string& text) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((text.size() >> (24 - 8 * i)) & 0xff);
  return f + text;
}

TEST(Conn, MessagesAndDescriptorsCrossInOrder) {
  auto p = NewPair(false);
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  std::string big(1 << 20, 'x');  // larger than a socket buffer: the reader runs meanwhile
  // Sends from its own thread because Send blocks once the socket buffer is full; on one thread it
  // would wait for a Receive that never starts.
  std::thread writer([&] {
    EXPECT_TRUE(p.a->Send({{"type", "first"}, {"fill", big}}, {pipefd[1]}));
    EXPECT_TRUE(p.a->Send({{"type", "second"}}));
  });
  auto m = p.b->Receive();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->body["type"], "first");
  EXPECT_EQ(m->body["fill"].get<std::string>().size(), big.size());
  ASSERT_EQ(m->fds.size(), 1u);
  // The received descriptor is the pipe's write end.
  ASSERT_EQ(1, write(m->fds[0], "z", 1));
  char c = 0;
  ASSERT_EQ(1, read(pipefd[0], &c, 1));
  EXPECT_EQ(c, 'z');
  // The received descriptor is a duplicate with its own number, so it is closed here and pipefd[1]
  // separately below.
  close(m->fds[0]);
  // Joining before the second Receive works because the second message is small enough to wait in
  // the socket buffer.
  writer.join();
  m = p.b->Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body["type"], "second");
  // The descriptor belongs to the first message alone, though both frames share one stream.
  EXPECT_TRUE(m->fds.empty());
  close(pipefd[0]);
  close(pipefd[1]);

  // Destroying the Conn closes its end; with nothing left to read, the other end sees the end of
  // the stream.
  p.a.reset();
  m = p.b->Receive();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrClosed)) << m.error().Message();
}

TEST(Conn, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closed;
  };
  // closed tells a stream that ended early from a bad frame. "cut short" keeps 8 bytes: a header
  // that promises 12 and only 4 bytes of text. "too large" has no text at all, yet must fail on
  // its size, not as closed.
  const Case cases[] = {
      {"not JSON", Frame("{nope"), false},
      {"not an object", Frame("[1,2]"), false},
      {"no type", Frame(R"({"a":1})"), false},
      {"type not a string", Frame(R"({"type":5})"), false},
      {"too large", std::string("\x7f\xff\xff\xff", 4), false},
      {"cut short", Frame(R"({"type":"x"})").substr(0, 8), true},
      {"cut in the header", std::string("\0\0", 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPair(true);
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(p.raw, c.bytes.data(), c.bytes.size()));
    // Bytes already written stay readable after the close, and the cut frames then meet the end of
    // the stream instead of waiting forever.
    close(p.raw);
    auto m = p.a->Receive();
    ASSERT_FALSE(m);
    EXPECT_EQ(errors::Is(m.error(), ErrClosed), c.closed) << m.error().Message();
  }
}

TEST(Conn, ShutdownEndsAWaitingReceive) {
  auto p = NewPair(false);
  std::thread t([&] {
    // Gives Receive time to block first. Should Shutdown win the race, the result is the same,
    // since a read after it reports the end of the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.b->Shutdown();
  });
  auto m = p.b->Receive();
  t.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrClosed));
}

TEST(Status, RoundTripKeepsBytesAndTimes) {
  session::SolveStatus st;
  auto t0 = session::Clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  // Sets started but not completed, to cover both a time that is carried and one that is left out.
  st.vertexes.push_back({"sha256:a", "RUN x", {"sha256:b"}, true, t0, std::nullopt, "failed"});
  // The length is explicit because the data holds a zero byte; the 0xff is not valid UTF-8 and
  // would be lost in plain JSON text.
  st.logs.push_back({"sha256:a", 2, std::string("bin\xff\x00ary\n", 9), t0});
  // The frame's JSON text would replace invalid UTF-8: the output travels encoded.
  auto j = nlohmann::json::parse(StatusToJSON(st).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto got = StatusFromJSON(j);
  ASSERT_EQ(got.vertexes.size(), 1u);
  const auto& v = got.vertexes[0];
  EXPECT_EQ(v.digest, "sha256:a");
  EXPECT_EQ(v.name, "RUN x");
  EXPECT_EQ(v.inputs, std::vector<std::string>{"sha256:b"});
  EXPECT_TRUE(v.cached);
  EXPECT_EQ(v.started, t0);
  EXPECT_FALSE(v.completed);
  EXPECT_EQ(v.error, "failed");
  ASSERT_EQ(got.logs.size(), 1u);
  EXPECT_EQ(got.logs[0].data, st.logs[0].data);
  EXPECT_EQ(got.logs[0].stream, 2);
  EXPECT_EQ(got.logs[0].timestamp, t0);

  // A malformed update is dropped whole.
  for (const char* bad : {R"({"vertexes":[{"started":"x"}]})", R"({"logs":[{"data":"not base64!"}]})", R"({"vertexes":3})"}) {
    // Each input fails at another point: a string where an integer is needed throws, bad Base64
    // takes the early return, and the number 3 is iterated as a single element on which the lookup
    // of a key throws.
    auto s = StatusFromJSON(nlohmann::json::parse(bad));
    EXPECT_TRUE(s.vertexes.empty() && s.logs.empty()) << bad;
  }
}

TEST(SocketPath, Addresses) {
  struct Case {
    std::string address;
    std::string path;  // empty: refused
  };
  // The last path is longer than a Unix socket address holds, yet is accepted: SocketPath only
  // parses, and length matters first when binding or connecting.
  const Case cases[] = {
      {"unix:///run/buildkit/buildkitd.sock", "/run/buildkit/buildkitd.sock"},
      {"/tmp/engine.sock", "/tmp/engine.sock"},
      {"tcp://127.0.0.1:1234", ""},
      {"unix://", ""},
      {"unix:///" + std::string(200, 'd') + "/engine.sock", "/" + std::string(200, 'd') + "/engine.sock"},
  };
  for (const auto& c : cases) {
    auto p = SocketPath(c.address);
    if (c.path.empty()) EXPECT_FALSE(p) << c.address;
    else EXPECT_EQ(p.value_or(""), c.path) << c.address;
  }
}

// The engine's socket lives in the working folder, which may be deep in a user's tree.
TEST(Socket, ListensAndDialsInAFolderOfAnyDepth) {
  testing::TempDir dir("wire");
  ASSERT_FALSE(dir.path().empty());
  // Approximate length added to the folder: 200 appends two names of 99 characters, each with its
  // slash, while 1 appends just "/w".
  for (const std::size_t depth : {1, 200, 1000}) {
    SCOPED_TRACE(depth);
    std::string folder = dir.path();
    for (std::size_t i = 0; i < depth / 100; ++i) folder += "/" + std::string(99, 'w');
    if (depth < 100) folder += "/w";
    std::filesystem::create_directories(folder);
    const std::string address = "unix://" + folder + "/engine.sock";
    // A stale socket from an engine that ended is replaced.
    for (int round = 0; round < 2; ++round) {
      auto listener = Listen(address);
      ASSERT_TRUE(listener) << listener.error().Message();
      // Connects before accept is called: the connection waits in the listener's queue, so one
      // thread can play both ends.
      auto client = Dial(address);
      ASSERT_TRUE(client) << client.error().Message();
      const int served = accept(*listener, nullptr, nullptr);
      ASSERT_GE(served, 0);
      Conn server(served);
      ASSERT_TRUE((*client)->Send({{"type", "hello"}}));
      auto m = server.Receive();
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->body["type"], "hello");
      // Closing the listener leaves the socket file on disk, which is what the second round's
      // Listen finds and replaces.
      close(*listener);
    }
  }
  // A name no socket address holds is refused with its reason, by both ends.
  const std::string too_long = "unix://" + dir.path() + "/" + std::string(120, 'n');
  // Here the last component alone, 120 bytes, exceeds the 108 bytes of a Linux socket address, so
  // no handling of deep folders can help.
  auto listener = Listen(too_long);
  ASSERT_FALSE(listener);
  // The text must name the operation, the full address and the reason, so the limit is reported
  // rather than a bare system error.
  EXPECT_NE(listener.error().Message().find("listen on " + too_long + ": the socket's name of 120 bytes"), std::string::npos)
      << listener.error().Message();
  auto client = Dial(too_long);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Message().find("connect " + too_long + ": the socket's name of 120 bytes"), std::string::npos)
      << client.error().Message();
}

}  // namespace
}  // namespace platform::buildengine::wire
