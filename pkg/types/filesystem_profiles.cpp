#include "pkg/types/filesystem_profiles.h"

#include <map>

namespace pkg::types {

namespace {

const std::map<PartitionFilesystem, FilesystemProfile>& Profiles() {
  static const std::map<PartitionFilesystem, FilesystemProfile> profiles = {
      {PartitionFilesystemExt4,
       {PartitionFilesystemExt4, "ext4", "defaults", 1, "ext4", "^inline_data,^metadata_csum_seed", {}, {}}},
      {PartitionFilesystemVfat,
       {PartitionFilesystemVfat, "vfat", "defaults,umask=0077,shortname=winnt,errors=panic", 0, "", "", {}, {}}},
      // XFS on-disk features set explicitly: checksums, free-inode tree, reflink, big
      // timestamps and inode-btree counters on; reverse mapping, metadata directory, large
      // extent counters, file-range exchange and parent pointers off; 4 KiB blocks.
      {PartitionFilesystemXfs,
       {PartitionFilesystemXfs,
        "xfs",
        "defaults",
        0,
        "",
        "",
        {"-m", "crc=1", "-m", "finobt=1", "-m", "reflink=1", "-m", "bigtime=1", "-m", "inobtcount=1", "-m",
         "rmapbt=0", "-m", "metadir=0", "-i", "nrext64=0", "-i", "exchange=0", "-n", "parent=0", "-b", "size=4096"},
        {}}},
      {PartitionFilesystemErofs, {PartitionFilesystemErofs, "erofs", "ro", 0, "", "", {}, {"erofs"}}},
  };
  return profiles;
}

}  // namespace

std::optional<FilesystemProfile> FilesystemProfileFor(const PartitionFilesystem& fs) {
  auto it = Profiles().find(fs);
  if (it == Profiles().end()) return std::nullopt;
  return it->second;
}

}  // namespace pkg::types
