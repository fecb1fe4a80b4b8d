#pragma once
// From a bake specification back to a bake configuration: the Image that, read again, gives
// the same specification as far as the configuration format can hold it.

#include <memory>
#include <optional>

#include "api/v1alpha1/types.h"
#include "pkg/types/bake_specs.h"
#include "platform/errors/errors.h"

namespace api::convert {

/// A new Image of specs: metadata holds only the name; packages, repositorySpec,
/// customOVFProperties (Dravo version not 0) and diskLayout appear only when the specification
/// has something for them; windowsProperties always for Windows. The OVF properties, CPUs,
/// memory, bake mode, NuGet repositories, files, add-on layers, the Lumora snapshot update
/// number and the layout's root file system have no key and are dropped. Fails for no specs
/// ("specs cannot be nil") and for a disk size whose bytes do not fit in 64 bits.
platform::errors::Result<std::unique_ptr<v1alpha1::Image>> ToV1Alpha1(const pkg::types::AnyBakeSpecs* specs);

/// The configuration's disk layout of layout: none for none, else one whose usr is copied from
/// the /usr partition when there is one.
std::optional<v1alpha1::DiskLayout> toDiskLayout(const pkg::types::DiskLayout* layout);

}  // namespace api::convert
