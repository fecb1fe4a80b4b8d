#pragma once
// The Lumora flavour as the bake driver sees it: built once from the bake's input, it gives the
// base graph, the hardening steps and, last, the generalisation stage that solves the whole graph
// and exports the root file system, the erofs /usr image and the partition images.
//
//   auto baker = NewLumoraBaker(input, snapshot_url, update_number, layout);
//   auto raw = (*baker)->GetRawState(ctx);                      // ... driver steps ...
//   auto st = (*baker)->SysPrep(ctx, (*baker)->ApplyCompliance(merged), artefacts_dir);

#include <memory>
#include <optional>
#include <string>

#include "internal/docker/baker.h"
#include "internal/docker/partitions.h"
#include "internal/docker/rootless_grub.h"
#include "internal/docker/yum_repositories.h"

namespace internal::docker {

/// Working-directory names of the erofs /usr export: the scratch archive (removed when SysPrep
/// returns) and the directory that ends up holding usr.erofs.
inline constexpr char kUsrErofsArchive[] = "usr-erofs.tar";
inline constexpr char kUsrErofsDir[] = "usr-erofs";
/// Where the erofs /usr image is made inside the graph.
inline constexpr char kUsrErofsInImage[] = "/tmp/usr.erofs";

class LumoraBaker final : public LinuxBaker {
 public:
  LinuxBakerConfig Config;
  std::shared_ptr<YumRepositories> RepoConfigurator;
  std::shared_ptr<const pkg::versiongate::VersionGates> VersionGates;
  std::string SnapshotRepoURL;  ///< empty: no snapshot pin
  std::string SnapshotUpdateNumber;
  std::shared_ptr<const RootlessGRUBIdentity> RootlessGRUB;  ///< boot loader configured in the graph
  std::shared_ptr<const PartitionBuildSpec> Partitions;      ///< partition images made in the graph
  std::string PartitionsDir;
  std::shared_ptr<RootfsMaterialiser> Rootfs;  ///< absent: the whole archive is unpacked

  State ApplyCompliance(const State& state) override;
  /// Fails only on an OS version other than "5".
  platform::errors::Result<State> GetRawState(const Context& ctx) override;
  /// Solves, in order: the erofs /usr image (erofs /usr only), the final archive, the partition
  /// images (when planned); then checks that the shipped kernel mounts erofs (erofs /usr only).
  platform::errors::Status SysPrep(const Context& ctx, const State& state, const std::string& output_dir) override;

  /// The graphs SysPrep solves, built without solving anything.
  struct SysPrepGraphs {
    std::optional<State> erofs_export;  ///< /usr.erofs alone, for an erofs /usr
    State prepared;                     ///< the source of the partition images
    State final_state;                  ///< the root file system shipped
  };
  SysPrepGraphs sysPrepGraphs(const State& state) const;

 private:
  bool erofsUsr() const { return Config.UsrFilesystem == pkg::types::PartitionFilesystemErofs; }
};

/// Solves the erofs /usr export graph into usr-erofs.tar and unpacks it into a fresh usr-erofs
/// directory of the working directory; the archive is removed on every way out.
platform::errors::Status exportUsrErofs(const Context& ctx, const State& export_graph);

}  // namespace internal::docker
