/*
 * Builds the text that lets an image mount its partitions and lets GRUB find its configuration.
 * RenderFstab picks one of two layouts by the Immutable flag: the standard one names partitions by
 * UUID, the other by fixed partition labels. Both take type and option columns from the registered
 * file-system profiles. The wrapper functions are reached through the Wrappers table, and
 * EFIWrapperPaths says where their output goes. Nothing here touches the disk; callers write the
 * returned strings.
 */
#include "pkg/grub/identity.h"

#include <fmt/format.h>

#include "pkg/types/filesystem_profiles.h"
#include "platform/slog/logger.h"

namespace pkg::grub {

namespace slog = platform::slog;
using pkg::types::FilesystemProfile;

namespace {

constexpr char kHeader[] = "# /etc/fstab: static file system information.\n";

/// The profile of fs, or the empty profile with an error record naming fs and its role.
FilesystemProfile profileOrWarn(const pkg::types::PartitionFilesystem& fs, const std::string& role) {
  if (auto p = pkg::types::FilesystemProfileFor(fs)) return *p;
  slog::Error("no filesystem profile registered; fstab entry will be incomplete", "filesystem", fs, "role", role);
  return FilesystemProfile{};
}

std::string renderStandardFstab(const BootIdentity& id) {
  FilesystemProfile root = profileOrWarn(id.RootFilesystem, "root");
  FilesystemProfile boot = profileOrWarn(id.BootFilesystem, "boot");
  FilesystemProfile efi = profileOrWarn(pkg::types::PartitionFilesystemVfat, "efi");
  std::string boot_opts = boot.FstabOpts;
  // XFS has no errors= mount option and would refuse to mount with it, so only other boot file
  // systems get the suffix: Ext4 yields "defaults,errors=panic", Xfs stays "defaults".
  if (id.BootFilesystem != pkg::types::PartitionFilesystemXfs) boot_opts += ",errors=panic";
  std::string out = kHeader;
  // The last column is the fsck pass and comes from the profile: 1 for an Ext4 root, 0 for Xfs.
  out += fmt::format("UUID={}  /  {}  {}  0  {}\n", id.RootUUID, root.FstabType, root.FstabOpts, root.FstabRootPass);
  out += fmt::format("UUID={}  /boot  {}  {}  0  0\n", id.BootUUID, boot.FstabType, boot_opts);
  out += fmt::format("UUID={}  /boot/efi  {}  {}  0  2\n", id.EFIUUID, efi.FstabType, efi.FstabOpts);
  return out;
}

std::string renderImmutableFstab(const BootIdentity& id) {
  FilesystemProfile ext4 = profileOrWarn(pkg::types::PartitionFilesystemExt4, "root");
  FilesystemProfile vfat = profileOrWarn(pkg::types::PartitionFilesystemVfat, "efi");
  // The lookup bypasses profileOrWarn, so an unregistered /usr file system takes the ext4 columns
  // without an error record.
  FilesystemProfile usr = pkg::types::FilesystemProfileFor(id.UsrFilesystem).value_or(ext4);
  // Read-only replaces the profile's options instead of adding to them: an Erofs /usr gets just
  // "ro".
  std::string usr_opts = id.UsrReadOnly ? "ro" : usr.FstabOpts;
  std::string out = kHeader;
  out += fmt::format("# 4-partition layout: root (rw), {}, boot, EFI System Partition.\n",
                     id.UsrReadOnly ? "/usr (ro)" : "/usr (rw)");
  out += "# Kernel uses root=PARTLABEL=Root rootfstype=ext4 (no ro flag).\n";
  out += fmt::format("PARTLABEL=Root  /  {}  {}  0  {}\n", ext4.FstabType, ext4.FstabOpts, ext4.FstabRootPass);
  out += fmt::format("PARTLABEL=Usr  /usr  {}  {}  0  0\n", usr.FstabType, usr_opts);
  out += fmt::format("PARTLABEL=Boot  /boot  {}  {},errors=panic  0  2\n", ext4.FstabType, ext4.FstabOpts);
  // \040 stays four characters in the file; the fstab reader turns it into a blank.
  out += fmt::format("PARTLABEL=EFI\\040System\\040Partition  /boot/efi  {}  {}  0  2\n", vfat.FstabType, vfat.FstabOpts);
  return out;
}

std::string ubuntuEFIWrapper(const std::string& uuid) {
  return fmt::format(
      "search --no-floppy --fs-uuid --set=root {}\nset prefix=($root)/grub\nexport prefix\nconfigfile $prefix/grub.cfg\n",
      uuid);
}

std::string lumoraEFIWrapper(const std::string& uuid) {
  return "search -n -u " + uuid + " -s\nset prefix=/grub2\nconfigfile /grub2/grub.cfg\n";
}

std::string rhelEFIWrapper(const std::string& uuid) {
  return "search --no-floppy --root-dev-only --fs-uuid --set=root " + uuid +
         "\nset prefix=($root)/grub2\nexport prefix\nconfigfile $prefix/grub.cfg\n";
}

}  // namespace

std::string RenderFstab(BootIdentity identity) {
  return identity.Immutable ? renderImmutableFstab(identity) : renderStandardFstab(identity);
}

const WrapperRenderers Wrappers{&ubuntuEFIWrapper, &lumoraEFIWrapper, &rhelEFIWrapper};

// There is no "rhel" key, so at("rhel") throws std::out_of_range; test with contains() before
// looking up a name from outside.
const std::map<std::string, std::vector<std::string>> EFIWrapperPaths{
    {"ubuntu", {"/boot/efi/EFI/ubuntu/grub.cfg", "/boot/efi/EFI/BOOT/grub.cfg"}},
    {"lumora", {"/boot/efi/boot/grub2/grub.cfg"}},
};

const std::string InstallTarget = "x86_64-efi";
const std::string EFIPackage = "grub-efi-amd64";

}  // namespace pkg::grub
