#pragma once
// The files a writer may find standing where it writes, for the rows of a writer that replaces a
// file: the mode of what stood is kept, and its owner and group where the process may give them
// (as root); where nothing stood the new file takes the writer's mode under the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace platform::testing {

/// The owner and group of the files another user left, as root can make them.
inline constexpr uid_t kAnotherUser = 12345;

struct StandingFile {
  std::string name;
  int stood;         // the mode of the file there, -1 for none
  bool other_owner;  // owned by kAnotherUser (rows that need root)
  mode_t want;       // the mode after the replacement, under umask 022
};

/// Another user's 0600, two modes of the caller's own and nothing there, for a writer whose new
/// files are 0644.
inline std::vector<StandingFile> StandingFiles(const std::string& suffix = "") {
  return {
      {"another's 0600" + suffix, 0600, true, 0600},
      {"0640" + suffix, 0640, false, 0640},
      {"0755" + suffix, 0755, false, 0755},
      {"nothing there" + suffix, -1, false, 0644},
  };
}

/// Whether the row can be made by this process: another user's file needs root.
inline bool CanStand(const StandingFile& row) { return !row.other_owner || ::geteuid() == 0; }

/// Puts the row's file at path: "old" with its mode and owner; nothing for a row of none.
inline void Stand(const std::string& path, const StandingFile& row) {
  if (row.stood < 0) return;
  ASSERT_TRUE(std::ofstream(path, std::ios::trunc) << "old") << path;
  if (row.other_owner) {
    ASSERT_EQ(::chown(path.c_str(), kAnotherUser, kAnotherUser), 0) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(row.stood)), 0) << path;
}

/// The file at path has the row's mode, and the owner and group of what stood (the caller's
/// where it was the caller's own or nothing stood).
inline void ExpectStanding(const std::string& path, const StandingFile& row) {
  struct stat got {};
  ASSERT_EQ(::stat(path.c_str(), &got), 0) << path;
  EXPECT_EQ(got.st_mode & 07777, row.want) << path;
  EXPECT_EQ(got.st_uid, row.other_owner ? kAnotherUser : ::geteuid()) << path;
  EXPECT_EQ(got.st_gid, row.other_owner ? kAnotherUser : ::getegid()) << path;
}

/// Sets the umask the rows' new files are made under, and gives back the old one at scope end.
class Umask022 {
 public:
  Umask022() : old_(::umask(022)) {}
  ~Umask022() { ::umask(old_); }
  Umask022(const Umask022&) = delete;
  Umask022& operator=(const Umask022&) = delete;

 private:
  mode_t old_;
};

}  // namespace platform::testing
