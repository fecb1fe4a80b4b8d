#include "internal/ova/ova.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "internal/bakery/metadata.h"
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
#include "platform/buildengine/fsutil/walk.h"
#include "platform/fileio/fileio.h"
#include "platform/fileio/oserror.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/gojson/gojson.h"
#include "platform/oci/digest.h"
#include "platform/slog/logger.h"

namespace internal::ova {

namespace errors = platform::errors;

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
  return pkg::imagename::ReleaseSuffix(Base(artifacts_dir));
}

errors::Status CreateOVAManifest(const platform::context::Context& ctx, const std::string& path,
                                 const std::string& dir, const std::vector<std::string>& names) {
  auto file = CreateOutputFile(path);
  if (!file)
    return errors::Fail(errors::Errorf("failed to create manifest file: {}", file.error()));
  for (const auto& name : names) {
    auto sum = CalculateSHA256(ctx, pkg::file::Join(dir, name));
    if (!sum) return errors::Fail(errors::Errorf("failed to calculate checksum for {}: {}", name, sum.error()));
    if (auto st = file->Write(fmt::format("SHA256({})= {}\n", name, *sum)); !st)
      return errors::Fail(errors::Errorf("failed to write manifest entry: {}", st.error()));
  }
  if (auto st = file->Commit(); !st)
    return errors::Fail(errors::Errorf("failed to write manifest entry: {}", st.error()));
  return {};
}

errors::Status CreateOVA(const platform::context::Context& ctx, const std::string& path,
                         const std::string& dir, const std::vector<std::string>& names) {
  // The archive appears under its name only once complete: a full disk, a failed member or a
  // stop leaves no part of it there.
  auto file = CreateOutputFile(path);
  if (!file) return errors::Fail(errors::Errorf("failed to create OVA file: {}", file.error()));
  TarWriter tar(file->fd());
  for (const auto& name : names) {
    if (auto st = tar.AddFile(ctx, pkg::file::Join(dir, name), name); !st)
      return errors::Fail(errors::Errorf("failed to add file {} to OVA: {}", name, st.error()));
  }
  if (auto st = tar.Close(); !st)
    return errors::Fail(errors::Errorf("failed to close OVA tar: {}", st.error()));
  if (auto live = ctx.Err(); !live) return live;
  if (auto st = file->Commit(); !st)
    return errors::Fail(errors::Errorf("failed to close OVA file: {}", st.error()));
  // The archive was hashed as it was written; it is not read again.
  if (auto st = yaml::WriteFile(path + ".sha256", tar.Sum(),
                                platform::fileio::FileMode::KeepExisting(0644));
      !st)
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
  return ctx.Err();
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
  if (!exists) return errors::Fail(errors::Errorf("error checking for file {}: {}", platform::gocompat::QuoteIfUnprintable(target), exists.error()));
  if (*exists) return errors::Fail(errors::New(fmt::format("vmdk file already exists: {}", platform::gocompat::QuoteIfUnprintable(target))));
  auto program = pkg::cmd::LookPath("vmdk-convert");
  if (!program)
    return errors::Fail(errors::Errorf(
        "vmdk-convert not found in PATH. Build this project (scripts/build), which makes vmdk-convert beside "
        "darivarura-razurer, and put that directory on PATH: {}",
        program.error()));
  // vmdk-convert reads an argument that begins with "-" as an option: a relative folder so
  // named is given from "./".
  const std::string target_arg = target.starts_with('-') ? "./" + target : target;
  if (auto st = pkg::cmd::QuietRun(ctx, *program, {kRawDiskSource, target_arg}); !st)
    return errors::Fail(errors::Errorf("error converting raw disk image to VMDK: {}", st.error()));
  if (auto live = ctx.Err(); !live)
    return errors::Fail(
        errors::Errorf("error converting raw disk image to VMDK: {}", live.error()));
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

// What the record beside the kept raw disk says: its first line is the specification the disk
// was made for; each line after it names one metadata file kept beside the disk, "sha256:<hex>
// <name>" in the order of the names.
struct KeptRecord {
  std::string specs;  // "" when there is no record to be read
  std::map<std::string, std::string> files;  // name -> digest of its bytes
  // Why the file lines cannot vouch for the kept folder; "" when they can.
  std::string unusable;
};

// A record is a line for the specification and a short one for each metadata file.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// A name the kept folder can hold as a file of its own, written on one line of the record.
bool KeptFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\n\r\0", 4)) == std::string_view::npos;
}

KeptRecord ReadKeptRecord() {
  KeptRecord r;
  auto text = platform::fileio::ReadFile(kRawDiskSpecsPath, kMaxRecordBytes,
                                         platform::fileio::FinalLink::kRefuse);
  if (!text) return r;
  std::string_view rest = *text;
  const std::size_t first = rest.find('\n');
  r.specs = std::string(platform::gocompat::TrimSpace(rest.substr(0, first)));
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  for (int n = 2; !rest.empty(); ++n) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view digest = line.substr(0, space);
    const std::string_view name =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    auto parsed = platform::oci::ParseDigest(digest);
    if (!parsed || parsed->algorithm != "sha256" || !KeptFileName(name) ||
        !r.files.emplace(std::string(name), std::string(digest)).second) {
      r.unusable =
          fmt::format("line {} is no kept file's: {}", n,
                      platform::gocompat::Quote(line, platform::gocompat::kShownTextBytes));
      return r;
    }
  }
  // A record of an earlier bake names the specification alone.
  if (r.files.empty()) r.unusable = "no kept file recorded";
  return r;
}

// The record of a disk made for specs, with the digests of the metadata files kept beside it.
std::string RecordText(const std::string& specs,
                       const std::map<std::string, std::string>& files) {
  std::string text = specs + "\n";
  for (const auto& [name, digest] : files) text += digest + " " + name + "\n";
  return text;
}

// The first of the files every bake writes that the kept metadata folder (a folder, no link)
// does not hold as a regular file, by its path; "" when it holds them all.
std::string KeptMetadataLacks() {
  struct stat dir {};
  const bool folder = ::lstat(kRawDiskMetadataPath, &dir) == 0 && S_ISDIR(dir.st_mode);
  for (const char* name : bakery::kAlwaysWrittenMetadataFiles) {
    const std::string path = pkg::file::Join(kRawDiskMetadataPath, name);
    struct stat file {};
    if (!folder || ::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return path;
  }
  return "";
}

// The bake's metadata files are small; a larger one is no metadata file of a bake.
constexpr std::size_t kMaxMetadataFileBytes = std::size_t{256} << 20;

// Copies the regular files of the artefacts folder (a link there is refused) into the kept
// metadata folder, each through the one writer; links, folders, special files, temporary files
// and the VMDK are left out. Returns the digest of each file kept, by name.
errors::Result<std::map<std::string, std::string>> KeepMetadata(const std::string& artifacts_dir,
                                                                const std::string& vmdk_name) {
  auto names = platform::buildengine::fsutil::ReadDirNames(artifacts_dir, /*refuse_link=*/true);
  if (!names) return errors::Fail(names.error());
  std::map<std::string, std::string> kept;
  for (const auto& name : *names) {
    if (name == vmdk_name || platform::fileio::IsTemporaryName(name)) continue;
    const std::string source = pkg::file::Join(artifacts_dir, name);
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!KeptFileName(name))
      return errors::Fail(errors::New(fmt::format("file name {} cannot be recorded",
                                                  platform::gocompat::Quote(name))));
    auto data = platform::fileio::ReadFile(source, kMaxMetadataFileBytes,
                                           platform::fileio::FinalLink::kRefuse);
    if (!data) return errors::Fail(data.error());
    if (auto written =
            platform::fileio::WriteFile(pkg::file::Join(kRawDiskMetadataPath, name), *data,
                                        platform::fileio::FileMode::Exactly(st.st_mode & 0777));
        !written)
      return errors::Fail(written.error());
    kept.emplace(name, platform::buildengine::definition::Sha256Digest(*data));
  }
  return kept;
}

// A kept metadata file, read and checked against the record.
struct MetadataFile {
  std::string name, data;
  std::uint32_t mode = 0;
};

// Where the kept metadata folder differs from what the record says its bake kept: the path, what
// was recorded of it and what is there.
struct KeptDifference {
  std::string file, want, got;
};

// What stands at path, for a log line, with st its lstat.
std::string EntryKind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "not a regular file";
}

// Reads the kept metadata files into files when the folder holds exactly the files of the record
// (regular files, no links), each with its recorded digest; otherwise the first difference, in
// the order of the names.
std::optional<KeptDifference> ReadKeptMetadata(const std::map<std::string, std::string>& want,
                                               std::vector<MetadataFile>& files) {
  auto names = platform::buildengine::fsutil::ReadDirNames(kRawDiskMetadataPath, /*refuse_link=*/true);
  if (!names) return KeptDifference{kRawDiskMetadataPath, "a folder", names.error().Message()};
  std::set<std::string> all(names->begin(), names->end());
  for (const auto& [name, digest] : want) all.insert(name);
  for (const auto& name : all) {
    const std::string path = pkg::file::Join(kRawDiskMetadataPath, name);
    const auto recorded = want.find(name);
    const std::string wanted = recorded == want.end() ? "nothing recorded" : recorded->second;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno;
      return KeptDifference{
          path, wanted,
          err == ENOENT ? "missing"
                        : platform::fileio::NewPathError("lstat", path, err).Message()};
    }
    if (!S_ISREG(st.st_mode)) return KeptDifference{path, wanted, EntryKind(st)};
    auto data = platform::fileio::ReadFile(path, kMaxMetadataFileBytes,
                                           platform::fileio::FinalLink::kRefuse);
    if (!data) return KeptDifference{path, wanted, data.error().Message()};
    const std::string got = platform::buildengine::definition::Sha256Digest(*data);
    if (got != wanted) return KeptDifference{path, wanted, got};
    files.push_back({name, std::move(*data), static_cast<std::uint32_t>(st.st_mode & 0777)});
  }
  return std::nullopt;
}

}  // namespace

errors::Status CreateVMDK(const platform::context::Context& ctx,
                          const pkg::types::AnyBakeSpecs& specs, const std::string& vmdk_name,
                          const bakery::BakeOpts& opts, const DiskMaker& create_disk) {
  auto id = SpecsID(specs);
  if (!id) return errors::Fail(id.error());
  // The kept disk is the converter's input as it stands: only a regular file of ours is one. A
  // link (whose target would be converted) or any other node (a FIFO would fail every bake that
  // tried it) is no kept disk, and a new disk takes its place.
  auto exists = platform::fileio::RegularFileExists(kRawDiskPath);
  if (!exists) {
    if (!errors::Is(exists.error(), platform::fileio::ErrSymlink) &&
        !errors::Is(exists.error(), platform::fileio::ErrNotRegularFile)) {
      auto inner = errors::Errorf("error checking for file {}: {}", kRawDiskPath, exists.error());
      return errors::Fail(errors::Errorf("error checking for file {}: {}", kRawDiskPath, inner));
    }
    platform::slog::Info("Cached raw disk image is not a regular file, building a new one", "disk",
                         kRawDiskPath, "specs", *id, "got", exists.error().Message());
  }
  // A kept disk is reused only when it was made for this very specification (another size,
  // layout or package set needs another disk), and only with the metadata files its bake wrote,
  // kept beside it as they were kept (no file gone, added or changed) and holding those every
  // bake writes: the OVA is made from them, and only a bake writes them. They are all read and
  // checked before any goes into the artefacts folder, which then receives the very bytes that
  // were checked.
  bool reuse = false;
  std::vector<MetadataFile> restored;
  if (exists && *exists) {
    const KeptRecord kept = ReadKeptRecord();
    constexpr char differs[] =
        "Cached raw disk image's bake metadata differs from what its bake kept, building a new "
        "one";
    if (kept.specs != *id) {
      platform::slog::Info(
          "Cached raw disk image was made for another specification, building a new one", "disk",
          kRawDiskPath, "specs", *id, "cached_specs", kept.specs.empty() ? "unknown" : kept.specs);
    } else if (const std::string lacks = KeptMetadataLacks(); !lacks.empty()) {
      platform::slog::Info(
          "Cached raw disk image has no bake metadata beside it, building a new one", "disk",
          kRawDiskPath, "specs", *id, "missing", lacks);
    } else if (!kept.unusable.empty()) {
      // A record without its file lines (an earlier bake's) cannot vouch for the folder.
      platform::slog::Info(differs, "disk", kRawDiskPath, "specs", *id, "file", kRawDiskSpecsPath,
                           "want", "a line for each kept file", "got", kept.unusable);
    } else if (auto diff = ReadKeptMetadata(kept.files, restored)) {
      platform::slog::Info(differs, "disk", kRawDiskPath, "specs", *id, "file", diff->file,
                           "want", diff->want, "got", diff->got);
    } else {
      reuse = true;
    }
  }
  if (reuse) {
    for (const auto& f : restored)
      if (auto st = platform::fileio::WriteFile(pkg::file::Join(opts.ArtifactsDir, f.name), f.data,
                                                platform::fileio::FileMode::KeepExisting(f.mode));
          !st)
        return errors::Fail(errors::Errorf("error restoring the bake metadata of {}: {}",
                                           kRawDiskPath, st.error()));
    platform::slog::Info("Using cached raw disk image", "disk", kRawDiskPath, "specs", *id);
  } else {
    // The record goes first: a disk without one is never reused.
    for (const char* stale : {kRawDiskSpecsPath, kRawDiskMetadataPath, kRawDiskPath})
      if (auto st = pkg::file::RemoveAll(stale); !st)
        return errors::Fail(errors::Errorf("error removing stale raw disk image: {}", st.error()));
    platform::slog::Info("Creating new raw disk image (this may take several minutes)...", "disk", kRawDiskPath);
    if (auto st = create_disk(specs, kRawDiskPath, opts); !st) return errors::Fail(errors::Errorf("error creating disk image: {}", st.error()));
    // What the bake wrote into the artefacts folder so far is its metadata.
    if (auto st = platform::fileio::MkdirAll(kRawDiskMetadataPath, 0755,
                                             platform::fileio::FinalLink::kRefuse);
        !st)
      return errors::Fail(
          errors::Errorf("error keeping the bake metadata of {}: {}", kRawDiskPath, st.error()));
    auto kept = KeepMetadata(opts.ArtifactsDir, vmdk_name);
    if (!kept)
      return errors::Fail(
          errors::Errorf("error keeping the bake metadata of {}: {}", kRawDiskPath, kept.error()));
    // The record goes last, naming what was kept: a disk without one is never reused.
    if (auto st = platform::fileio::WriteFile(kRawDiskSpecsPath, RecordText(*id, *kept),
                                              platform::fileio::FileMode::Exactly(0644));
        !st)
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
  // The standard writer names the release after the suffix of the artefacts folder's name and its
  // OS images after the Kubernetes version in that name: a name without a suffix, or whose version
  // is not the distribution's, is refused now, not after the disk and the VMDK were made.
  if (const std::string mode = specs.BakeMode(); mode.empty() || mode == "standard") {
    auto suffix = GetQKRSuffix(opts.ArtifactsDir);
    if (!suffix)
      return errors::Fail(errors::Errorf("error generating ova: error getting qkr suffix: {}", suffix.error()));
    if (auto st = CheckNameKubernetesVersion(Base(opts.ArtifactsDir), *suffix,
                                             opts.KubernetesVersion, specs.Kubernetes().Image);
        !st)
      return st;
  }
  const std::string vmdk = GenerateVMDKNameFromMetadata(specs.Metadata().Name);
  platform::slog::Info("Creating VMDK disk image...", "name", vmdk);
  if (auto st = CreateVMDK(ctx, specs, vmdk, opts, create_disk); !st)
    return errors::Fail(errors::Errorf("error creating vmdk: {}", st.error()));
  if (auto live = ctx.Err(); !live)
    return errors::Fail(errors::Errorf("error creating vmdk: {}", live.error()));
  platform::slog::Info("VMDK disk image created successfully", "vmdk", vmdk);
  platform::slog::Info("Generating OVA package...");
  if (auto st = GenerateOVA(ctx, specs, vmdk, opts); !st)
    return errors::Fail(errors::Errorf("error generating ova: {}", st.error()));
  if (auto live = ctx.Err(); !live)
    return errors::Fail(errors::Errorf("error generating ova: {}", live.error()));
  platform::slog::Info("OVA package generated successfully");
  return {};
}

}  // namespace internal::ova
