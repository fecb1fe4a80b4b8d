#pragma once
// How a specification's headline settings differ from the defaults of the variant it names.

#include <string>

#include "pkg/types/bake_specs.h"
#include "platform/errors/errors.h"

namespace pkg::types {

/// A report of the OS image, Kubernetes image, disk size, Dravo version, image name and (when
/// both are Lumora) snapshot URL and update number that differ from the variant's defaults:
/// "Differences from variant:" then one "\n  <Setting>: <value> (variant: <default>)" per
/// difference, or "No differences from variant configuration". A text value holding a
/// character that is not printable (or a byte that is not UTF-8) is shown double-quoted with
/// Go's escapes. Lists, the OS name and version, the disk layout and the other OVF settings are
/// not compared. An unregistered variant gives "failed to get default specs for variant <id>: <cause>".
platform::errors::Result<std::string> DiffFromVariant(const AnyBakeSpecs& specs);

}  // namespace pkg::types
