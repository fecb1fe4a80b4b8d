/*
 * Builds layer archives in memory for tests. The small helpers fill in an entry's type bits and
 * its data or link target, callers may adjust other fields afterwards, and the writer turns the
 * list into one string through libarchive.
 */
#pragma once
// Test helper: image layers as tar streams written from a list of entries.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <string>
#include <vector>

namespace platform::buildengine::source::testing {

struct LayerEntry {
  std::string path;
  mode_t mode = S_IFREG | 0644;  // type and permission bits
  std::string data;              // file contents
  std::string link;              // symbolic link target
  std::string hardlink;          // hard link target (path in the layer or below it)
  int uid = 0, gid = 0;
  dev_t rdev = 0;
  std::map<std::string, std::string> xattrs;
  // Fixed rather than the current time, so that entries do not differ from run to run.
  time_t mtime = 1700000000;
};

// The mode must carry the type bits too: a directory of 0755 is passed as S_IFDIR | 0755.
inline LayerEntry Entry(std::string path, mode_t mode) {
  LayerEntry e;
  e.path = std::move(path);
  e.mode = mode;
  return e;
}
inline LayerEntry Dir(std::string path, mode_t perm = 0755) { return Entry(std::move(path), S_IFDIR | perm); }
inline LayerEntry File(std::string path, std::string data, mode_t perm = 0644) {
  auto e = Entry(std::move(path), S_IFREG | perm);
  e.data = std::move(data);
  return e;
}
inline LayerEntry Symlink(std::string path, std::string target) {
  auto e = Entry(std::move(path), S_IFLNK | 0777);
  e.link = std::move(target);
  return e;
}
inline LayerEntry Hardlink(std::string path, std::string target) {
  // Has a regular file's type; the non-empty target alone makes it a link when written.
  auto e = Entry(std::move(path), S_IFREG | 0644);
  e.hardlink = std::move(target);
  return e;
}

/// A pax tar stream of the entries, in the order given, uncompressed or gzip-compressed.
inline std::string Tar(const std::vector<LayerEntry>& entries, bool gzip = false) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // Leaves the last block unpadded.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        // Appends each block to out, passed as self; returning n reports it as wholly written.
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_mode(ae, e.mode);
    archive_entry_set_uid(ae, e.uid);
    archive_entry_set_gid(ae, e.gid);
    archive_entry_set_mtime(ae, e.mtime, 0);
    if (!e.link.empty()) archive_entry_set_symlink(ae, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(ae, e.hardlink.c_str());
    if (S_ISCHR(e.mode) || S_ISBLK(e.mode)) archive_entry_set_rdev(ae, e.rdev);
    for (const auto& [k, v] : e.xattrs) archive_entry_xattr_add_entry(ae, k.c_str(), v.data(), v.size());
    // A hard link also passes S_ISREG, but its bytes belong to its target, so it gets size 0 and
    // no body.
    bool data = S_ISREG(e.mode) && e.hardlink.empty();
    archive_entry_set_size(ae, data ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, ae);
    if (data && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and what the filters still hold into out, so it must
  // come before the return.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace platform::buildengine::source::testing
