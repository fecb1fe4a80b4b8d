#pragma once
// A small memory file system of a test's own that is full, or nearly so, for the writers that
// must fail on it: mounted in the test's private mount namespace (programs the test starts see
// it too), at a folder below the given one, and gone at the end of the scope.
//
//   platform::testing::FullFileSystem full(dir.path());
//   if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
//   ... writes below full.path() fail with ENOSPC ...
//   full.LeaveRoom(2 * full.page());  // two pages of room from now on

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/testing/mountns.h"

namespace platform::testing {

class FullFileSystem {
 public:
  /// Mounts a tmpfs of `bytes` at parent/full and fills it (see LeaveRoom) with a file outside
  /// path(), so that path() holds only what the test writes. mounted() tells whether that was
  /// possible (it needs the privilege to make a mount namespace).
  explicit FullFileSystem(const std::string& parent, std::size_t bytes = 1 << 20)
      : mount_(parent + "/full") {
    if (::mkdir(mount_.c_str(), 0755) != 0 || !EnterPrivateMountNamespace()) return;
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                ("size=" + std::to_string(bytes)).c_str()) != 0)
      return;
    mounted_ = true;
    path_ = mount_ + "/room";
    ballast_ = mount_ + "/ballast";
    mounted_ = ::mkdir(path_.c_str(), 0755) == 0 && LeaveRoom(0);
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
    ::rmdir(mount_.c_str());
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  /// The folder to write into.
  const std::string& path() const { return path_; }
  /// The file system's unit of room.
  static std::size_t page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  /// Fills the file system but for `room` bytes (rounded up to pages) beside what path() holds
  /// now. False when it could not.
  bool LeaveRoom(std::size_t room) {
    const int fd = ::open(ballast_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(page(), 'b');
    off_t size = ::lseek(fd, 0, SEEK_END);
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;) size += n;
    bool full = errno == ENOSPC;
    const off_t keep = size - static_cast<off_t>((room + page() - 1) / page() * page());
    full = full && keep >= 0 && ::ftruncate(fd, keep) == 0;
    return ::close(fd) == 0 && full;
  }

 private:
  std::string mount_, path_, ballast_;
  bool mounted_ = false;
};

}  // namespace platform::testing
