#include "internal/ova/ova.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "internal/disk/create.h"
#include "internal/ova/descriptor.h"
#include "internal/ova/metadata.h"
#include "internal/ova/properties.h"
#include "internal/ova/tar.h"
#include "internal/ova/yaml/yaml.h"
#include "pkg/cmd/cmd.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/imagename/imagename.h"
#include "platform/buildengine/definition/digest.h"
#include "platform/fileio/fileio.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/slog/logger.h"

namespace internal::ova {

namespace errors = platform::errors;

namespace {

// True when s is a letter, then letters or digits, a dot and one or more digits.
bool IsReleaseSuffix(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !alpha(s[0])) return false;
  const std::size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot + 1 == s.size()) return false;
  for (std::size_t i = 1; i < dot; ++i)
    if (!alpha(s[i]) && !digit(s[i])) return false;
  for (std::size_t i = dot + 1; i < s.size(); ++i)
    if (!digit(s[i])) return false;
  return true;
}

std::vector<std::string> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size())
    out.emplace_back(s.substr(pos, hit - pos));
  out.emplace_back(s.substr(pos));
  return out;
}

// Files a step of the stage wrote into the artefacts directory, removed again when the step
// returns with its context cancelled (also when the cancellation came after the file was
// complete) unless kept: a stopped bake leaves none of them.
class StageFiles {
 public:
  StageFiles(const platform::context::Context& ctx, std::vector<std::string> paths)
      : ctx_(ctx), paths_(std::move(paths)) {}
  ~StageFiles() {
    if (kept_ || !ctx_.Cancelled()) return;
    for (const auto& p : paths_) ::unlink(p.c_str());
  }
  StageFiles(const StageFiles&) = delete;
  StageFiles& operator=(const StageFiles&) = delete;
  /// The step ended before any cancellation: the files stay.
  void Keep() { kept_ = true; }

 private:
  const platform::context::Context& ctx_;
  std::vector<std::string> paths_;
  bool kept_ = false;
};

errors::Status WriteAll(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::New(fmt::format("write: {}", std::strerror(errno))));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string GenerateVMDKNameFromMetadata(const std::string& name) { return name + "-disk1.vmdk"; }

std::string OSImageNameStem(const std::string& os_name, const std::string& os_version) {
  std::string version = os_version;
  if (const std::size_t dot = version.find('.'); dot != std::string::npos) version.erase(dot, 1);
  return os_name + "-" + version + "-efi";
}

errors::Status SetPath() {
  char buf[4096];
  if (!getcwd(buf, sizeof buf))
    return errors::Fail(errors::Errorf("error obtaining current directory: {}",
                                       errors::New(fmt::format("getwd: {}", std::strerror(errno)))));
  const std::string bin = pkg::file::Join(buf, "bin");
  const char* path = std::getenv("PATH");
  const std::string value = path == nullptr || *path == '\0' ? bin : std::string(path) + ":" + bin;
  if (setenv("PATH", value.c_str(), 1) != 0)
    return errors::Fail(errors::New(fmt::format("setenv: {}", std::strerror(errno))));
  return {};
}

errors::Result<std::string> GetQKRSuffix(const std::string& artifacts_dir) {
  const std::string base = Base(artifacts_dir);
  if (base.find("---") != std::string::npos) {
    const auto parts = SplitOn(base, "---");
    const auto pieces = SplitOn(parts[1], "-");
    if (pieces.size() > 1) return pieces.back();
  }
  const auto pieces = SplitOn(base, "-");
  if (IsReleaseSuffix(pieces.back())) return pieces.back();
  return errors::Fail(errors::New(fmt::format("metadata name {} is not specified in correct format", base)));
}

errors::Status CreateOVAManifest(const platform::context::Context& ctx, const std::string& path,
                                 const std::string& dir, const std::vector<std::string>& names) {
  auto fd = CreateOutputFile(path);
  if (!fd) return errors::Fail(errors::Errorf("failed to create manifest file: {}", fd.error()));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{*fd};
  for (const auto& name : names) {
    auto sum = CalculateSHA256(ctx, pkg::file::Join(dir, name));
    if (!sum) return errors::Fail(errors::Errorf("failed to calculate checksum for {}: {}", name, sum.error()));
    if (auto st = WriteAll(*fd, fmt::format("SHA256({})= {}\n", name, *sum)); !st)
      return errors::Fail(errors::Errorf("failed to write manifest entry: {}", st.error()));
  }
  return {};
}

errors::Status CreateOVA(const platform::context::Context& ctx, const std::string& path,
                         const std::string& dir, const std::vector<std::string>& names) {
  auto fd = CreateOutputFile(path);
  if (!fd) return errors::Fail(errors::Errorf("failed to create OVA file: {}", fd.error()));
  TarWriter tar(*fd);
  for (const auto& name : names) {
    if (auto st = tar.AddFile(ctx, pkg::file::Join(dir, name), name); !st) {
      close(*fd);
      return errors::Fail(errors::Errorf("failed to add file {} to OVA: {}", name, st.error()));
    }
  }
  if (auto st = tar.Close(); !st) {
    close(*fd);
    return errors::Fail(errors::Errorf("failed to close OVA tar: {}", st.error()));
  }
  if (close(*fd) != 0)
    return errors::Fail(errors::Errorf("failed to close OVA file: {}",
                                       errors::New(fmt::format("close {}: {}", path, std::strerror(errno)))));
  if (auto live = ctx.Err(); !live) return live;
  // The archive was hashed as it was written; it is not read again.
  if (auto st = yaml::WriteFile(path + ".sha256", tar.Sum(), 0644); !st)
    return errors::Fail(errors::Errorf("failed to write checksum file: {}", st.error()));
  return {};
}

errors::Status BuildOVA(const platform::context::Context& ctx, const std::string& dravo_version,
                        const std::string& eula, std::string_view tmpl,
                        const std::string& vmdk_name, const std::string& properties_path,
                        const std::string& manifest_path, const std::string& artifacts_dir,
                        int64_t cpus, int64_t memory_mb) {
  auto manifest = OpenManifestFile(manifest_path);
  if (!manifest) return errors::Fail(errors::Errorf("failed to load manifest: {}", manifest.error()));
  // The build name names files in the artefacts folder and members of the archive: the image
  // name's rule holds for it.
  if (auto fault = pkg::imagename::Fault(manifest->BuildName); !fault.empty())
    return errors::Fail(errors::New(fmt::format("failed to load manifest: build_name {} {}",
                                                platform::gocompat::Quote(manifest->BuildName), fault)));
  auto properties = OpenCustomProperties(properties_path);
  if (!properties) return errors::Fail(errors::Errorf("failed to load custom properties: {}", properties.error()));
  if (vmdk_name.empty()) return errors::Fail(errors::Errorf("failed to process VMDK file: {}", errors::New("VMDK file not specified")));
  auto vmdk = ProcessVMDKFile(pkg::file::Join(artifacts_dir, vmdk_name));
  if (!vmdk) return errors::Fail(errors::Errorf("failed to process VMDK file: {}", vmdk.error()));
  vmdk->Name = vmdk->StreamName = vmdk_name;
  const auto data = BuildTemplateData(dravo_version, *manifest, eula, *vmdk, *properties, cpus, memory_mb);
  const std::string ovf = manifest->BuildName + ".ovf";
  const std::string mf = manifest->BuildName + ".mf";
  const std::string ova = manifest->BuildName + ".ova";
  // Stopped part-way, the files go again: a bake that did not end leaves no package.
  StageFiles written{
      ctx,
      {pkg::file::Join(artifacts_dir, ovf), pkg::file::Join(artifacts_dir, mf),
       pkg::file::Join(artifacts_dir, ova), pkg::file::Join(artifacts_dir, ova) + ".sha256"}};
  if (auto live = ctx.Err(); !live) return live;
  if (auto st = CreateOVF(pkg::file::Join(artifacts_dir, ovf), data, tmpl); !st)
    return errors::Fail(errors::Errorf("failed to create OVF: {}", st.error()));
  if (auto live = ctx.Err(); !live) return live;
  if (auto st = CreateOVAManifest(ctx, pkg::file::Join(artifacts_dir, mf), artifacts_dir,
                                  {ovf, vmdk_name});
      !st)
    return errors::Fail(errors::Errorf("failed to create OVA manifest: {}", st.error()));
  if (auto st =
          CreateOVA(ctx, pkg::file::Join(artifacts_dir, ova), artifacts_dir, {ovf, mf, vmdk_name});
      !st)
    return st;
  if (auto live = ctx.Err(); !live) return live;
  written.Keep();
  return {};
}

errors::Status GenerateQKROVA(const platform::context::Context& ctx,
                              const pkg::types::AnyBakeSpecs& specs, const std::string& vmdk_name,
                              const bakery::BakeOpts& opts) {
  const QKRMetadata paths;
  if (auto st = SetPath(); !st)
    return errors::Fail(errors::Errorf("error setting path to execute ova generation: {}", st.error()));
  auto suffix = GetQKRSuffix(opts.ArtifactsDir);
  if (!suffix) return errors::Fail(errors::Errorf("error getting qkr suffix: {}", suffix.error()));
  platform::slog::Debug("Updating QKR metadata for OVA creation");
  const auto& os = specs.OS();
  const auto& k8s = specs.Kubernetes();
  if (auto st = UpdateQKRMetadata(paths.KubernetesConfigPath, OSImageNameStem(os.Name, os.Version),
                                  paths.QKRMetadataPath, *suffix, opts.ArtifactsDir, k8s.Image);
      !st)
    return errors::Fail(errors::Errorf("error updating QKR metadata derived from {}: {}", k8s.Image, st.error()));
  if (auto live = ctx.Err(); !live) return live;
  platform::slog::Debug("QKR metadata updated successfully", "metadata", paths.QKRMetadataPath);
  platform::slog::Debug("Generating custom OVF properties");
  CustomOVFProperties builder;
  if (auto st = builder.CreateOVFProperties(paths.KubernetesConfigPath, paths.QKRMetadataPath,
                                            paths.CustomOVFPropertiesPath);
      !st)
    return errors::Fail(errors::Errorf("error creating custom OVF properties: {}", st.error()));
  if (auto live = ctx.Err(); !live) return live;
  platform::slog::Debug("Custom OVF properties generated successfully", "file", paths.CustomOVFPropertiesPath);
  const auto& ovf = specs.OVF();
  if (!ovf.Properties.empty()) {
    platform::slog::Debug("Merging caller-provided OVF properties into QKR properties", "caller_count",
                          static_cast<int64_t>(ovf.Properties.size()));
    auto& merged = MergeCallerProperties(builder.GetProperties(), ovf.Properties.Items());
    if (auto st = WriteCustomOVFProperties(merged, paths.CustomOVFPropertiesPath); !st)
      return errors::Fail(errors::Errorf("error writing merged OVF properties: {}", st.error()));
    platform::slog::Debug("Merged OVF properties written", "total", static_cast<int64_t>(merged.size()));
  }
  if (auto st = BuildOVA(ctx, std::to_string(ovf.DravoVersion), EscapedLicence(), OVFTemplate(),
                         vmdk_name, paths.CustomOVFPropertiesPath,
                         pkg::file::Join(opts.ArtifactsDir, "manifest.json"), opts.ArtifactsDir,
                         ovf.NumCPUs, ovf.MemoryMB);
      !st)
    return errors::Fail(errors::Errorf("error generating OVA: {}", st.error()));
  platform::slog::Info("generated OVA file in the artifacts directory.");
  return {};
}

errors::Status GenerateCustomOVA(const platform::context::Context& ctx,
                                 const pkg::types::AnyBakeSpecs& specs,
                                 const std::string& vmdk_name, const bakery::BakeOpts& opts) {
  if (auto st = SetPath(); !st)
    return errors::Fail(errors::Errorf("error setting path to execute custom ova generation: {}", st.error()));
  const QKRMetadata paths;
  platform::slog::Debug("Writing caller-provided OVF properties for custom OVA");
  const auto& ovf = specs.OVF();
  const PropertyMap caller = EscapeCallerProperties(ovf.Properties.Items());
  if (auto st = WriteCustomOVFProperties(caller, paths.CustomOVFPropertiesPath); !st)
    return errors::Fail(errors::Errorf("error writing custom OVF properties: {}", st.error()));
  if (auto st = BuildOVA(ctx, std::to_string(ovf.DravoVersion), EscapedLicence(), OVFTemplate(),
                         vmdk_name, paths.CustomOVFPropertiesPath,
                         pkg::file::Join(opts.ArtifactsDir, "manifest.json"), opts.ArtifactsDir,
                         ovf.NumCPUs, ovf.MemoryMB);
      !st)
    return errors::Fail(errors::Errorf("error generating custom OVA: {}", st.error()));
  platform::slog::Info("generated custom OVA file in the artifacts directory.");
  return {};
}

errors::Status GenerateOVA(const platform::context::Context& ctx,
                           const pkg::types::AnyBakeSpecs& specs, const std::string& vmdk_name,
                           const bakery::BakeOpts& opts) {
  const std::string mode = specs.BakeMode();
  if (mode.empty() || mode == "standard") return GenerateQKROVA(ctx, specs, vmdk_name, opts);
  return GenerateCustomOVA(ctx, specs, vmdk_name, opts);
}

errors::Status ConvertImageToVMDK(const platform::context::Context& ctx,
                                  const std::string& artifacts_dir, const std::string& vmdk_name) {
  platform::slog::Debug("Converting raw disk image to VMDK format");
  const std::string target = pkg::file::Join(artifacts_dir, vmdk_name);
  auto exists = pkg::file::Exists(target);
  if (!exists) return errors::Fail(errors::Errorf("error checking for file {}: {}", target, exists.error()));
  if (*exists) return errors::Fail(errors::New(fmt::format("vmdk file already exists: {}", target)));
  auto program = pkg::cmd::LookPath("vmdk-convert");
  if (!program)
    return errors::Fail(errors::Errorf(
        "vmdk-convert not found in PATH. Build this project (scripts/build), which makes vmdk-convert beside "
        "darivarura-razurer, and put that directory on PATH: {}",
        program.error()));
  // The target was not there: what is there once a stopped conversion returns is its work.
  StageFiles converted{ctx, {target}};
  if (auto st = pkg::cmd::QuietRun(ctx, *program, {kRawDiskSource, target}); !st)
    return errors::Fail(errors::Errorf("error converting raw disk image to VMDK: {}", st.error()));
  if (auto live = ctx.Err(); !live)
    return errors::Fail(
        errors::Errorf("error converting raw disk image to VMDK: {}", live.error()));
  converted.Keep();
  return {};
}

errors::Result<std::string> SpecsID(const pkg::types::AnyBakeSpecs& specs) {
  errors::Result<std::string> json = errors::Fail(errors::New("no specification"));
  try {
    json = platform::gojson::TryMarshal(specs.ToJSON());
  } catch (const std::exception& e) {
    json = errors::Fail(errors::New(e.what()));
  }
  if (!json) return errors::Fail(errors::Errorf("error identifying the bake specification: {}", json.error()));
  return platform::buildengine::definition::Sha256Digest(*json);
}

namespace {

// What is recorded beside the kept raw disk; empty fields when there is nothing to be read.
struct KeptDisk {
  std::string specs;      // the specification's identifier
  std::string artifacts;  // the folder its bake's metadata files went to
};

KeptDisk ReadKeptDisk() {
  auto kept = platform::fileio::ReadFile(kRawDiskSpecsPath, 64 << 10, platform::fileio::FinalLink::kRefuse);
  if (!kept) return {};
  const std::string_view text = *kept;
  const size_t line = text.find('\n');
  if (line == std::string_view::npos) return {std::string(platform::gocompat::TrimSpace(text)), ""};
  std::string_view folder = text.substr(line + 1);
  if (folder.ends_with('\n')) folder.remove_suffix(1);
  return {std::string(platform::gocompat::TrimSpace(text.substr(0, line))), std::string(folder)};
}

}  // namespace

errors::Status CreateVMDK(const platform::context::Context& ctx,
                          const pkg::types::AnyBakeSpecs& specs, const std::string& vmdk_name,
                          const bakery::BakeOpts& opts, const DiskMaker& create_disk) {
  auto exists = pkg::file::Exists(kRawDiskPath);
  if (!exists) {
    auto inner = errors::Errorf("error checking for file {}: {}", kRawDiskPath, exists.error());
    return errors::Fail(errors::Errorf("error checking for file {}: {}", kRawDiskPath, inner));
  }
  auto id = SpecsID(specs);
  if (!id) return errors::Fail(id.error());
  // A kept disk is reused only when it was made for this very specification (another size,
  // layout or package set needs another disk), and only into the artefacts folder that holds the
  // metadata files its bake wrote: the OVA is made from them, and only a bake writes them (those
  // of another bake in another folder would describe another disk).
  bool reuse = false;
  if (*exists) {
    const KeptDisk kept = ReadKeptDisk();
    const std::string manifest = pkg::file::Join(opts.ArtifactsDir, "manifest.json");
    if (kept.specs != *id) {
      platform::slog::Info("Cached raw disk image was made for another specification, building a new one", "disk",
                           kRawDiskPath, "specs", *id, "cached_specs", kept.specs.empty() ? "unknown" : kept.specs);
    } else if (kept.artifacts != opts.ArtifactsDir) {
      platform::slog::Info("Cached raw disk image's bake metadata is in another artefacts directory, building a new one",
                           "disk", kRawDiskPath, "specs", *id, "artifacts", opts.ArtifactsDir, "cached_artifacts",
                           kept.artifacts.empty() ? "unknown" : kept.artifacts);
    } else if (auto has = pkg::file::Exists(manifest); !has || !*has) {
      platform::slog::Info("Cached raw disk image has no bake metadata in the artefacts directory, building a new one",
                           "disk", kRawDiskPath, "specs", *id, "missing", manifest);
    } else {
      reuse = true;
    }
  }
  if (reuse) {
    platform::slog::Info("Using cached raw disk image", "disk", kRawDiskPath, "specs", *id);
  } else {
    // The record goes first: a disk without one is never reused.
    for (const char* stale : {kRawDiskSpecsPath, kRawDiskPath})
      if (auto st = pkg::file::RemoveAll(stale); !st)
        return errors::Fail(errors::Errorf("error removing stale raw disk image: {}", st.error()));
    platform::slog::Info("Creating new raw disk image (this may take several minutes)...", "disk", kRawDiskPath);
    if (auto st = create_disk(specs, kRawDiskPath, opts); !st) return errors::Fail(errors::Errorf("error creating disk image: {}", st.error()));
    if (auto st = platform::fileio::WriteFile(kRawDiskSpecsPath, *id + "\n" + opts.ArtifactsDir + "\n", 0644); !st)
      return errors::Fail(errors::Errorf("error recording the specification of {}: {}", kRawDiskPath, st.error()));
    // Stopped once the disk was whole (no build step to cancel then): the disk stays for the
    // next bake, without a VMDK or an OVA.
    if (auto live = ctx.Err(); !live)
      return errors::Fail(errors::Errorf("error creating disk image: {}", live.error()));
    platform::slog::Info("Raw disk image created successfully");
  }
  platform::slog::Info("Converting raw disk image to VMDK format...");
  return ConvertImageToVMDK(ctx, opts.ArtifactsDir, vmdk_name);
}

errors::Status Bake(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& specs,
                    bakery::BakeOpts opts) {
  return Bake(
      ctx, specs, std::move(opts),
      [&ctx](const pkg::types::AnyBakeSpecs& s, const std::string& raw, bakery::BakeOpts o) {
        disk::CreateDiskHost host;
        host.ctx = ctx;
        return disk::CreateDisk(s, raw, std::move(o), host);
      });
}

errors::Status Bake(const platform::context::Context& ctx, const pkg::types::AnyBakeSpecs& specs,
                    bakery::BakeOpts opts, const DiskMaker& create_disk) {
  // The standard writer names the release after the image name's suffix: a name without one is
  // refused now, with the writer's own message, not after the disk and the VMDK were made.
  if (const std::string mode = specs.BakeMode(); mode.empty() || mode == "standard") {
    if (auto suffix = GetQKRSuffix(opts.ArtifactsDir); !suffix)
      return errors::Fail(errors::Errorf("error generating ova: error getting qkr suffix: {}", suffix.error()));
  }
  const std::string vmdk = GenerateVMDKNameFromMetadata(specs.Metadata().Name);
  platform::slog::Info("Creating VMDK disk image...", "name", vmdk);
  if (auto st = CreateVMDK(ctx, specs, vmdk, opts, create_disk); !st)
    return errors::Fail(errors::Errorf("error creating vmdk: {}", st.error()));
  // The VMDK is this bake's from here on: stopped before the stage's end, the bake removes it.
  StageFiles made{ctx, {pkg::file::Join(opts.ArtifactsDir, vmdk)}};
  if (auto live = ctx.Err(); !live)
    return errors::Fail(errors::Errorf("error creating vmdk: {}", live.error()));
  platform::slog::Info("VMDK disk image created successfully", "vmdk", vmdk);
  platform::slog::Info("Generating OVA package...");
  if (auto st = GenerateOVA(ctx, specs, vmdk, opts); !st)
    return errors::Fail(errors::Errorf("error generating ova: {}", st.error()));
  if (auto live = ctx.Err(); !live)
    return errors::Fail(errors::Errorf("error generating ova: {}", live.error()));
  made.Keep();
  platform::slog::Info("OVA package generated successfully");
  return {};
}

}  // namespace internal::ova
