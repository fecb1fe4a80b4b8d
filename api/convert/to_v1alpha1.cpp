/*
 * Builds a configuration Image from a bake specification by copying fields across one section at a
 * time. ToV1Alpha1 checks the pointer and the disk size first, fills the parts that all variants
 * share, then uses dynamic casts to pick the Linux or Windows writer. The snapshot pin comes last,
 * because WriteLinux assigns the repository section as a whole and would overwrite a pin set
 * earlier. Lists pass through ToList, which turns an empty list into an absent one.
 */
#include "api/convert/to_v1alpha1.h"

#include <limits>

namespace api::convert {

namespace errors = platform::errors;
namespace types = pkg::types;
namespace v1 = api::v1alpha1;

namespace {

constexpr int64_t kBytesPerMiB = 1024 * 1024;

// Entries of a list, or no list at all when there are none.
template <typename T, typename U, typename F>
v1::List<T> ToList(const types::List<U>& in, F&& each) {
  // Absent and empty are different states of the result: nullopt keeps the key out of the written
  // file, while an empty vector would be a list that is present.
  if (in.empty()) return std::nullopt;
  std::vector<T> out;
  out.reserve(in.size());
  for (const auto& e : in) out.push_back(each(e));
  return out;
}

v1::List<std::string> ToTexts(const types::List<std::string>& in) {
  return ToList<std::string>(in, [](const std::string& s) { return s; });
}

v1::Package ToPackage(const types::Package& p) { return v1::Package{p.Name, p.Version}; }

void WriteLinux(const types::AnyLinuxBakeSpecs& specs, v1::Spec& out) {
  const auto& packages = specs.Packages();
  // One non-empty list is enough to create the section; the other then stays absent inside it
  // through ToList.
  if (!packages.Present.empty() || !packages.Absent.empty())
    out.Packages = v1::PackageSpec{ToList<v1::Package>(packages.Present, ToPackage),
                                   ToList<v1::Package>(packages.Absent, ToPackage)};

  const auto& repos = specs.Repositories();
  // NuGets are not part of this test, so a specification whose repositories are NuGets alone gets
  // no section.
  if (!repos.Repomds.empty() || !repos.Debs.empty() || !repos.CustomRepoLifecycle.empty() ||
      !repos.BaseRepoLifecycle.empty()) {
    v1::RepositorySpec r;
    r.CustomRepoLifecycle = repos.CustomRepoLifecycle;
    r.BaseRepoLifecycle = repos.BaseRepoLifecycle;
    r.Repomds = ToList<v1::Repomd>(repos.Repomds, [](const types::Repomd& m) {
      return v1::Repomd{m.Name, m.BaseURL, m.Enabled, m.SSLVerify, m.Priority, m.Snapshot, m.SkipMdFilelists};
    });
    r.Debs = ToList<v1::Deb>(repos.Debs, [](const types::Deb& d) {
      return v1::Deb{d.Name, d.URL, ToTexts(d.Suites), ToTexts(d.Components), d.GPGKey, d.Snapshot};
    });
    out.RepositorySpec = std::move(r);
  }

  // These three lists need no guard of their own, since ToList already leaves an empty one absent.
  out.Sysctls = ToList<v1::Sysctl>(specs.Sysctls(), [](const types::Sysctl& s) { return v1::Sysctl{s.Key, s.Value}; });
  out.KernelParameters = ToList<v1::KernelParameter>(
      specs.Kernel().Parameters, [](const types::KernelParam& p) { return v1::KernelParameter{p.Key, p.Value}; });
  out.Services = ToList<v1::ServiceOpts>(specs.Services(), [](const types::ServiceSpec& s) {
    return v1::ServiceOpts{s.Name, s.Status, s.Mask, s.Override};
  });
}

void WriteWindows(const types::WindowsSpecs& win, v1::Spec& out) {
  out.OSSpec.GandrelPath = win.GandrelPath;
  out.OSSpec.VirtualSwitch = win.VirtualSwitch;
  v1::WindowsProperties props;
  props.IgnoreGossFailures = win.IgnoreGossFailures;
  props.LocalAccounts = ToList<v1::WindowsLocalAccount>(win.Accounts, [](const types::WindowsAccountSpecs& a) {
    return v1::WindowsLocalAccount{a.Name, a.Password, a.Description, a.DisplayName, a.Group};
  });
  // Assigned without a condition, so a Windows image has this section even with no accounts and
  // the flag off.
  out.WindowsProperties = std::move(props);
  out.WindowsRegistries = ToList<v1::WindowsRegistry>(win.Registries, [](const types::WindowsRegistrySpec& r) {
    return v1::WindowsRegistry{r.Key, r.Name, r.Type, r.StringValue, r.IntegerValue};
  });
}

// Adds the pin to the section WriteLinux made, or creates a section for it alone. An empty pin
// changes nothing, so it never causes an empty section.
void SetSnapshotPin(v1::Spec& out, const std::string& pin) {
  if (pin.empty()) return;
  if (!out.RepositorySpec) out.RepositorySpec.emplace();
  out.RepositorySpec->SnapshotPin = pin;
}

}  // namespace

std::optional<v1::DiskLayout> toDiskLayout(const types::DiskLayout* layout) {
  if (!layout) return std::nullopt;
  v1::DiskLayout out;
  // A layout without a usr partition still returns a value, which is written as an empty object
  // and so differs from no layout at all.
  if (layout->Usr) out.Usr = v1::PartitionSpec{layout->Usr->Mode, layout->Usr->Filesystem};
  return out;
}

errors::Result<std::unique_ptr<v1::Image>> ToV1Alpha1(const types::AnyBakeSpecs* specs) {
  if (!specs) return errors::Fail(errors::New("specs cannot be nil"));
  const int64_t size_mb = specs->Disk().SizeMB;
  // Dividing the limits avoids overflowing in the check itself. The largest size accepted is 2^43
  // - 1 MB; 2^43 MB times 2^20 would be 2^63, one more than int64_t holds.
  if (size_mb > std::numeric_limits<int64_t>::max() / kBytesPerMiB ||
      size_mb < std::numeric_limits<int64_t>::min() / kBytesPerMiB)
    return errors::Fail(errors::Errorf("disk size {} MB is out of range", size_mb));

  auto img = std::make_unique<v1::Image>();
  img->TypeMeta = {v1::APIVersion, v1::KindImage};
  img->ObjectMeta.Name = specs->Metadata().Name;
  auto& spec = img->Spec;
  spec.OSSpec.Name = specs->OS().Name;
  spec.OSSpec.Version = specs->OS().Version;
  spec.OSSpec.Image = specs->OS().Image;
  spec.KubernetesSpec.Image = specs->Kubernetes().Image;
  spec.DiskSize = platform::quantity::Quantity::FromInt64(size_mb * kBytesPerMiB, platform::quantity::Format::kBinarySI);
  spec.DiskLayout = toDiskLayout(specs->Disk().Layout.get());
  if (const int64_t dravo = specs->OVF().DravoVersion; dravo != 0)
    spec.CustomOVFProperties = v1::CustomOVFProperties{v1::Dravo{dravo}};

  // The casts are independent tests, not alternatives: an Ubuntu specification with packages goes
  // through WriteLinux here and through the pin step below.
  if (const auto* linux_specs = dynamic_cast<const types::AnyLinuxBakeSpecs*>(specs)) WriteLinux(*linux_specs, spec);
  if (const auto* windows = dynamic_cast<const types::WindowsBakeSpecs*>(specs)) WriteWindows(windows->Windows(), spec);

  if (const auto* lumora = dynamic_cast<const types::LumoraBakeSpecs*>(specs))
    SetSnapshotPin(spec, lumora->SnapshotRepoURL);
  if (const auto* ubuntu = dynamic_cast<const types::UbuntuBakeSpecs*>(specs))
    SetSnapshotPin(spec, ubuntu->SnapshotTimestamp);
  return img;
}

}  // namespace api::convert
