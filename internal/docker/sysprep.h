#pragma once
// The end of a flavour's generalisation stage: the whole graph solved once into a tar archive of
// the final root file system, that archive turned into host files, the preparation metadata and
// the image's repository and kernel-tunable configuration kept as artefacts, and the archive
// removed.
//
//   auto st = RunSysPrep(ctx, {.state = s, .archive_name = "ubuntu-final.tar", .os_name = "ubuntu",
//                              .output_dir = out, .local_sources = {"cache"}, .materialiser = input.Rootfs});

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/docker/baker.h"
#include "internal/docker/solve.h"

namespace internal::docker {

/// What a flavour hands to the final solve.
struct FinalSolveRequest {
  State state;                             ///< the prepared final graph
  std::string archive_name;                ///< relative to the working directory ("ubuntu-final.tar")
  std::string os_name;                     ///< "lumora", "rhel" or "ubuntu"
  std::string output_dir;                  ///< the artefacts directory
  std::vector<std::string> local_sources;  ///< names offered to the solve
  std::vector<std::shared_ptr<Attachable>> secrets;
  std::shared_ptr<RootfsMaterialiser> materialiser;  ///< absent: FullRootfsUnpack
};

/// Solves, opens and materialises the final archive; only those three fail the call. Metadata
/// and configuration archives are best effort (warnings). Once opened, the archive is closed and
/// removed on every way out; a failed solve or opening leaves it.
platform::errors::Status RunSysPrep(const Context& ctx, const FinalSolveRequest& req);

/// The largest archive entry the configuration tree and the metadata take (64 MiB).
inline constexpr int64_t kMaxConfigEntryBytes = int64_t{64} << 20;

/// The whole archive into "mount" of the working directory, with owners, modes, times, links,
/// device nodes and extended attributes as recorded. Nothing is written outside "mount".
class FullRootfsUnpack : public RootfsMaterialiser {
 public:
  platform::errors::Result<std::string> Materialise(int archive_fd) override;
};

/// Only the entries below etc/ into cache/mount: files, links and directories, without the
/// archive's modes, owners and times. Every target stays beneath cache/mount; an entry that would
/// leave it, or a file over kMaxConfigEntryBytes, fails the extraction.
class ConfigTreeOnly : public RootfsMaterialiser {
 public:
  platform::errors::Result<std::string> Materialise(int archive_fd) override;
};

/// Extracts the etc/ entries of the archive at fd (rewound first) into dest.
platform::errors::Status extractConfigTree(int archive_fd, const std::string& dest);

/// Copies the preparation metadata that the image left under tmp/ into output_dir; a missing
/// entry or an unwritable file only gives a warning.
platform::errors::Status ExtractSysPrepMetadata(const std::string& archive_path, const std::string& output_dir);

/// Writes output_dir/repo_sources.tgz from the repository configuration of the OS under root.
platform::errors::Status ExtractAndArchiveRepoConfigs(const std::string& root, const std::string& output_dir,
                                                      const std::string& os_name);

/// Writes output_dir/kernel_tunables.tgz from etc/sysctl.conf and etc/sysctl.d under root.
platform::errors::Status ExtractAndArchiveKernelTunables(const std::string& root, const std::string& output_dir);

}  // namespace internal::docker
