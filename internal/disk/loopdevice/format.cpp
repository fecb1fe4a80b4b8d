/*
 * Formats the partitions of a loop device by running mkfs programs through a Host, and reads a
 * UUID back through blkid. Format and FormatWithUsr only settle which layout applies;
 * FormatPartitions does the work for both, one partition after another, and stops at the first
 * failure. XFS argument lists also draw on Host::XfsOptions, whose first use on a host runs the
 * probe and stores the accepted options there for later formats.
 */
#include "internal/disk/loopdevice/format.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/disk/assembly/fat.h"
#include "internal/disk/assembly/filesystem.h"
#include "internal/disk/loopdevice/loop.h"
#include "pkg/types/filesystem_profiles.h"
#include "platform/fileio/fileio.h"
#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"
#include "platform/gocompat/strconv.h"

namespace internal::disk::loopdevice {

namespace errors = platform::errors;
namespace slog = platform::slog;

namespace {

// 512 << 20 = 536870912 bytes. mkfs.xfs also rejects a target that is too small, and the probe
// would take that for an unsupported option, so keep this well above its minimum.
constexpr off_t ProbeFileBytes = 512ll << 20;

// A leading ^ switches an ext4 feature off. The device stays the last argument, after the options.
std::vector<std::string> Ext4Args(const std::string& label, bool journal, const std::string& uuid,
                                  const std::string& device) {
  std::vector<std::string> args = {"-L", label};
  if (!journal) args.insert(args.end(), {"-O", "^has_journal"});
  args.insert(args.end(), {"-O", "^inline_data,^metadata_csum_seed", "-U", uuid, device});
  return args;
}

// May run the probe: the first call on a host fills its option list before this one can be
// completed.
std::vector<std::string> XfsArgs(Host& host, const std::string& label, const std::string& uuid,
                                 const std::string& device) {
  std::vector<std::string> args = {"-L", label, "-m", "uuid=" + uuid};
  const auto& options = host.XfsOptions();
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(device);
  return args;
}

}  // namespace

const std::vector<std::string>& Host::XfsOptions() {
  // Concurrent first callers wait here until the probe is done. An empty result is stored like any
  // other and not tried again. The probe must not call XfsOptions on the same host, as it would
  // wait for itself.
  std::call_once(xfs_once_, [this] { xfs_options_ = ProbeXfsCompatArgs(*this); });
  return xfs_options_;
}

std::vector<std::string> FilterSupportedXfsArgs(Host& host,
                                                const std::vector<std::string>& candidates,
                                                const std::string& probe_file) {
  std::vector<std::string> kept;
  // Steps by pairs and needs both halves: with three entries, i = 0 is tried and i = 2 fails 3 <
  // 3, so the odd tail is dropped. Writing the bound as size() - 1 would wrap around on an empty
  // list.
  for (size_t i = 0; i + 1 < candidates.size(); i += 2) {
    const std::string& option = candidates[i];
    const std::string& value = candidates[i + 1];
    // A dry run of a moment whose answer the host keeps: not cut short by a caller's context.
    if (host.RunDiscard(platform::context::Context::Background(), "mkfs.xfs",
                        {"-N", "-f", option, value, probe_file})) {
      kept.push_back(option);
      kept.push_back(value);
    } else {
      // Any failed run counts as unsupported, whatever its cause. Each pair is tried without the
      // others, so a candidate has to be valid by itself to be kept.
      slog::Warn(
          "xfs: host mkfs.xfs does not support a pinned option, leaving it to the tool default",
          "option", option + " " + value);
    }
  }
  return kept;
}

std::vector<std::string> ProbeXfsCompatArgs(Host& host) {
  auto profile = pkg::types::FilesystemProfileFor(pkg::types::PartitionFilesystemXfs);
  if (!profile || profile->MkfsArgs.empty()) return {};

  // Not const: mkstemps writes the generated name over the XXXXXX, and the later steps need that
  // final name.
  std::string path = fmt::format("{}/mkfs-xfs-probe-XXXXXX.img", platform::fileio::TempDirectory());
  // 4 is the length of ".img", the suffix that mkstemps must leave alone.
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) {
    slog::Warn("xfs: cannot create probe file, formatting with mkfs defaults", "error",
               errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(path), Errno(errno)));
    return {};
  }
  std::vector<std::string> kept;
  // Sets the length without writing data. A failure doesn't return early, so that the file is
  // still closed and removed below, with kept left empty.
  if (ftruncate(fd, ProbeFileBytes) != 0) {
    slog::Warn("xfs: cannot size probe file, formatting with mkfs defaults", "error",
               errors::Errorf("truncate {}: {}", platform::gocompat::QuoteIfUnprintable(path), Errno(errno)));
  } else {
    kept = FilterSupportedXfsArgs(host, profile->MkfsArgs, path);
  }
  close(fd);
  // Only after the dry runs, since mkfs.xfs opens the file by its name.
  unlink(path.c_str());
  return kept;
}

// p3 changes its role with the layout: root in the standard one, /usr in the immutable one, where
// root moves to p4. Partitions formatted before a failure stay as they are.
errors::Status FormatPartitions(const platform::context::Context& ctx, Host& host,
                                const std::string& loop_path, const std::string& os_name,
                                bool immutable,
                                const pkg::types::PartitionFilesystem& usr_filesystem,
                                const std::string& efi_uuid, const std::string& boot_uuid,
                                const std::string& usr_uuid, const std::string& root_uuid) {
  const std::string p1 = PartitionPath(loop_path, 1), p2 = PartitionPath(loop_path, 2),
                    p3 = PartitionPath(loop_path, 3), p4 = PartitionPath(loop_path, 4);

  // A FAT volume ID has only 32 bits, so the full UUID can't be stored: 3f2a9c1e-0000-... becomes
  // 3f2a9c1e. The label fits the 11 characters that FAT allows.
  if (auto s =
          host.RunDiscard(ctx, "mkfs.vfat",
                          {"-F32", "-i", assembly::VFATVolumeID(efi_uuid), "-n", "EFI System", p1});
      !s)
    return errors::Fail(errors::Errorf("error running command: {}", s.error()));

  const std::string boot_fs = assembly::BootFilesystemNameFor(os_name);
  // Any name other than "ext4" gets XFS arguments, while the program is named after boot_fs
  // itself, so a further boot file system needs its own branch here.
  auto boot_args = boot_fs == "ext4" ? Ext4Args("Boot", true, boot_uuid, p2)
                                     : XfsArgs(host, "Boot", boot_uuid, p2);
  if (auto s = host.RunDiscard(ctx, "mkfs." + boot_fs, boot_args); !s)
    return errors::Fail(errors::Errorf("error running command: {}", s.error()));

  if (immutable) {
    // The match is exact: "erofs" in lower case is not the constant and gets ext4.
    if (usr_filesystem != pkg::types::PartitionFilesystemErofs) {
      if (auto s = host.RunDiscard(ctx, "mkfs.ext4", Ext4Args("Usr", false, usr_uuid, p3)); !s)
        return errors::Fail(errors::Errorf("error formatting Usr partition: {}", s.error()));
    }
    if (auto s = host.RunDiscard(ctx, "mkfs.ext4", Ext4Args("Root", true, root_uuid, p4)); !s)
      return errors::Fail(errors::Errorf("error formatting Root partition: {}", s.error()));
    return {};
  }
  if (auto s = host.RunDiscard(ctx, "mkfs.xfs", XfsArgs(host, "Root", root_uuid, p3)); !s)
    return errors::Fail(errors::Errorf("error running command: {}", s.error()));
  return {};
}

errors::Status Format(const platform::context::Context& ctx, Host& host,
                      const std::string& loop_path, const std::string& os_name,
                      const std::string& efi_uuid, const std::string& boot_uuid,
                      const std::string& usr_uuid, const std::string& root_uuid) {
  // The Ext4 argument only fills the parameter: with immutable false neither it nor usr_uuid is
  // read.
  return FormatPartitions(ctx, host, loop_path, os_name, false, pkg::types::PartitionFilesystemExt4,
                          efi_uuid, boot_uuid, usr_uuid, root_uuid);
}

errors::Status FormatWithUsr(const platform::context::Context& ctx, Host& host,
                             const std::string& loop_path, const std::string& os_name,
                             const pkg::types::PartitionFilesystem& usr_filesystem,
                             const std::string& efi_uuid, const std::string& boot_uuid,
                             const std::string& usr_uuid, const std::string& root_uuid) {
  return FormatPartitions(ctx, host, loop_path, os_name, true, usr_filesystem, efi_uuid, boot_uuid,
                          usr_uuid, root_uuid);
}

errors::Result<std::string> GetDiskUUID(const platform::context::Context& ctx, Host& host,
                                        const std::string& device) {
  auto out = host.CombinedOutput(ctx, "blkid", {"-s", "UUID", "-o", "value", device});
  if (!out) return errors::Fail(errors::Errorf("error running blkid command: {}", out.error()));
  const std::string_view uuid = platform::gocompat::TrimSpace(*out);
  // A successful run with blank output is still an error, so callers don't receive an empty UUID.
  if (uuid.empty())
    return errors::Fail(errors::New(fmt::format("UUID not found in blkid output for {}", device)));
  // The view doesn't own its characters, so they are copied before out goes away.
  return std::string(uuid);
}

}  // namespace internal::disk::loopdevice
