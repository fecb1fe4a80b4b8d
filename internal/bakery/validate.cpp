/*
 * Checks a bake specification in two stages: a failure of its own rules ends the run, while the
 * driver's checks that follow all run and have their problems joined into one error. Validate
 * calls those checks in a fixed order, which is the order of the messages, and each check stops at
 * its own first problem. Besides the arguments, the result depends on the registered variants and,
 * for RHEL, on the environment. The disk layout check can also write to the specification.
 */
#include "internal/bakery/validate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/imagename/imagename.h"
#include "pkg/types/errors.h"
#include "pkg/types/variants.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace internal::bakery {

namespace errors = platform::errors;
namespace types = pkg::types;
using errors::Error;
using platform::gocompat::Quote;

namespace {

// The error holds no sentinel; ErrValidationFailed can be matched only once Validate has wrapped
// the joined list.
errors::Status Problem(std::string message) {
  return errors::Fail(errors::New(std::move(message)));
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The problems of the Windows guest-tools path and virtual switch.
std::vector<Error> ValidateWindowsOSFields(const types::WindowsSpecs& windows,
                                           const types::OSSpecs& os) {
  // Neither check depends on the other, so a bad path and a bad switch name are reported together,
  // path first.
  std::vector<Error> problems;
  if (auto st = ValidateGandrelPath(windows.GandrelPath, os.Name); !st)
    problems.push_back(st.error());
  if (auto st = ValidateVirtualSwitch(windows.VirtualSwitch, os.Name); !st)
    problems.push_back(st.error());
  return problems;
}

}  // namespace

errors::Status Validate(const types::AnyBakeSpecs* specs) {
  if (specs == nullptr)
    return errors::Fail(errors::Errorf("{}: specs must not be nil", types::ErrValidationFailed));
  // Returned unchanged and before the driver's checks, so a /usr mode is not filled in below for a
  // specification that fails here.
  if (auto st = specs->Validate(); !st) return st;

  std::vector<Error> problems;
  if (const auto& variant = specs->Variant(); !variant.empty()) {
    bool registered = false;
    for (const auto& entry : types::ListVariants()) {
      if (entry.ID != variant) continue;
      registered = true;
      // Deprecation is logged but adds no problem, so the bake goes on.
      if (entry.Deprecated)
        platform::slog::Warn("bake specs use a deprecated variant", "variant", variant.String(),
                             "message", entry.DepMessage);
      break;
    }
    // The wrapped sentinel lets errors::Is find this problem even after the join.
    if (!registered)
      problems.push_back(
          errors::Errorf("{}: {}", types::ErrVariantNotRegistered, Quote(variant.String())));
  }
  if (auto st = ValidateImageName(specs->Metadata().Name, specs->BakeMode()); !st)
    problems.push_back(st.error());
  const std::string& os_name = specs->OS().Name;
  if (auto st = ValidateDiskLayout(specs->Disk().Layout.get(), os_name); !st)
    problems.push_back(st.error());
  if (auto st = ValidateRHELCredentials(os_name); !st) problems.push_back(st.error());
  if (const auto* windows = dynamic_cast<const types::AnyWindowsBakeSpecs*>(specs)) {
    for (auto& p : ValidateWindowsOSFields(windows->Windows(), specs->OS()))
      problems.push_back(std::move(p));
  }

  // Join yields nothing for an empty list, so a run without problems falls through to success.
  if (auto joined = errors::Join(problems))
    return errors::Fail(errors::Errorf("{}: {}", types::ErrValidationFailed, *joined));
  return {};
}

errors::Status ValidateImageName(std::string_view name, std::string_view bake_mode) {
  if (!bake_mode.empty() && bake_mode != types::BakeModeStandard) return {};
  if (auto suffix = pkg::imagename::ReleaseSuffix(name); !suffix)
    return errors::Fail(
        errors::Errorf("{}: the standard OVA takes its release suffix from the end of the name (a "
                       "letter, letters or digits, a dot and digits, as in "
                       "ubuntu-2204-amd64-v1.36.0-rel.1)",
                       suffix.error()));
  return {};
}

errors::Status ValidateDiskLayout(types::DiskLayout* layout, std::string_view os_name) {
  if (layout == nullptr) return {};
  const auto& root = layout->Root;
  if (!root.empty() && root != types::PartitionFilesystemXfs &&
      root != types::PartitionFilesystemExt4)
    return Problem(fmt::format("diskLayout.root must be {}, {}, or empty, got: {}",
                               Quote(types::PartitionFilesystemXfs),
                               Quote(types::PartitionFilesystemExt4), Quote(root)));
  if (!layout->Usr) return {};
  // A reference into the shared layout, not a copy, so a mode set below stays with the
  // specification.
  auto& usr = *layout->Usr;
  if (os_name != "lumora")
    return Problem(fmt::format("diskLayout.usr is only supported for lumora OS, got: {}", os_name));
  if (!usr.Filesystem.empty() && usr.Filesystem != types::PartitionFilesystemExt4 &&
      usr.Filesystem != types::PartitionFilesystemErofs)
    return Problem(fmt::format("diskLayout.usr.filesystem must be Ext4 or Erofs, got: {}",
                               Quote(usr.Filesystem)));
  // Has to precede the mode test, which refuses an empty mode. Ext4 or an empty file system gets
  // no such default and fails there with got: "".
  if (usr.Filesystem == types::PartitionFilesystemErofs && usr.Mode.empty())
    usr.Mode = types::PartitionModeReadOnly;
  if (usr.Mode != types::PartitionModeReadOnly && usr.Mode != types::PartitionModeReadWrite)
    return Problem(
        fmt::format("diskLayout.usr.mode must be ReadOnly or ReadWrite, got: {}", Quote(usr.Mode)));
  // The mode is one of the two valid values by now, so this catches Erofs with ReadWrite.
  if (usr.Filesystem == types::PartitionFilesystemErofs && usr.Mode != types::PartitionModeReadOnly)
    return Problem(fmt::format(
        "diskLayout.usr.filesystem=Erofs requires diskLayout.usr.mode=ReadOnly, got mode: {}",
        Quote(usr.Mode)));
  return {};
}

errors::Status ValidateRHELCredentials(std::string_view os_name) {
  if (os_name != "rhel") return {};
  // With both variables missing, only the user name is reported.
  if (!EnvSet("RH_USERNAME"))
    return Problem("RH_USERNAME environment variable is required for RHEL builds but is not set");
  if (!EnvSet("RH_PASSWORD"))
    return Problem("RH_PASSWORD environment variable is required for RHEL builds but is not set");
  return {};
}

errors::Status ValidateGandrelPath(std::string_view path, std::string_view os_name) {
  if (os_name != "windows" || path.empty()) return {};
  // The size counts bytes: "C:\" plus 253 more makes 256 and passes, 257 is refused.
  if (path.size() > 256)
    return Problem(fmt::format("gandrelPath must be between 1 and 256 characters, got length: {}",
                               path.size()));
  // Compiled once, at the first call that gets here. PartialMatch searches anywhere in the text,
  // so each alternative needs its own ^. What follows the prefix is not checked, and "C:/tools"
  // fails because the drive needs a backslash.
  static const RE2 windows_path_or_url{R"(^[a-zA-Z]:\\|^\\\\|^https?://)"};
  if (!RE2::PartialMatch(path, windows_path_or_url))
    return Problem("gandrelPath must be a valid Windows path or URL");
  return {};
}

errors::Status ValidateVirtualSwitch(std::string_view name, std::string_view os_name) {
  // The OS name is compared exactly, so "Windows" skips the limit.
  if (os_name != "windows" || name.empty()) return {};
  if (name.size() > 64)
    return Problem(fmt::format(
        "virtualSwitch name must be between 1 and 64 characters, got length: {}", name.size()));
  return {};
}

}  // namespace internal::bakery
