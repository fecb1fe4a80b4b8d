#pragma once
// Overrides applied to a variant's defaults while NewSpecs makes them. Each constructor keeps
// its value; the option writes it into the specification when run, unchecked, and refuses a
// specification type it does not know with a message naming that type.

#include <cstdint>
#include <string>

#include "pkg/types/variants.h"

namespace pkg::types {

/// The Kubernetes distribution image. Any of the four specification types.
SpecOption WithKubernetesImage(std::string image);
/// The base OS image. Any of the four specification types.
SpecOption WithOSImage(std::string image);
/// The disk size in MiB, written as given (0 and negative included).
SpecOption WithDiskSizeMB(int64_t size_mb);
/// The snapshot repository URL; Lumora only.
SpecOption WithSnapshotURL(std::string url);
/// The snapshot update number; Lumora only.
SpecOption WithSnapshotUpdateNumber(std::string number);
/// The image name. Any of the four specification types.
SpecOption WithMetadataName(std::string name);
/// Replaces the whole OVF record (version, CPUs, memory and a copy of the properties).
SpecOption WithOVFProperties(OVFSpecs ovf);

}  // namespace pkg::types
