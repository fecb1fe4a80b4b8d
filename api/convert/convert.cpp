/*
 * Carries a configuration from raw bytes to a bake specification: the path is cleaned, the bytes
 * are read under a size limit, decoded, defaulted in place and handed to a builder picked by OS
 * name. The Linux builders share one filling step, which itself starts with the base step; the
 * Windows builder uses only the base step and adds its own part. Order matters: defaults must be
 * applied before conversion, and the 64-bit check on the disk size must come before a builder
 * reads that size. Failures travel back as error results, and no state is kept between calls.
 */
#include "api/convert/convert.h"

#include <fmt/format.h>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/defaults.h"
#include "pkg/file/file.h"
#include "pkg/file/path.h"
#include "pkg/types/feature_flags.h"
#include "platform/fileio/oserror.h"
#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace api::convert {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace v1 = api::v1alpha1;
using platform::gocompat::Quote;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// In MiB, so 20480 is 20Gi. It stands in both for a size left out and for one below 1 MiB.
constexpr int64_t kDefaultDiskSizeMB = 20480;

// Keeps the difference between a list left out and a list given empty: the first stays null, the
// second becomes an empty, non-null list. T must be named by the caller, since it cannot be
// deduced; order and duplicates are kept.
template <typename T, typename U, typename F>
types::List<T> MapList(const v1::List<U>& in, F&& f) {
  if (!in) return {};
  std::vector<T> out;
  out.reserve(in->size());
  for (const auto& e : *in) out.push_back(f(e));
  return types::List<T>(std::move(out));
}

// Same rule as MapList for lists that need no change of element type: null stays null, so "suites:
// []" and no suites at all remain distinct.
types::List<std::string> CopyList(const v1::List<std::string>& in) {
  return in ? types::List<std::string>(*in) : types::List<std::string>();
}

// Rounds down to whole MiB: "1G" is 1000000000 bytes, and 1000000000 / 1048576 gives 953. Zero,
// negative and sub-MiB sizes fall to the default, so the result is at least 1. Value() cannot
// report overflow, which is why FromV1Alpha1 checks the range first.
int64_t ParseDiskSizeQuantityToMB(const std::optional<platform::quantity::Quantity>& size) {
  if (!size) return kDefaultDiskSizeMB;
  const int64_t bytes = size->Value();
  if (bytes < kMiB) return kDefaultDiskSizeMB;
  return bytes / kMiB;
}

// Three outcomes matter to readers of the result: a null pointer when no layout was given, a
// layout with a null Usr when the layout omits usr, and a filled Usr otherwise. Do not fold the
// first two together.
std::shared_ptr<types::DiskLayout> FromDiskLayout(const std::optional<v1::DiskLayout>& in) {
  if (!in) return nullptr;
  auto out = std::make_shared<types::DiskLayout>();
  if (in->Usr)
    out->Usr = std::make_shared<types::PartitionSpecs>(
        types::PartitionSpecs{in->Usr->Mode, in->Usr->Filesystem});
  return out;
}

// The part common to Linux and Windows. It fills the base fields in place and leaves the variant
// and any OS-specific fields to the caller.
void PopulateBaseSpecs(const v1::Image& img, types::BaseBakeSpecs& out) {
  const auto& spec = img.Spec;
  out.OSSpecs = {spec.OSSpec.Name, spec.OSSpec.Version, spec.OSSpec.Image};
  out.KubernetesSpec.Image = spec.KubernetesSpec.Image;
  out.DiskSpec.SizeMB = ParseDiskSizeQuantityToMB(spec.DiskSize);
  out.DiskSpec.Layout = FromDiskLayout(spec.DiskLayout);
  // Without defaulting, a missing customOVFProperties gives 0 here, the same as a block that is
  // present but empty.
  out.OVFSpec.DravoVersion = spec.CustomOVFProperties ? spec.CustomOVFProperties->Dravo.Version : 0;
  out.MetadataSpec.Name = img.ObjectMeta.Name;
}

// Extends PopulateBaseSpecs with what only Linux images carry. Optional blocks that are absent
// leave their part of out untouched, so its lists stay null.
void PopulateBaseLinuxSpecs(const v1::Image& img, types::BaseLinuxBakeSpecs& out) {
  PopulateBaseSpecs(img, out);
  const auto& spec = img.Spec;
  if (spec.Packages) {
    out.PackageSpec.Present =
        MapList<types::Package>(spec.Packages->Present, [](const v1::Package& p) {
          return types::Package{p.Name, p.Version};
        });
    out.PackageSpec.Absent =
        MapList<types::Package>(spec.Packages->Absent, [](const v1::Package& p) {
          // Removal goes by name alone, so a version written beside an absent package is dropped.
          return types::Package{p.Name, ""};
        });
  }
  if (spec.RepositorySpec) {
    const auto& r = *spec.RepositorySpec;
    auto& repos = out.RepoSpecs;
    repos.Repomds = MapList<types::Repomd>(r.Repomds, [](const v1::Repomd& m) {
      // Enabled is optional in the input, so a repository that does not mention it counts as
      // enabled. The initialiser is positional: the order here must follow the fields of
      // types::Repomd.
      return types::Repomd{m.Name,     m.BaseURL,  m.Enabled.value_or(true), m.SSLVerify,
                           m.Priority, m.Snapshot, m.SkipMdFilelists};
    });
    repos.Debs = MapList<types::Deb>(r.Debs, [](const v1::Deb& d) {
      // Suites and components keep null apart from empty through CopyList. The snapshot is brought
      // to one spelling, so true and " YES " both become "yes".
      return types::Deb{d.Name,
                        d.URL,
                        CopyList(d.Suites),
                        CopyList(d.Components),
                        d.GPGKey,
                        types::NormalizeDebSnapshot(d.Snapshot)};
    });
    repos.NuGets = MapList<types::NuGet>(r.NuGets, [](const v1::NuGet& n) {
      return types::NuGet{n.Name, n.Location};
    });
    repos.CustomRepoLifecycle = r.CustomRepoLifecycle;
    repos.BaseRepoLifecycle = r.BaseRepoLifecycle;
  }
  out.SysctlList = MapList<types::Sysctl>(spec.Sysctls, [](const v1::Sysctl& s) {
    return types::Sysctl{s.Key, s.Value};
  });
  out.KernelSpec.Parameters =
      MapList<types::KernelParam>(spec.KernelParameters, [](const v1::KernelParameter& p) {
        return types::KernelParam{p.Name, p.Value};
      });
  out.ServiceList = MapList<types::ServiceSpec>(spec.Services, [](const v1::ServiceOpts& s) {
    return types::ServiceSpec{s.Name, s.Status, s.Mask, s.Override};
  });
}

// Shared guard for the systems that have no field to hold a pin. An empty pin counts as none and
// passes.
errors::Status RefuseSnapshotPin(const v1::Image& img) {
  const auto& r = img.Spec.RepositorySpec;
  if (r && !r->SnapshotPin.empty())
    return errors::Fail(errors::New(
        fmt::format("api/convert: snapshotPin is only supported for Lumora/Ubuntu; got OS {}",
                    Quote(img.Spec.OSSpec.Name))));
  return {};
}

// Returns an empty string both when there is no repository block and when its pin is empty.
std::string SnapshotPin(const v1::Image& img) {
  return img.Spec.RepositorySpec ? img.Spec.RepositorySpec->SnapshotPin : std::string();
}

std::unique_ptr<types::AnyBakeSpecs> FromLumora(const v1::Image& img) {
  auto out = std::make_unique<types::LumoraBakeSpecs>();
  out->VariantID = types::VariantLumora5;
  PopulateBaseLinuxSpecs(img, *out);
  // For Lumora the pin is used as a repository URL, whereas Ubuntu takes the same input field as a
  // timestamp.
  out->SnapshotRepoURL = SnapshotPin(img);
  return out;
}

// Compares the whole string, so "24.04.1" and an empty version both give the 22.04 variant.
types::VariantID InferUbuntuVariant(const std::string& version) {
  return version == "24.04" ? types::VariantUbuntu2404 : types::VariantUbuntu2204;
}

std::unique_ptr<types::AnyBakeSpecs> FromUbuntu(const v1::Image& img) {
  auto out = std::make_unique<types::UbuntuBakeSpecs>();
  out->VariantID = InferUbuntuVariant(img.Spec.OSSpec.Version);
  // Only warns: the conversion goes on and the specification carries the empty image.
  if (img.Spec.OSSpec.Image.empty())
    platform::slog::Warn("ubuntu osSpec.image is empty after API defaulting", "os_version",
                         img.Spec.OSSpec.Version, "variant", out->VariantID.String());
  PopulateBaseLinuxSpecs(img, *out);
  out->SnapshotTimestamp = SnapshotPin(img);
  return out;
}

errors::Result<std::unique_ptr<types::AnyBakeSpecs>> FromRHEL(const v1::Image& img) {
  // Checked before anything is built, so a pinned image fails instead of losing its pin silently.
  if (auto st = RefuseSnapshotPin(img); !st) return errors::Fail(st.error());
  auto out = std::make_unique<types::RhelBakeSpecs>();
  out->VariantID = types::VariantRHEL9;
  PopulateBaseLinuxSpecs(img, *out);
  return out;
}

// Gathers Windows settings from three places in the spec: the optional properties block, the
// registry list and the OS block.
types::WindowsSpecs FromWindowsProperties(const v1::Image& img) {
  types::WindowsSpecs out;
  const auto& spec = img.Spec;
  if (spec.WindowsProperties) {
    out.Accounts = MapList<
        types::
            WindowsAccountSpecs>(spec.WindowsProperties->LocalAccounts, [](const v1::
                                                                               WindowsLocalAccount&
                                                                                   a) {
      return types::WindowsAccountSpecs{a.Name, a.Password, a.Description, a.DisplayName, a.Group};
    });
    out.IgnoreGossFailures = spec.WindowsProperties->IgnoreGossFailures;
  }
  // Outside the block above on purpose of scope: registries belong to the spec itself and are
  // copied even when windowsProperties is missing.
  out.Registries =
      MapList<types::WindowsRegistrySpec>(spec.WindowsRegistries, [](const v1::WindowsRegistry& r) {
        // A missing integer becomes 0 and can no longer be told from a written 0; Type and
        // StringValue travel beside it.
        return types::WindowsRegistrySpec{r.Key, r.Name, r.Type, r.StringValue,
                                          r.IntegerValue.value_or(0)};
      });
  out.GandrelPath = spec.OSSpec.GandrelPath;
  out.VirtualSwitch = spec.OSSpec.VirtualSwitch;
  return out;
}

errors::Result<std::unique_ptr<types::AnyBakeSpecs>> FromWindows(const v1::Image& img) {
  if (auto st = RefuseSnapshotPin(img); !st) return errors::Fail(st.error());
  auto out = std::make_unique<types::WindowsBakeSpecs>();
  out->VariantID = types::VariantWindows2022;
  // Only the base step runs, so packages, services, sysctls, kernel parameters and repositories in
  // the input do not reach a Windows specification.
  PopulateBaseSpecs(img, *out);
  out->WindowsSpec = FromWindowsProperties(img);
  return out;
}

}  // namespace

// Does not apply defaults itself; a caller that builds an Image in code must do so first if it
// wants them.
errors::Result<std::unique_ptr<types::AnyBakeSpecs>> FromV1Alpha1(const v1::Image* img) {
  if (img == nullptr) return errors::Fail(errors::New("api/convert: image must not be nil"));
  // A size beyond 64 bits of bytes would be cut to the largest value, a disk nobody asked for.
  if (const auto& size = img->Spec.DiskSize; size) {
    // Int64() reports what Value() would hide: "8Ei" is 2^63 bytes, one more than the largest
    // signed 64-bit number, and is refused here.
    if (auto bytes = size->Int64(); !bytes)
      return errors::Fail(
          errors::Errorf("api/convert: diskSize {}: {}", Quote(size->String()), bytes.error()));
  }
  const std::string& os = img->Spec.OSSpec.Name;
  if (os == "lumora") return FromLumora(*img);
  if (os == "ubuntu") return FromUbuntu(*img);
  if (os == "rhel") return FromRHEL(*img);
  if (os == "windows") return FromWindows(*img);
  return errors::Fail(errors::New(
      fmt::format("api/convert: unrecognised OS name {}; supported: lumora, ubuntu, rhel, windows",
                  Quote(os))));
}

errors::Result<std::unique_ptr<types::AnyBakeSpecs>> FromConfigFile(
    std::string_view path, const std::vector<Option>& options) {
  ConvertOptions opts;
  // The flag is read anew on each call and is only the starting value, since the options run after
  // it and can overwrite it.
  opts.allowUnknownFields =
      types::IsEnabled(types::NewFeatureFlags().get(), types::FFAllowUnknownFields);
  for (const auto& o : options) o(opts);

  const std::string clean = pkg::file::Clean(path);
  auto data = pkg::file::ReadFile(clean, MaxConfigFileBytes);
  if (!data)
    // The reader's error names the path too: it is named once, quoted.
    return errors::Fail(
        errors::WrapWith(fmt::format("reading config file {}: {}", Quote(clean),
                                     platform::fileio::TextWithoutPath(data.error(), clean)),
                         {data.error()}));
  if (data->empty())
    return errors::Fail(errors::New(fmt::format("config file {} is empty", Quote(clean))));
  const std::string source = "config file " + Quote(clean);

  auto codecs = v1::NewSchemeAndCodecs();
  if (!codecs)
    return errors::Fail(errors::Errorf("initializing v1alpha1 scheme: {}", codecs.error()));
  auto decoded = codecs->Decode(*data);
  if (!decoded) return errors::Fail(errors::Errorf("decoding {}: {}", source, decoded.error()));
  // A strict problem arrives beside a usable object, unlike a decoding error, so it can be
  // downgraded to a warning.
  if (decoded->Strict) {
    if (!opts.allowUnknownFields)
      return errors::Fail(errors::Errorf("decoding {}: {}", source, *decoded->Strict));
    platform::slog::Warn(
        "config contains unknown fields (ignored when BAKER_FF_ALLOW_UNKNOWN_FIELDS is set)",
        "source", source, "err", *decoded->Strict);
  }
  // Refers into decoded, which therefore has to outlive both the defaulting and the conversion
  // below.
  v1::Image& img = decoded->Object;
  v1::SetObjectDefaults_Image(img);
  return FromV1Alpha1(&img);
}

}  // namespace api::convert
