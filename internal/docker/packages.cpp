/*
 * Turns the package and repository parts of a specification into what the build steps use: install
 * and remove lists, repository flags and file-name slugs. The functions hold no shared state.
 * MergePackages joins names and versions through FormatPackage but checks nothing itself; refusing
 * a text that is not one argument is the job of CheckPackageSpecs, a separate call. Faults come
 * back as error values, and no partly filled configuration is returned with one.
 */
#include "internal/docker/packages.h"

#include <fmt/format.h>

#include "pkg/types/validate.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "platform/slog/logger.h"

namespace internal::docker {

namespace errors = platform::errors;
namespace slog = platform::slog;
using pkg::types::List;
using pkg::types::Package;

std::string FormatPackage(std::string_view name, std::string_view version, std::string_view separator) {
  if (version.empty()) return std::string(name);
  std::string out(name);
  out += separator;
  out += version;
  return out;
}

MergedPackages MergePackages(const std::vector<std::string>& baseline, const List<Package>& present,
                             const List<Package>& absent, std::string_view separator) {
  MergedPackages out;
  out.install = baseline;
  out.install.reserve(baseline.size() + present.size());
  for (const auto& p : present) out.install.push_back(FormatPackage(p.Name, p.Version, separator));
  if (!absent.empty()) {
    // Engages the optional with an empty list before filling it; without absent packages it stays
    // disengaged, which a caller can tell from an empty list.
    out.remove.emplace();
    for (const auto& p : absent) out.remove->push_back(p.Name);
  }
  return out;
}

void LogCustomPackagesInfo(std::string_view label, size_t count) {
  if (count < 1) return;
  slog::Info(fmt::format("Installing baseline + custom packages for {}", label), "custom_packages",
             static_cast<int64_t>(count));
}

namespace {

errors::Status CheckList(const List<Package>& list, std::string_view which) {
  using platform::gocompat::Quote;
  for (const auto& p : list) {
    // An empty fault text means accepted. The name is judged before the version, so a version
    // error quotes a name that has already passed.
    if (auto fault = pkg::types::PackageTextFault(p.Name); !fault.empty())
      return errors::Fail(errors::Errorf("docker: {} package name {} {}", which, Quote(p.Name), fault));
    if (auto fault = pkg::types::PackageTextFault(p.Version); !fault.empty())
      return errors::Fail(
          errors::Errorf("docker: version {} of {} package {} {}", Quote(p.Version), which, Quote(p.Name), fault));
  }
  return {};
}

}  // namespace

errors::Status CheckPackageSpecs(const pkg::types::PackageSpecs& packages) {
  // Present packages come first and the first fault ends the check, so a specification with
  // several faults reports just one.
  if (auto s = CheckList(packages.Present, "present"); !s) return s;
  return CheckList(packages.Absent, "absent");
}

errors::Result<std::shared_ptr<LinuxRepositoryConfig>> generateRepositoryLifecycleFlags(
    std::vector<std::any> package_srcs, const List<pkg::types::Repomd>&, const List<pkg::types::Deb>&,
    const List<pkg::types::NuGet>&, const pkg::types::RepositoryLifecycle& custom,
    const pkg::types::RepositoryLifecycle& base) {
  auto cfg = std::make_shared<LinuxRepositoryConfig>();
  if (base == "remove") {
    cfg->DisableDefaultRepos = true;
  } else if (base == "reenableAfterBake") {
    cfg->DisableDefaultRepos = true;
    cfg->ReenableDefaultRepos = true;
  } else if (base != "alwaysKeep" && !base.empty()) {
    return errors::Fail(errors::Errorf(
        "unknown repository lifecycle state for Base Repos: {} (valid values: remove, reenableAfterBake, alwaysKeep)",
        base));
  }
  slog::Debug(fmt::format("Base Repo lifecycle set to {}, so setting DisableDefaultRepos={} and ReenableDefaultRepos={}",
                          base, cfg->DisableDefaultRepos, cfg->ReenableDefaultRepos));

  if (custom == "remove") {
    cfg->RemoveCustomRepos = true;
  } else if (custom != "alwaysKeep" && !custom.empty()) {
    return errors::Fail(errors::Errorf(
        "unknown lifecycle state for custom repos: {} (valid values: remove, alwaysKeep)", custom));
  }
  slog::Debug(
      fmt::format("Custom Repo lifecycle set to {}, so setting removeCustomRepos={}", custom, cfg->RemoveCustomRepos));

  // Reached only when both lifecycle values are accepted. The list was taken by value, so it can
  // be moved on instead of copied again.
  cfg->PackageSrcs = std::move(package_srcs);
  return cfg;
}

std::string toSlugCase(std::string_view name) {
  std::string out;
  bool pending_blank = false;
  for (char c : name) {
    if (platform::gocompat::IsSpaceASCII(c)) {
      // A blank before any output sets nothing, and a blank at the end is never written because
      // the dash waits for a next character: "  My \t Repo " becomes "my-repo".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += '-';
    pending_blank = false;
    out += platform::gocompat::ToLowerASCII(c);
  }
  return out;
}

}  // namespace internal::docker
