#pragma once
// Rendering a server-test suite into one document: a suite named by the caller, or the suite
// carried in the executable written out beside the output first, with the variables of a bake's
// manifest passed as inline variables.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/types/goss_check.h"
#include "platform/errors/errors.h"

namespace internal::goss {

/// The keys of a bake's manifest.json the rendering knows. Absent keys stay empty or false.
struct ManifestFile {
  std::string BuildName, BuildDate, ArtifactID;
  int64_t BuildTimestamp = 0;
  std::string OSName, OSID, OSType, OSVersion, DiskSize, DistroName, DistroVersion, DistroArch, Firmware;
  std::string KubernetesCNISemver, ContainerdVersion, KubernetesSemver, KubernetesSourceType, KubernetesTypedVersion;
  std::string SnapshotUpdateNumber, SnapshotRepoURL;
  bool UsrReadOnly = false, UsrFilesystemErofs = false, UbuntuOfflineRepo = false;
};

/// Decodes manifest.json as Go's decoder would: a present key of another JSON type fails
/// ("json: cannot unmarshal string into Go struct field ManifestFile.build_timestamp of type
/// int64"); other keys are ignored.
platform::errors::Result<ManifestFile> DecodeManifest(std::string_view json);

/// The inline variables of the suite, in their JSON order.
struct GossVariables {
  std::string ARCH, OS, OS_VERSION, PROVIDER;
  std::string block_nouveau_loading = "true";
  std::string containerd_gvisor_runtime = "false";
  std::string containerd_gvisor_version = "latest";
  std::string containerd_version, kubernetes_cni_deb_version, kubernetes_cni_rpm_version;
  std::string kubernetes_cni_source_type = "http";
  std::string kubernetes_cni_version, kubernetes_deb_version, kubernetes_rpm_version;
  std::string kubernetes_source_type = "http";
  std::string kubernetes_version, node_custom_roles_pre, snapshot_update_number, snapshot_repo_url;
  std::string usr_read_only, usr_filesystem_erofs, ubuntu_offline_repo;
};

/// The variables of a manifest for provider, as JSON indented by two spaces.
platform::errors::Result<std::string> inlineVarsFromManifest(const std::string& manifest_path, const std::string& provider);

/// What a write-out of the embedded suite made: the folders that were not there, innermost first,
/// and the files it wrote.
struct TemplatesWriteOut {
  std::vector<std::string> folders, files;
  /// Removes the folders it made, with the files it wrote into them; a folder that was there
  /// before keeps what was written into it.
  void Undo() const;
};

/// Writes the embedded suite into dir (made with its parents), each file under its name, replacing
/// the content of what is there; a link (at dir too) or other non-regular file in the way is
/// refused, not followed. Errors are joined after ErrGossRenderExtractTemplatesFailed; on one, the
/// folders it made go again, with what it wrote into them.
platform::errors::Result<TemplatesWriteOut> writeEmbeddedTemplates(const std::string& dir);

/// Renders the suite of specs to its output path, which only a regular file may hold (a link,
/// FIFO or device there is refused, not replaced). Errors: ErrGossRenderSpecsNotProvided without
/// specs; ErrGossRenderFailed (another request type, validation, the output);
/// ErrGossRenderExtractTemplatesFailed; ErrGossRenderExecutionFailed (the engine). A failure after
/// the embedded suite was written out undoes that write-out.
platform::errors::Result<pkg::types::GossRenderResponse> Render(const pkg::types::AnyGossRender* specs);

}  // namespace internal::goss
