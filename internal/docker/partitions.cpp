/*
 * Builds file-system images as steps of a build graph and exports them to a host directory.
 * exportInGraphPartitions checks the spec, lets BuildPartitionImages describe the graph, and hands
 * that to BuildStateToLocalDir, which has it solved; nothing reaches the directory before that
 * last call. Inside the graph each builder takes the output state of the one before and returns it
 * with one more image, so boot, esp, usr and root form a chain. A partitionImage recipe holds what
 * differs between images, and partitionContent turns it into the tree the mkfs script reads at
 * /mnt.
 */
#include "internal/docker/partitions.h"

#include <fmt/format.h>

#include "internal/buildkit/buildkit.h"
#include "internal/docker/xfsprogs.h"
#include "pkg/file/file.h"
#include "pkg/types/filesystem_profiles.h"
#include "platform/buildengine/client/progress.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace llb = platform::buildengine::llb;
namespace bclient = platform::buildengine::client;
namespace types = pkg::types;

// truncate gives the file its full size without writing blocks, and mke2fs -d fills it from a
// directory, so no mount is needed. e2fsck exits with 1 when it has corrected something, which the
// last test accepts; 2 or more fails the step.
const std::string_view kExt4PartitionScript =
    "set -e\n"
    "truncate -s \"$2\" \"$1\"\n"
    "mke2fs -F -q -t ext4 -O ^inline_data,^metadata_csum_seed -U \"$3\" -L \"$4\" -d /mnt \"$1\"\n"
    "e2fsck -fp \"$1\" || [ $? -le 1 ]";

errors::Status PartitionBuildSpec::SupportsInGraphBuild() const {
  if (RootFilesystem != types::PartitionFilesystemExt4 && RootFilesystem != types::PartitionFilesystemXfs)
    return errors::Fail(errors::Errorf("{}: root={}", ErrNoOfflineBuilder, RootFilesystem));
  // The /usr file system counts only on the immutable layout; otherwise /usr is part of the root
  // image and the field is ignored.
  if (Immutable && UsrFilesystem != types::PartitionFilesystemExt4 && UsrFilesystem != types::PartitionFilesystemErofs)
    return errors::Fail(errors::Errorf("{}: usr={}", ErrNoOfflineBuilder, UsrFilesystem));
  return {};
}

// efi is excluded and then made again empty: its files go out as the separate esp tree, but the
// directory must exist to mount on.
partitionImage bootPartitionImage(const PartitionBuildSpec& spec) {
  return {.SourceDir = "/boot",
          .Exclude = {"efi"},
          .MountPoints = {"efi"},
          .ImageName = "boot.img",
          .SizeBytes = spec.BootSizeBytes,
          .UUID = spec.BootUUID,
          .Label = "Boot",
          .SourceDateEpoch = spec.SourceDateEpoch};
}

partitionImage usrPartitionImage(const PartitionBuildSpec& spec) {
  return {.SourceDir = "/usr",
          .Exclude = {},
          .MountPoints = {},
          .ImageName = "usr.img",
          .SizeBytes = spec.UsrSizeBytes,
          .UUID = spec.UsrUUID,
          .Label = "Usr",
          .SourceDateEpoch = spec.SourceDateEpoch};
}

partitionImage rootPartitionImage(const PartitionBuildSpec& spec) {
  partitionImage img{.SourceDir = "/",
                     .Exclude = {"boot"},
                     .MountPoints = {"boot", "boot/efi"},
                     .ImageName = "root.img",
                     .SizeBytes = spec.RootSizeBytes,
                     .UUID = spec.RootUUID,
                     .Label = "Root",
                     .SourceDateEpoch = spec.SourceDateEpoch};
  if (spec.Immutable) {
    img.Exclude.push_back("usr");
    img.MountPoints.push_back("usr");
    // The packed /usr goes out as usr.img; left in the content, root.img would carry a second copy
    // of it.
    if (spec.UsrFilesystem == types::PartitionFilesystemErofs) img.Exclude.push_back("tmp/usr.erofs");
  }
  return img;
}

llb::State partitionContent(const llb::State& source, const partitionImage& img) {
  llb::CopyOptions copy;
  copy.dir_contents_only = true;
  copy.create_dest_path = true;
  copy.exclude_patterns = img.Exclude;
  // Copies the directory's contents, not the directory, onto an empty state: with SourceDir
  // "/usr", /usr/share/marker becomes /share/marker in the image.
  llb::State content = llb::Scratch().Copy(source, img.SourceDir, "/", copy);
  llb::MkdirOptions parents;
  parents.make_parents = true;
  for (const auto& mp : img.MountPoints) content = content.Mkdir("/" + mp, 0755, parents);
  return content;
}

namespace {

/// The RUN of an image script: the image, its size, UUID and label as its positional arguments
/// (then extra), the content read-only at /mnt and the output state writable at /out.
llb::RunOptions ImageRun(const std::string& script, const partitionImage& img, const llb::State& content,
                         const llb::State& out, const std::vector<std::string>& extra = {}) {
  llb::RunOptions run;
  // The word after the script becomes $0, so the second "sh" just fills that place and the image
  // path is $1. The extra arguments start at $5.
  run.args = {"sh", "-c", script, "sh", "/out/" + img.ImageName, std::to_string(img.SizeBytes), img.UUID, img.Label};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  llb::Mount in, to;
  in.target = "/mnt";
  in.source = content;
  in.readonly = true;
  to.target = "/out";
  to.source = out;
  run.mounts = {in, to};
  return run;
}

}  // namespace

llb::State buildExt4Partition(const llb::State& source, const llb::State& out, const partitionImage& img) {
  llb::State content = partitionContent(source, img);
  // e2fsprogs takes this variable as the current time, so the stamps it writes follow
  // SourceDateEpoch and not the moment of the build.
  llb::State tools = source.AddEnv("E2FSPROGS_FAKE_TIME", std::to_string(img.SourceDateEpoch));
  return tools.Run(ImageRun(std::string(kExt4PartitionScript), img, content, out)).GetMount("/out");
}

errors::Result<llb::State> buildXfsPartition(const std::string& os_name, const llb::State& source,
                                             const llb::State& out, const partitionImage& img) {
  // The tools are settled first, so a refusal there ends the build before any step is added.
  auto tools = xfsMkfsProvider(os_name, source);
  if (!tools) return errors::Fail(tools.error());
  llb::State content = partitionContent(source, img);
  auto profile = types::FilesystemProfileFor(types::PartitionFilesystemXfs);
  if (!profile) return errors::Fail(errors::Errorf("{}: no filesystem profile for xfs", ErrNoOfflineBuilder));

  // shift 4 drops image, size, UUID and label, so "$@" holds just the profile's arguments, each
  // still its own word. The shell variables are written without braces, because fmt::format would
  // read braces as placeholders. xfs_repair -n changes nothing, and its exit status decides the
  // step.
  std::string script = fmt::format(
      "set -e\n"
      "truncate -s \"$2\" \"$1\"\n"
      "IMG=\"$1\"; SIZE=\"$2\"; UUID=\"$3\"; LABEL=\"$4\"; shift 4\n"
      "{} -f -q -L \"$LABEL\" -m uuid=\"$UUID\" \"$@\" -p /mnt \"$IMG\"\n"
      "{} -n \"$IMG\"",
      tools->Mkfs, tools->Repair);
  // The run starts from the state that carries the tools, while the content above was taken from
  // source, so files added with the tools do not enter the image.
  llb::State on = tools->State.AddEnv("SOURCE_DATE_EPOCH", std::to_string(img.SourceDateEpoch));
  return on.Run(ImageRun(script, img, content, out, profile->MkfsArgs)).GetMount("/out");
}

errors::Result<llb::State> BuildPartitionImages(const llb::State& source, const PartitionBuildSpec& spec) {
  llb::State out = llb::Scratch();
  out = buildExt4Partition(source, out, bootPartitionImage(spec));
  llb::CopyOptions contents;
  contents.dir_contents_only = true;
  contents.create_dest_path = true;
  out = out.Copy(source, "/boot/efi", "/esp", contents);
  if (spec.Immutable) {
    if (spec.UsrFilesystem == types::PartitionFilesystemErofs) {
      // Followed inside the source's root: a link must not reach the host as usr.img.
      llb::CopyOptions follow;
      follow.follow_symlinks = true;
      out = out.Copy(source, "/tmp/usr.erofs", "/usr.img", follow);
    } else {
      // Any name other than Erofs is built as ext4 here, as is any root other than Xfs below.
      // SupportsInGraphBuild, which exportInGraphPartitions calls first, is what limits the names.
      out = buildExt4Partition(source, out, usrPartitionImage(spec));
    }
  }
  partitionImage root = rootPartitionImage(spec);
  if (spec.RootFilesystem == types::PartitionFilesystemXfs) {
    auto r = buildXfsPartition(spec.OSName, source, out, root);
    if (!r) return errors::Fail(r.error());
    return *r;
  }
  return buildExt4Partition(source, out, root);
}

errors::Result<SolveResponse> BuildStateToLocalDir(const platform::context::Context& ctx, const std::string& dest,
                                                   const std::vector<std::string>& local_names,
                                                   const llb::State& state,
                                                   std::vector<std::shared_ptr<Attachable>> attachables) {
  return SolveAndExport(
      ctx, local_names, state, std::move(attachables),
      {.marshal_error = "error marshaling partition-image state",
       .solve_error = "error solving partition-image graph",
       .progress_desc = "Building partition images",
       .progress_label = "",
       .prepare = [&]() -> errors::Result<bclient::ExportEntry> {
         if (auto s = pkg::file::MkdirAll(dest, 0750); !s)
           return errors::Fail(errors::Errorf("error creating partition image directory {}: {}", dest, s.error()));
         return bclient::ExportEntry{.type = "local", .attrs = {{"dest", dest}}, .output_fd = -1, .output_dir = dest};
       }});
}

errors::Status exportInGraphPartitions(const platform::context::Context& ctx, const PartitionBuildSpec* spec,
                                       const std::string& dest, const llb::State& state) {
  // A null spec is success without work, not an error.
  if (spec == nullptr) return {};
  if (auto s = spec->SupportsInGraphBuild(); !s)
    return errors::Fail(errors::Errorf("in-graph partition build: {}", s.error()));
  slog::Info("building partition images inside the LLB graph", "dest", dest, "immutable", spec->Immutable);
  auto out = BuildPartitionImages(state, *spec);
  if (!out) return errors::Fail(errors::Errorf("in-graph partition build: {}", out.error()));
  if (auto r = BuildStateToLocalDir(ctx, dest, {"cache"}, *out, {}); !r)
    return errors::Fail(errors::Errorf("in-graph partition build: {}", r.error()));
  slog::Info("partition images exported", "dest", dest);
  return {};
}

}  // namespace internal::docker
