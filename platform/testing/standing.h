#pragma once
// The files a writer may find standing where it writes, for the rows of a writer that replaces a
// file: the mode of what stood is kept less set-user-ID and set-group-ID, with its access ACL and
// user.* attributes, and its owner and group where the process may give them (as root); where
// nothing stood the new file takes the writer's mode under the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::testing {

/// The owner and group of the files another user left, as root can make them.
inline constexpr uid_t kAnotherUser = 12345;

/// The attribute that holds a file's access ACL.
inline constexpr const char* kAccessAcl = "system.posix_acl_access";

/// One entry of an access ACL.
struct AclEntry {
  std::uint16_t tag;  ///< 0x01 owner, 0x02 named user, 0x04 owning group, 0x08 named group,
                      ///< 0x10 mask, 0x20 others
  std::uint16_t perm;
  std::uint32_t id = 0xffffffff;
};

/// The ACL as the kernel keeps it in kAccessAcl: version 2, then each entry's tag, permissions
/// and id, little-endian; empty for no entries.
inline std::string AclValue(const std::vector<AclEntry>& entries) {
  if (entries.empty()) return "";
  std::string out;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

/// 0600 with user:nobody:rw-, group::---, mask rw-: the mode reads 0660, its group bits the mask.
inline const std::vector<AclEntry> kNobodyMayWrite = {
    {0x01, 6}, {0x02, 6, 65534}, {0x04, 0}, {0x10, 6}, {0x20, 0}};

/// The value of the extended attribute name of the file at path (a link not followed), empty
/// where it has none.
inline std::string Attribute(const std::string& path, const char* name) {
  char buf[512];
  const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

/// Whether files in the temporary folder take an access ACL and user.* attributes; says once on
/// standard error where they do not, for the rows skipped.
inline bool TempFilesTakeAcls() {
  static const bool takes = [] {
    const auto probe = std::filesystem::temp_directory_path() /
                       ("acl-probe-" + std::to_string(::getpid()));
    std::ofstream(probe).put('x');
    const std::string acl = AclValue(kNobodyMayWrite);
    const bool ok =
        ::setxattr(probe.c_str(), kAccessAcl, acl.data(), acl.size(), 0) == 0 &&
        ::setxattr(probe.c_str(), "user.origin", "x", 1, 0) == 0;
    std::filesystem::remove(probe);
    if (!ok)
      std::fprintf(stderr, "the rows with an ACL are skipped: %s keeps no ACLs or user attributes\n",
                   probe.parent_path().c_str());
    return ok;
  }();
  return takes;
}

struct StandingFile {
  std::string name;
  int stood;         // the mode of the file there, -1 for none
  bool other_owner;  // owned by kAnotherUser (rows that need root)
  mode_t want;       // the mode after the replacement, under umask 022
  std::vector<AclEntry> acl = {};  // the access ACL of the file there, kept by the replacement
};

/// Another user's 0600 and set-user-ID files, modes of the caller's own (set-user-ID, and 0600
/// with a named user's ACL among them) and nothing there, for a writer whose new files are 0644.
inline std::vector<StandingFile> StandingFiles(const std::string& suffix = "") {
  return {
      {"another's 0600" + suffix, 0600, true, 0600},
      {"0640" + suffix, 0640, false, 0640},
      {"0755" + suffix, 0755, false, 0755},
      {"nothing there" + suffix, -1, false, 0644},
      {"set-user-ID 4755" + suffix, 04755, false, 0755},
      {"another's set-user-ID 6755" + suffix, 06755, true, 0755},
      {"0600 with a named user's ACL" + suffix, 0600, false, 0660, kNobodyMayWrite},
      {"another's 0600 with a named user's ACL" + suffix, 0600, true, 0660, kNobodyMayWrite},
  };
}

/// Whether the row can be made by this process: another user's file needs root, an ACL a file
/// system that keeps it.
inline bool CanStand(const StandingFile& row) {
  return (!row.other_owner || ::geteuid() == 0) && (row.acl.empty() || TempFilesTakeAcls());
}

/// Puts the row's file at path: "old" with its mode, owner and ACL, and the attribute
/// user.origin where the file system takes it; nothing for a row of none.
inline void Stand(const std::string& path, const StandingFile& row) {
  if (row.stood < 0) return;
  ASSERT_TRUE(std::ofstream(path, std::ios::trunc) << "old") << path;
  if (row.other_owner) {
    ASSERT_EQ(::chown(path.c_str(), kAnotherUser, kAnotherUser), 0) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(row.stood)), 0) << path;
  if (!row.acl.empty()) {
    const std::string acl = AclValue(row.acl);
    ASSERT_EQ(::setxattr(path.c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0) << path;
  }
  if (TempFilesTakeAcls()) {
    ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "kept", 4, 0), 0) << path;
  }
}

/// The file at path has the row's mode and ACL, the user.origin attribute of what stood, and the
/// owner and group of what stood (the caller's where it was the caller's own or nothing stood).
inline void ExpectStanding(const std::string& path, const StandingFile& row) {
  struct stat got {};
  ASSERT_EQ(::stat(path.c_str(), &got), 0) << path;
  EXPECT_EQ(got.st_mode & 07777, row.want) << path << ": " << std::oct << (got.st_mode & 07777);
  EXPECT_EQ(got.st_uid, row.other_owner ? kAnotherUser : ::geteuid()) << path;
  EXPECT_EQ(got.st_gid, row.other_owner ? kAnotherUser : ::getegid()) << path;
  EXPECT_EQ(Attribute(path, kAccessAcl), AclValue(row.acl)) << path;
  if (row.stood >= 0 && TempFilesTakeAcls()) {
    EXPECT_EQ(Attribute(path, "user.origin"), "kept") << path;
  }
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
