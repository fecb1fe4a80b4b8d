/*
 * Converts a disk image with qemu-img after checking the request, the output path and the image
 * itself. ConvertImage leads: it finds qemu-img, settles the output, has extractOVA unpack a
 * source named as an OVA, and passes the disk to runQemuImgConvert, which asks qemu-img info for a
 * description and converts only if that refers to no other file. The file name's extension decides
 * only whether to unpack; the format to read comes from the description. The scratch folder is
 * extractOVA's to remove until it succeeds, and ConvertImage's afterwards, whatever the conversion
 * gives.
 */
#include "internal/limaops/image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/limaops/limactl.h"
#include "pkg/file/file.h"
#include "pkg/file/oserror.h"
#include "pkg/file/path.h"
#include "pkg/file/untar.h"
#include "pkg/types/errors.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"
#include "platform/slog/time.h"

namespace internal::limaops {

namespace errors = platform::errors;
namespace slog = platform::slog;
namespace types = pkg::types;
using errors::Errorf;
using errors::Result;
using errors::Status;

namespace {

constexpr int64_t kOVAMaxBytes = 536870912000;  // 500 GiB, in total and per file
// Reaching past this count ends the unpacking with an error, however small the entries are.
constexpr int64_t kOVAMaxEntries = 64;

// The extension of the last path element, from its last point on; empty when it has none.
std::string Ext(const std::string& path) {
  // Here i is one more than the index looked at, so the unsigned counter can stop at 0. A slash
  // met before a point ends the search: dir.ova/node has no extension, node.img.gz has .gz, and a
  // file named just .ova is all extension.
  for (size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return "";
}

// First non-folder entry below root, in lexical order at every level, that ends with ".vmdk".
Result<std::optional<std::string>> FindVMDK(const std::string& path) {
  // lstat does not follow links, so a link to a folder is an entry and not a way down. The walk
  // therefore stays below its root and cannot run in a circle.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(pkg::file::NewPathError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) {
    // Lower case serves the comparison only; the path is returned as spelled, so m/A.VMDK is found
    // and keeps its name.
    if (platform::gocompat::ToLower(path).ends_with(".vmdk")) return path;
    return std::nullopt;
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return errors::Fail(pkg::file::NewPathError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return errors::Fail(pkg::file::NewPathError("readdirent", path, err));
  // readdir promises no order, so sorting is what makes the choice repeatable. With z.vmdk and a
  // folder m holding A.VMDK, m comes first and its disk is returned.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto found = FindVMDK(pkg::file::Join(path, name));
    // The first disk or the first error ends the walk; only a folder or file that yields nothing
    // lets the next name have its turn.
    if (!found || *found) return found;
  }
  return std::nullopt;
}

// qemu-img names the files of an image as it reached them: relative ones from our folder.
bool SameFile(const struct stat& a, const std::string& path) {
  // Device and inode identify the file, so another spelling of the path or a link to it still
  // matches. A name that cannot be looked up counts as a different file, which leads to a refusal.
  struct stat b;
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether path, after links, lies below the folder dir.
bool Within(const std::string& path, const std::string& dir) {
  // realpath returns null for a path that does not exist, and the answer is then no: nothing lies
  // in a folder that is not there. The slash added to the folder keeps /a/tmp2 from counting as
  // inside /a/tmp. Freeing a null pointer is allowed.
  char* p = ::realpath(path.c_str(), nullptr);
  char* d = ::realpath(dir.c_str(), nullptr);
  bool inside = p && d && std::string_view(p).starts_with(std::string(d) + "/");
  std::free(p);
  std::free(d);
  return inside;
}

// A value of qemu-img's description for a message: a text quoted, anything else as JSON.
std::string Describe(const nlohmann::json& value) {
  return platform::gocompat::Quote(value.is_string() ? value.get<std::string>() : value.dump());
}

// Finds what in qemu-img's description of the image at source would make the conversion read
// another file: a backing file, an external data file, or a VMDK extent elsewhere.
Status CheckImageRefersOnlyToItself(const nlohmann::json& info, const struct stat& source_st) {
  // The recursion below passes on objects only, so this can fail for the outermost value alone.
  if (!info.is_object()) return errors::Fail(errors::New("qemu-img info: not an object"));
  for (const auto& [key, value] : info.items()) {
    // The key's presence is enough, whatever its value. Since the walk goes into nested objects, a
    // backing-filename within children and info is refused like one at the top.
    if (key == "backing-filename" || key == "full-backing-filename" || key == "backing-image")
      return errors::Fail(Errorf("image has a backing file {}", Describe(value)));
    if (key == "data-file")
      return errors::Fail(Errorf("image has an external data file {}", Describe(value)));
    // A VMDK's description lists its extents even when it is a single file that names itself, so
    // the names are compared with the source instead of being refused outright.
    if (key == "extents") {
      if (!value.is_array()) return errors::Fail(errors::New("qemu-img info: extents is not a list"));
      for (const auto& extent : value) {
        // An extent passes only if it is shown to be the source. One that is no object, has no
        // filename, has a filename that is no text or names another file is refused. The order of
        // the tests matters: the name is read as a string only once it is known to be one.
        auto name = extent.is_object() ? extent.find("filename") : extent.end();
        if (!extent.is_object() || name == extent.end() || !name->is_string() ||
            !SameFile(source_st, name->get<std::string>()))
          return errors::Fail(Errorf("image has an extent outside itself {}",
                                     Describe(name != extent.end() ? *name : extent)));
      }
      continue;
    }
    if (value.is_object()) {
      if (auto ok = CheckImageRefersOnlyToItself(value, source_st); !ok) return ok;
    } else if (value.is_array()) {
      // Lists such as children hold objects with descriptions of their own, which get the same
      // check; plain values in a list have no keys to look at.
      for (const auto& item : value)
        if (item.is_object())
          if (auto ok = CheckImageRefersOnlyToItself(item, source_st); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

// Goes by the name alone and does not open the file. ConvertImage asks only whether the answer is
// OVA, so a name with no known extension can still be converted.
types::ImageFormat detectSourceFormat(const std::string& path) {
  const std::string ext = platform::gocompat::ToLower(Ext(path));
  if (ext == ".qcow2") return types::ImageFormatQCOW2;
  if (ext == ".raw" || ext == ".img") return types::ImageFormatRaw;
  if (ext == ".vmdk") return types::ImageFormatVMDK;
  if (ext == ".vdi") return types::ImageFormatVDI;
  if (ext == ".ova") return types::ImageFormatOVA;
  return {};
}

std::string deriveOutputPath(const std::string& source, const types::ImageFormat& target, const std::string& dir) {
  std::string base = pkg::file::Base(source);
  // Ext gives a tail of base, so the size cannot drop below zero. Only the last extension goes:
  // node.tar.ova becomes node.tar.img for raw, and .hidden, being all extension, becomes just
  // .qcow2.
  base.resize(base.size() - Ext(base).size());
  base += target == types::ImageFormatQCOW2 ? ".qcow2" : ".img";
  return pkg::file::Join(dir.empty() ? pkg::file::Dir(source) : dir, base);
}

std::string resolveOutputPath(const std::string& source, const types::ImageFormat& target,
                              const std::string& output) {
  if (output.empty()) return deriveOutputPath(source, target, "");
  struct stat st;
  // stat follows links, so a link to a folder is used as a folder. An existing folder needs no
  // slash at its end.
  if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return deriveOutputPath(source, target, output);
  // For a path that does not exist, the slash alone tells a folder from a file: /out/new/ gets a
  // file inside it, while /out/new is the file itself.
  if (output.ends_with('/')) {
    (void)pkg::file::MkdirAll(output, 0755);  // a failure shows when the file is written
    return deriveOutputPath(source, target, output);
  }
  return output;
}

Result<std::string> extractOVAInto(const std::string& ova, const std::string& dir) {
  // Not blocking on open, so a FIFO named like an OVA is refused rather than waited on.
  int fd = ::open(ova.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(Errorf("failed to open OVA: {}", pkg::file::NewPathError("open", ova, errno)));
  struct stat st;
  // Checking the open descriptor rather than the name makes sure that the file tested is the file
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail(Errorf("failed to open OVA: {}", Errorf("open {}: not a regular file", platform::gocompat::QuoteIfUnprintable(ova))));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  pkg::file::FdReader reader(fd);
  // Unpacking stops with an error at the first limit passed. The descriptor is closed before the
  // result is looked at, so the returns below have nothing left to close.
  auto untarred = pkg::file::UntarWithOptions(reader, dir, false, kOVAMaxBytes, kOVAMaxBytes, kOVAMaxEntries);
  ::close(fd);
  if (!untarred) return errors::Fail(Errorf("failed to extract OVA: {}", untarred.error()));
  auto found = FindVMDK(dir);
  if (!found) return errors::Fail(Errorf("failed to find VMDK in OVA: {}", found.error()));
  // A walk that worked but met no disk is a value holding nothing, so it needs a test of its own
  // after the one for errors.
  if (!*found) return errors::Fail(errors::New("no VMDK file found in OVA"));
  return **found;
}

Result<std::pair<std::string, std::string>> extractOVA(const std::string& ova, const std::string& output) {
  const std::string tmp = pkg::file::Join(pkg::file::Dir(output), kOVAScratchDir);
  // The scratch folder is emptied before and removed after: it must not hold the OVA itself.
  if (Within(ova, tmp))
    return errors::Fail(Errorf("failed to create temp directory: {} lies inside {}", platform::gocompat::QuoteIfUnprintable(ova), tmp));
  // A folder left by a run that was killed could hold another disk that sorts first.
  Status made = pkg::file::RemoveAll(tmp);
  // The folder is made only if the old one could be removed, so made holds the first failure of
  // the two and one message covers both steps.
  if (made) made = pkg::file::MkdirAll(tmp, 0755);
  if (!made) return errors::Fail(Errorf("failed to create temp directory: {}", made.error()));
  // On failure the caller gets no path, so the folder has to be removed here. On success its path
  // is returned beside the disk's, and removing it becomes the caller's task.
  auto disk = extractOVAInto(ova, tmp);
  if (!disk) {
    (void)pkg::file::RemoveAll(tmp);
    return errors::Fail(disk.error());
  }
  return std::pair{std::move(*disk), tmp};
}

Status runQemuImgConvert(const std::string& qemu_img, const std::string& source, const std::string& output,
                         const types::ImageFormat& target) {
  // A FIFO or character device would hold qemu-img without end.
  struct stat st;
  // Besides the type check, st holds the device and inode that the extents are compared with
  // further down.
  if (::stat(source.c_str(), &st) != 0) return errors::Fail(pkg::file::NewPathError("stat", source, errno));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    return errors::Fail(Errorf("source is not a regular file or block device: {}", platform::gocompat::QuoteIfUnprintable(source)));

  // The last argument differs between the two runs: here out must be pure JSON and err is read
  // separately, while the convert run passes true and its messages are taken from out alone.
  auto info = RunProgram(qemu_img, {"info", "--output=json", FileArg(source)}, false);
  if (info.error)
    return errors::Fail(Errorf("qemu-img info failed: {}, output: {}", *info.error, info.out + info.err));
  // With exceptions turned off, text that is no JSON gives a discarded value. That is no object,
  // so it ends in the missing-format error below.
  nlohmann::json described = nlohmann::json::parse(info.out, nullptr, false);
  auto format = described.is_object() ? described.find("format") : described.end();
  if (!described.is_object() || format == described.end() || !format->is_string() ||
      format->get_ref<const std::string&>().empty())
    return errors::Fail(Errorf("qemu-img info gave no image format, output: {}", info.out));
  if (auto ok = CheckImageRefersOnlyToItself(described, st); !ok)
    return errors::Fail(Errorf("refusing {}: {}", platform::gocompat::QuoteIfUnprintable(source), ok.error()));

  // With -f, qemu-img reads the source as the format just described and checked. Without it,
  // convert would work out the format again for itself.
  auto run = RunProgram(qemu_img,
                        {"convert", "-f", format->get<std::string>(), "-O", target.value, FileArg(source),
                         FileArg(output)},
                        true);
  if (run.error) return errors::Fail(Errorf("qemu-img convert failed: {}, output: {}", *run.error, run.out));
  return {};
}

Result<ImageConverterResponse> ConvertImage(const types::AnyImageConverter* specs) {
  if (!specs) return errors::Fail(types::ErrImageConverterSpecsValidationFailed);
  if (auto ok = specs->ValidateSpecs(); !ok)
    return errors::Fail(Errorf("{}: {}", types::ErrImageConverterFailed, ok.error()));
  const std::string id = specs->GetSpecsID();
  // Not const, because an unpacked OVA's disk takes its place; a later log line about a failed
  // conversion then names that disk. The output path and the format are worked out from the name
  // as requested, before the change.
  std::string source = specs->GetSourcePath();
  const types::ImageFormat target = specs->GetTargetFormat();
  const std::string setting = specs->GetConvertOutputPath();
  const bool overwrite = specs->IsOverwrite();
  const auto start = std::chrono::steady_clock::now();
  const types::ImageFormat format = detectSourceFormat(source);

  auto qemu_img = LookPath("qemu-img");
  if (!qemu_img) {
    slog::Error("qemu-img not found", "specsId", id, "sourcePath", source, "error", qemu_img.error());
    return errors::Fail(types::ErrImageConverterQemuImgNotFound);
  }
  const std::string output = resolveOutputPath(source, target, setting);
  struct stat out_st;
  // lstat also sees a dangling link, which stat would report as missing. The check stands before
  // the unpacking, so a refused request leaves the output's folder as it was.
  if (!overwrite && ::lstat(output.c_str(), &out_st) == 0) {
    slog::Error("output file already exists", "specsId", id, "outputPath", output);
    return errors::Fail(Errorf("{}: output file already exists: {}", types::ErrImageConverterFailed, platform::gocompat::QuoteIfUnprintable(output)));
  }

  // Stays empty unless an OVA was unpacked, which is how the clean-up below knows whether there is
  // a folder to remove.
  std::string tmp;
  if (format == types::ImageFormatOVA) {
    auto extracted = extractOVA(source, output);
    if (!extracted) {
      slog::Error("OVA extraction failed", "specsId", id, "sourcePath", source, "error", extracted.error());
      return errors::Fail(Errorf("{}: {}", types::ErrImageConverterConversionFailed, extracted.error()));
    }
    source = std::move(extracted->first);
    tmp = std::move(extracted->second);
  }

  auto converted = runQemuImgConvert(*qemu_img, source, output, target);
  // Runs before the conversion's result is examined, so both outcomes pass through it. A folder
  // that cannot be removed is logged but does not change the answer: a good conversion is still
  // returned as good.
  if (!tmp.empty())
    if (auto removed = pkg::file::RemoveAll(tmp); !removed) {
      if (!converted)
        slog::Warn("failed to clean up OVA temp dir after conversion failure", "specsId", id, "tmpDir", tmp,
                   "error", removed.error());
      else
        slog::Error("failed to cleanup OVA temp dir", "specsId", id, "tmpDir", tmp, "error", removed.error());
    }
  if (!converted) {
    slog::Error("image conversion failed", "specsId", id, "sourcePath", source, "outputPath", output, "error",
                converted.error());
    return errors::Fail(Errorf("{}: {}", types::ErrImageConverterConversionFailed, converted.error()));
  }

  struct stat st;
  // An exit status of success is not taken as proof that the file is there. The same lookup
  // supplies the size in the response.
  if (::stat(output.c_str(), &st) != 0) {
    auto err = pkg::file::NewPathError("stat", output, errno);
    slog::Error("output validation failed", "specsId", id, "outputPath", output, "error", err);
    return errors::Fail(Errorf("{}: {}", types::ErrImageConverterOutputValidationFailed, err));
  }
  ImageConverterResponse response;
  response.SpecsID = id;
  response.Status = "pass";
  response.TimeTaken = slog::FormatDuration(std::chrono::steady_clock::now() - start);
  response.OutputPath = output;
  response.OutputFormat = target.value;
  response.OutputSize = st.st_size;
  return response;
}

}  // namespace internal::limaops
