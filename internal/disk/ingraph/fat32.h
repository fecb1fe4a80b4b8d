#pragma once
// A small FAT32 writer: formats an image file that the file system covers whole and fills it with
// directories and files. 512-byte sectors, the backup boot sector at sector 6, long names, every
// time stamp fixed at 1980-01-01 00:00 so that the same content gives the same bytes.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace internal::disk::ingraph {

class Fat32Image {
 public:
  /// Creates `path` (failing when it exists) with `size_bytes` bytes and formats it as FAT32 with
  /// the volume `label` (at most 11 bytes) and volume serial number `serial`.
  static platform::errors::Result<std::unique_ptr<Fat32Image>> Create(const std::string& path,
                                                                      uint64_t size_bytes,
                                                                      std::string_view label,
                                                                      uint32_t serial = 0);
  ~Fat32Image();
  Fat32Image(const Fat32Image&) = delete;
  Fat32Image& operator=(const Fat32Image&) = delete;

  /// Makes the directory at the absolute "/"-separated `path`; its parent must exist.
  platform::errors::Status Mkdir(std::string_view path);

  /// A file being written; its directory entry gets its size when it is closed.
  class File {
   public:
    platform::errors::Status Write(std::span<const char> data);
    platform::errors::Status Close();

   private:
    friend class Fat32Image;
    File(Fat32Image* fs, std::string dir, std::size_t entry) : fs_(fs), dir_(std::move(dir)), entry_(entry) {}
    platform::errors::Status Flush();
    Fat32Image* fs_;
    std::string dir_;
    std::size_t entry_;       // offset of the short entry in the directory's entries
    uint32_t first_ = 0;      // first cluster, 0 while empty
    uint32_t last_ = 0;       // last cluster written
    uint64_t size_ = 0;
    std::string pending_;
    bool closed_ = false;
  };

  /// Creates an empty file at the absolute `path` (its parent must exist, the name must be new).
  platform::errors::Result<std::unique_ptr<File>> CreateFile(std::string_view path);

  /// Writes the tables and directories and closes the image file.
  platform::errors::Status Close();

  /// Bytes of one cluster.
  uint32_t ClusterBytes() const { return cluster_sectors_ * kSector; }

  static constexpr uint32_t kSector = 512;

 private:
  struct Dir {
    uint32_t first_cluster = 0;
    std::vector<uint8_t> entries;  // 32-byte records, long-name records included
    std::set<std::string> short_names;
    std::set<std::string> folded_names;  // long names in upper case, to refuse duplicates
    std::map<std::string, uint32_t> next_tail;  // last "~N" used per short-name basis
  };

  Fat32Image() = default;
  platform::errors::Result<uint32_t> Allocate(uint32_t count);
  platform::errors::Result<std::size_t> AddEntry(std::string_view path, uint8_t attr, uint32_t cluster,
                                                 std::string* parent_out);
  platform::errors::Status WriteAt(uint64_t offset, const void* data, std::size_t n);
  uint64_t ClusterOffset(uint32_t cluster) const;

  int fd_ = -1;
  std::string path_;
  std::string label_;
  uint32_t serial_ = 0;
  uint32_t total_sectors_ = 0;
  uint32_t cluster_sectors_ = 1;
  uint32_t reserved_sectors_ = 32;
  uint32_t fat_sectors_ = 0;
  uint32_t clusters_ = 0;   // data clusters, numbered from 2
  uint32_t next_free_ = 3;  // cluster 2 holds the root directory
  std::vector<uint32_t> fat_;
  std::map<std::string, Dir> dirs_;
  bool file_open_ = false;
};

}  // namespace internal::disk::ingraph
