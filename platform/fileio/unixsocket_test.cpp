/*
 * Binds and connects real sockets at paths of chosen byte lengths on both sides of the 107-byte
 * limit, and through a symbolic link, then checks the errors for paths that cannot be reached.
 * PathOfSize builds the paths and ExpectServes passes a byte through a listener. Counts from
 * OpenDescriptors, taken before and after, show whether a folder's descriptor was left open.
 */
#include "platform/fileio/unixsocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testing/testing.h"

namespace platform::fileio {
namespace {

namespace fs = std::filesystem;

// The descriptors this process holds.
int OpenDescriptors() {
  // The iterator holds a descriptor of its own while it counts, and that one is included, so only
  // the difference between two counts means something.
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A path of exactly size bytes below base (folders made), its last part name or a little longer.
std::string PathOfSize(const std::string& base, std::size_t size, std::string name = "s.sock") {
  // The bytes left for folders between base and name, each folder with its slash. A 20-byte base
  // and size 108 leave 108 - 20 - 1 - 6 = 81: one folder of 80 letters. size must cover base,
  // slash and name, or the unsigned subtraction wraps.
  std::size_t rest = size - base.size() - 1 - name.size();
  // A single byte cannot be a folder, which needs a slash and a letter, so the name takes it.
  if (rest == 1) {
    name += 'x';
    rest = 0;
  }
  std::string dir = base;
  while (rest > 0) {
    std::size_t part = std::min<std::size_t>(rest, 201);
    // Keeps one byte from being left over for the next round, where it would be a slash with no
    // name: 202 is split into 200 and 2, not 201 and 1.
    if (rest - part == 1) --part;
    dir += "/" + std::string(part - 1, 'd');
    rest -= part;
  }
  fs::create_directories(dir);
  return dir + "/" + name;
}

// Sends one byte from a client connected at path to the listener, which takes it.
void ExpectServes(int listener, const std::string& path) {
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The connection waits in the listener's queue, so connect returns before accept is called and
  // one thread can play both ends.
  auto st = ConnectUnix(client, path);
  ASSERT_TRUE(st) << st.error().Message();
  const int served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ASSERT_EQ(::write(client, "k", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(served, &c, 1), 1);
  EXPECT_EQ(c, 'k');
  ::close(served);
  ::close(client);
}

TEST(UnixSocket, BindsAndConnectsAtAPathOfAnyLength) {
  struct Row {
    std::size_t size;
    bool through_folder;
  };
  // 107 is the longest path copied in directly and 108 the first to go through its folder. 4000
  // stays below Linux's limit of 4096 for a path, which the lstat of the whole path needs.
  const Row rows[] = {{40, false}, {107, false}, {108, true}, {200, true}, {4000, true}};
  testing::TempDir deep("unixsock");
  // The short rows need a base that leaves them room, whatever the temporary folder's length.
  testing::TempDir shallow("unixsock", "/tmp");
  ASSERT_FALSE(deep.path().empty());
  ASSERT_FALSE(shallow.path().empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // "/s.sock" takes 7 bytes, so asking for 8 keeps the subtraction in PathOfSize from wrapping
    // when deep is the base.
    const std::string& base = deep.path().size() + 8 <= row.size ? deep.path() : shallow.path();
    const std::string path = PathOfSize(base, row.size);
    ASSERT_EQ(path.size(), row.size);
    const int before = OpenDescriptors();
    {
      // Building an address creates no file, so the path is still free for BindUnix. The block
      // ends a's life, and with it the folder's descriptor.
      auto a = UnixSocketAddress::Of(path, "bind");
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->ThroughFolder(), row.through_folder);
      EXPECT_LE(std::string(a->Path()).size(), 107u);
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    auto st = BindUnix(listener, path);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(::listen(listener, 4), 0);
    struct stat sb {};
    // Looks at the full path, not the /proc form, to show that the socket landed in the intended
    // folder.
    ASSERT_EQ(::lstat(path.c_str(), &sb), 0) << "no socket at the path itself";
    EXPECT_TRUE(S_ISSOCK(sb.st_mode));
    ExpectServes(listener, path);
    ::close(listener);
    EXPECT_EQ(OpenDescriptors(), before) << "a folder's descriptor was kept";
  }
}

TEST(UnixSocket, ALinkInTheFolderChainIsFollowed) {
  testing::TempDir dir("unixsock");
  ASSERT_FALSE(dir.path().empty());
  fs::create_directories(dir.path() + "/real");
  fs::create_directory_symlink("real", dir.path() + "/link");
  const std::string path = PathOfSize(dir.path() + "/link", 300);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  auto st = BindUnix(listener, path);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(::listen(listener, 4), 0);
  // Swaps "/link", 5 bytes, for "/real". Finding the socket there and connecting to it shows that
  // bind went through the link.
  const std::string real = dir.path() + "/real" + path.substr(dir.path().size() + 5);
  struct stat sb {};
  ASSERT_EQ(::lstat(real.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  ExpectServes(listener, real);
  ::close(listener);
}

TEST(UnixSocket, PathsThatCannotBeReachedFailWithTheirReason) {
  testing::TempDir dir("unixsock");
  ASSERT_FALSE(dir.path().empty());
  const std::string deep = PathOfSize(dir.path(), 300);
  const std::string folder = deep.substr(0, deep.rfind('/'));
  struct Row {
    std::string what;
    std::string path;
    int err;
    std::string reason;
  };
  // The 92-byte name is one too long even with a one-digit descriptor: 16 + 92 = 108. The short
  // missing folder gets its ENOENT from bind or connect itself, the long one from opening the
  // folder.
  const Row rows[] = {
      {"a name longer than any address", folder + "/" + std::string(120, 'n'), ENAMETOOLONG,
       "the socket's name of 120 bytes is longer than a socket address holds"},
      {"a name that leaves no room for the folder's number", folder + "/" + std::string(92, 'n'), ENAMETOOLONG,
       "the socket's name of 92 bytes"},
      {"a missing folder, long path", folder + "/absent/s.sock", ENOENT, "No such file or directory"},
      {"a missing folder, short path", "/proc/absent/s.sock", ENOENT, "No such file or directory"},
      {"a file for a folder", dir.path() + "/file/" + std::string(120, 'f') + "/s.sock", ENOTDIR, "Not a directory"},
      {"a path ending in a slash", folder + "/", EINVAL, "ends in a slash"},
      {"no path", "", EINVAL, "no socket path"},
  };
  // The plain file that the ENOTDIR row uses as a folder; it is closed again before the
  // descriptors are counted.
  ASSERT_TRUE(::close(::open((dir.path() + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) == 0);
  const int before = OpenDescriptors();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // One socket serves both calls, since neither is meant to succeed and leave it bound or
    // connected.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    for (const std::string op : {"bind", "connect"}) {
      auto st = op == "bind" ? BindUnix(s, row.path) : ConnectUnix(s, row.path);
      ASSERT_FALSE(st);
      auto* e = errors::As<UnixSocketError>(st.error());
      ASSERT_NE(e, nullptr) << st.error().Message();
      EXPECT_EQ(e->Errno(), row.err);
      EXPECT_NE(e->Reason().find(row.reason), std::string::npos) << e->Reason();
      // The message must carry the path as the caller gave it; for the empty path that makes "bind
      // : no socket path".
      EXPECT_TRUE(st.error().Message().starts_with(op + " " + row.path + ": ")) << st.error().Message();
      EXPECT_EQ(UnixSocketReason(st.error()), e->Reason());
    }
    ::close(s);
  }
  EXPECT_EQ(OpenDescriptors(), before) << "a folder's descriptor was kept";
}

}  // namespace
}  // namespace platform::fileio
