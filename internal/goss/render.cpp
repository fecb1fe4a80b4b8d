// Rendering a server-test suite: the request's checks, the embedded suite's write-out, the
// manifest's variables and the engine run.

#include "internal/goss/render.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/goss/embedded.h"
#include "internal/goss/goss.h"
#include "internal/goss/json_decode.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/types/errors.h"
#include "platform/fileio/fileio.h"
#include "platform/gojson/gojson.h"
#include "platform/servertest/suite.h"

namespace internal::goss {

namespace errors = platform::errors;
using errors::Error;
using nlohmann::ordered_json;
namespace types = pkg::types;

namespace {

/// Largest manifest read.
constexpr std::size_t kMaxManifestSize = 16u << 20;

Error Joined(const Error& head, const Error& cause) { return *errors::Join(std::vector<Error>{head, cause}); }

}  // namespace

errors::Result<ManifestFile> DecodeManifest(std::string_view json) {
  auto doc = detail::ParseRecord(json);
  if (!doc) return errors::Fail(doc.error());
  ManifestFile m;
  if (doc->is_null()) return m;
  if (!doc->is_object())
    return errors::Fail(errors::Errorf("json: cannot unmarshal {} into Go value of type goss.ManifestFile",
                                       platform::gojson::KindName(*doc)));
  const std::string rec = "ManifestFile";
  auto err = detail::ObjectDecoder(rec, "")
                 .Field("build_name", detail::Text(m.BuildName, rec))
                 .Field("build_date", detail::Text(m.BuildDate, rec))
                 .Field("artifact_id", detail::Text(m.ArtifactID, rec))
                 .Field("build_timestamp", detail::Int(m.BuildTimestamp, rec))
                 .Field("os_name", detail::Text(m.OSName, rec))
                 .Field("os_id", detail::Text(m.OSID, rec))
                 .Field("os_type", detail::Text(m.OSType, rec))
                 .Field("os_version", detail::Text(m.OSVersion, rec))
                 .Field("disk_size", detail::Text(m.DiskSize, rec))
                 .Field("distro_name", detail::Text(m.DistroName, rec))
                 .Field("distro_version", detail::Text(m.DistroVersion, rec))
                 .Field("distro_arch", detail::Text(m.DistroArch, rec))
                 .Field("firmware", detail::Text(m.Firmware, rec))
                 .Field("kubernetes_cni_semver", detail::Text(m.KubernetesCNISemver, rec))
                 .Field("containerd_version", detail::Text(m.ContainerdVersion, rec))
                 .Field("kubernetes_semver", detail::Text(m.KubernetesSemver, rec))
                 .Field("kubernetes_source_type", detail::Text(m.KubernetesSourceType, rec))
                 .Field("kubernetes_typed_version", detail::Text(m.KubernetesTypedVersion, rec))
                 .Field("snapshot_update_number", detail::Text(m.SnapshotUpdateNumber, rec))
                 .Field("snapshot_repo_url", detail::Text(m.SnapshotRepoURL, rec))
                 .Field("usr_read_only", detail::Bool(m.UsrReadOnly, rec))
                 .Field("usr_filesystem_erofs", detail::Bool(m.UsrFilesystemErofs, rec))
                 .Field("ubuntu_offline_repo", detail::Bool(m.UbuntuOfflineRepo, rec))
                 .Decode(*doc);
  if (err) return errors::Fail(*err);
  return m;
}

errors::Result<std::string> inlineVarsFromManifest(const std::string& manifest_path, const std::string& provider) {
  if (manifest_path.empty()) return errors::Fail(types::ErrGossRenderSpecsManifestPathNotProvided);
  auto text = platform::fileio::ReadFile(manifest_path, kMaxManifestSize);
  if (!text) return errors::Fail(errors::Errorf("read manifest: {}", text.error()));
  auto m = DecodeManifest(*text);
  if (!m) return errors::Fail(errors::Errorf("unmarshal manifest: {}", m.error()));
  GossVariables v;
  v.ARCH = m->DistroArch;
  v.OS = m->OSName;
  v.OS_VERSION = m->OSVersion;
  v.PROVIDER = provider.empty() ? "ova" : provider;
  v.containerd_version = m->ContainerdVersion;
  v.kubernetes_cni_version = m->KubernetesCNISemver;
  v.kubernetes_version = m->KubernetesSemver;
  v.snapshot_update_number = m->SnapshotUpdateNumber;
  v.snapshot_repo_url = m->SnapshotRepoURL;
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  v.usr_read_only = flag(m->UsrReadOnly);
  v.usr_filesystem_erofs = flag(m->UsrFilesystemErofs);
  v.ubuntu_offline_repo = flag(m->UbuntuOfflineRepo);
  ordered_json doc;
  doc["ARCH"] = v.ARCH;
  doc["OS"] = v.OS;
  doc["OS_VERSION"] = v.OS_VERSION;
  doc["PROVIDER"] = v.PROVIDER;
  doc["block_nouveau_loading"] = v.block_nouveau_loading;
  doc["containerd_gvisor_runtime"] = v.containerd_gvisor_runtime;
  doc["containerd_gvisor_version"] = v.containerd_gvisor_version;
  doc["containerd_version"] = v.containerd_version;
  doc["kubernetes_cni_deb_version"] = v.kubernetes_cni_deb_version;
  doc["kubernetes_cni_rpm_version"] = v.kubernetes_cni_rpm_version;
  doc["kubernetes_cni_source_type"] = v.kubernetes_cni_source_type;
  doc["kubernetes_cni_version"] = v.kubernetes_cni_version;
  doc["kubernetes_deb_version"] = v.kubernetes_deb_version;
  doc["kubernetes_rpm_version"] = v.kubernetes_rpm_version;
  doc["kubernetes_source_type"] = v.kubernetes_source_type;
  doc["kubernetes_version"] = v.kubernetes_version;
  doc["node_custom_roles_pre"] = v.node_custom_roles_pre;
  doc["snapshot_update_number"] = v.snapshot_update_number;
  doc["snapshot_repo_url"] = v.snapshot_repo_url;
  doc["usr_read_only"] = v.usr_read_only;
  doc["usr_filesystem_erofs"] = v.usr_filesystem_erofs;
  doc["ubuntu_offline_repo"] = v.ubuntu_offline_repo;
  auto out = platform::gojson::TryMarshal(doc, {.indent = "  "});
  if (!out) return errors::Fail(errors::Errorf("marshal vars: {}", out.error()));
  return out;
}

void TemplatesWriteOut::Undo() const {
  if (folders.empty()) return;
  for (const auto& file : files) (void)::unlink(file.c_str());
  for (const auto& folder : folders) (void)::rmdir(folder.c_str());
}

errors::Result<TemplatesWriteOut> writeEmbeddedTemplates(const std::string& dir) {
  // The folders this write-out makes, innermost first: on a failure they go again, with what
  // was written into them, so that a failed render leaves no empty suite folder behind.
  TemplatesWriteOut out;
  for (std::string at = dir;;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    out.folders.push_back(at);
    const std::string parent = pkg::file::Dir(at);
    if (parent == at) break;
    at = parent;
  }
  auto failed = [&](const Error& cause) -> errors::Result<TemplatesWriteOut> {
    out.Undo();
    return errors::Fail(cause);
  };
  // The folder is ours: a link planted there would have the suite written where it points.
  if (auto ok = platform::fileio::MkdirAll(dir, 0755, platform::fileio::FinalLink::kRefuse); !ok)
    return failed(errors::Errorf("{}: create template dir: {}",
                                 types::ErrGossRenderExtractTemplatesFailed, ok.error()));
  for (const EmbeddedFile& f : EmbeddedTemplates()) {
    std::string_view rel = f.path;
    if (rel.starts_with("templates/"))
      rel.remove_prefix(std::string_view("templates/").size());
    else if (auto slash = rel.rfind('/'); slash != std::string_view::npos)
      rel.remove_prefix(slash + 1);
    std::string target = pkg::file::Join(dir, std::string(rel));
    // The writer's error names the file and what was done to it.
    if (auto ok = pkg::file::WriteRegularFile(target, std::string(f.data), 0644); !ok)
      return failed(Joined(types::ErrGossRenderExtractTemplatesFailed, ok.error()));
    out.files.push_back(std::move(target));
  }
  return out;
}

errors::Result<types::GossRenderResponse> Render(const types::AnyGossRender* any) {
  if (!any) return errors::Fail(types::ErrGossRenderSpecsNotProvided);
  const auto* given = dynamic_cast<const types::GossRenderSpecs*>(any);
  if (!given)
    return errors::Fail(errors::Errorf("{}: unsupported specs type {}", types::ErrGossRenderFailed, specsTypeName(typeid(*any))));
  const types::GossRenderSpecs specs = *given;

  if (auto ok = specs.ValidateSpecs(); !ok)
    return errors::Fail(errors::Errorf("{}: {}", types::ErrGossRenderFailed, ok.error()));

  std::string main_file = specs.GossFile, vars_file = specs.GossVars;
  // Until the rendered suite is in place, a failure takes the written-out suite away again.
  struct UndoUnlessDone {
    TemplatesWriteOut made;
    bool done = false;
    ~UndoUnlessDone() {
      if (!done) made.Undo();
    }
  } write_out;
  if (main_file.empty()) {
    std::string dir = pkg::file::Join(pkg::file::Dir(specs.RenderedOutputPath), "goss-templates");
    // The writer's error is headed with what failed already.
    auto made = writeEmbeddedTemplates(dir);
    if (!made) return errors::Fail(made.error());
    write_out.made = std::move(*made);
    main_file = pkg::file::Join(dir, "goss.yaml");
    vars_file = pkg::file::Join(dir, "goss-vars.yaml");
  }

  std::string inline_vars = "{}";
  if (!specs.ManifestPath.empty()) {
    auto vars = inlineVarsFromManifest(specs.ManifestPath, specs.Provider);
    if (!vars) return errors::Fail(vars.error());
    inline_vars = std::move(*vars);
  }

  auto config = platform::servertest::NewConfig(main_file, vars_file, inline_vars);
  if (!config)
    return errors::Fail(Joined(types::ErrGossRenderExecutionFailed, errors::Errorf("goss config: {}", config.error())));
  auto rendered = platform::servertest::Render(*config);
  if (!rendered)
    return errors::Fail(Joined(types::ErrGossRenderExecutionFailed, errors::Errorf("goss render: {}", rendered.error())));

  std::string_view text = *rendered;
  const char* ws = " \t\n\r\v\f";
  auto b = text.find_first_not_of(ws);
  text = b == std::string_view::npos ? std::string_view() : text.substr(b, text.find_last_not_of(ws) - b + 1);

  if (auto ok = pkg::file::MkdirAll(pkg::file::Dir(specs.RenderedOutputPath), 0755); !ok)
    return errors::Fail(Joined(types::ErrGossRenderFailed, errors::Errorf("create output dir: {}", ok.error())));
  if (auto ok = platform::fileio::WriteFile(specs.RenderedOutputPath, text,
                                            platform::fileio::FileMode::KeepExisting(0644));
      !ok)
    return errors::Fail(Joined(types::ErrGossRenderFailed, errors::Errorf("write output: {}", ok.error())));

  write_out.done = true;
  types::GossRenderResponse r;
  r.RenderedFilePath = specs.RenderedOutputPath;
  r.SpecsID = "types.GossRenderSpecs";
  return r;
}

}  // namespace internal::goss
