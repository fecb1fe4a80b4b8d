/*
 * Connects the v1alpha1 release records to the shared conversion templates. The release's
 * ConvertTo and ConvertFrom hand the template a lambda for the plain object conversion, and the
 * template puts the restoring and storing of conversion data around it. The list methods call the
 * list conversion directly and handle no conversion data themselves.
 */
#include "apis/run/v1alpha1/types.h"

#include "apis/run/util/conversion/release.h"

namespace apis::run::v1alpha1 {

namespace hub = ::apis::run::v1alpha3;
namespace conversion = ::apis::run::util::conversion;

// Each separator comes with its own part, the slash with the repository and the colon with the
// tag, so an empty part leaves no stray mark. The name is appended even when empty.
std::string ContainerImage::String() const {
  std::string out;
  if (!repository.empty()) out += repository + "/";
  out += name;
  if (!tag.empty()) out += ":" + tag;
  return out;
}

::platform::errors::Status Convert_v1alpha1_MirelKubernetesReleaseSpec_To_v1alpha3_MirelKubernetesReleaseSpec(
    const MirelKubernetesReleaseSpec& in, hub::MirelKubernetesReleaseSpec* out, ::pkg::api::runtime::ConversionScope*) {
  conversion::ReleaseSpecToHub(in, out);
  return {};
}

::platform::errors::Status Convert_v1alpha3_MirelKubernetesReleaseSpec_To_v1alpha1_MirelKubernetesReleaseSpec(
    const hub::MirelKubernetesReleaseSpec& in, MirelKubernetesReleaseSpec* out, ::pkg::api::runtime::ConversionScope* s) {
  // Fills the members whose shape differs from the hub's; the generated call after it writes into
  // the same record, and its status is the result.
  conversion::ReleaseSpecFromHub(in, out);
  return autoConvert_v1alpha3_MirelKubernetesReleaseSpec_To_v1alpha1_MirelKubernetesReleaseSpec(in, out, s);
}

::platform::errors::Status MirelKubernetesRelease::ConvertTo(hub::MirelKubernetesRelease* dst) {
  return conversion::ReleaseConvertTo(*this, dst, [](const MirelKubernetesRelease& in, hub::MirelKubernetesRelease* out) {
    return Convert_v1alpha1_MirelKubernetesRelease_To_v1alpha3_MirelKubernetesRelease(in, out, nullptr);
  });
}

::platform::errors::Status MirelKubernetesRelease::ConvertFrom(hub::MirelKubernetesRelease* src) {
  return conversion::ReleaseConvertFrom(this, *src, [](const hub::MirelKubernetesRelease& in, MirelKubernetesRelease* out) {
    return Convert_v1alpha3_MirelKubernetesRelease_To_v1alpha1_MirelKubernetesRelease(in, out, nullptr);
  });
}

::platform::errors::Status MirelKubernetesReleaseList::ConvertTo(hub::MirelKubernetesReleaseList* dst) const {
  return Convert_v1alpha1_MirelKubernetesReleaseList_To_v1alpha3_MirelKubernetesReleaseList(*this, dst, nullptr);
}

::platform::errors::Status MirelKubernetesReleaseList::ConvertFrom(const hub::MirelKubernetesReleaseList* src) {
  return Convert_v1alpha3_MirelKubernetesReleaseList_To_v1alpha1_MirelKubernetesReleaseList(*src, this, nullptr);
}

}  // namespace apis::run::v1alpha1
