/*
 * Fills the gaps of a decoded Image in place, first its type metadata and then its spec. What
 * counts as missing depends on the type: an empty string, a zero priority or an unset optional.
 * Filled values no longer look missing, so a second run changes nothing.
 */
#include "api/v1alpha1/defaults.h"

namespace api::v1alpha1 {

namespace {
constexpr char kAlwaysKeep[] = "alwaysKeep";
}

void SetDefaults_Image(Image& obj) {
  if (obj.TypeMeta.APIVersion.empty()) obj.TypeMeta.APIVersion = APIVersion;
  if (obj.TypeMeta.Kind.empty()) obj.TypeMeta.Kind = KindImage;
}

void SetDefaults_Spec(Spec& obj) {
  if (!obj.DiskSize)
    obj.DiskSize = platform::quantity::Quantity::FromInt64(DefaultDiskSizeBytes,
                                                           platform::quantity::Format::kDecimalSI);
  if (!obj.CustomOVFProperties)
    obj.CustomOVFProperties.emplace().Dravo.Version = DefaultDravoVersion;
  if (!obj.RepositorySpec) {
    obj.RepositorySpec.emplace();
    obj.RepositorySpec->CustomRepoLifecycle = kAlwaysKeep;
    obj.RepositorySpec->BaseRepoLifecycle = kAlwaysKeep;
  } else {
    auto& repos = *obj.RepositorySpec;
    if (repos.CustomRepoLifecycle.empty()) repos.CustomRepoLifecycle = kAlwaysKeep;
    if (repos.BaseRepoLifecycle.empty()) repos.BaseRepoLifecycle = kAlwaysKeep;
    if (repos.Repomds) {
      for (auto& r : *repos.Repomds) {
        // Tests whether a value was given, not the value itself, so an explicit false stays false.
        if (!r.Enabled) r.Enabled = true;
        // A plain number cannot tell a written 0 from a missing key, so both become 99.
        if (r.Priority == 0) r.Priority = DefaultRepomdPriority;
        r.SSLVerify = true;
      }
    }
  }
  if (!obj.WindowsProperties) obj.WindowsProperties = WindowsProperties{};
}

void SetObjectDefaults_Image(Image& obj) {
  SetDefaults_Image(obj);
  SetDefaults_Spec(obj.Spec);
}

}  // namespace api::v1alpha1
