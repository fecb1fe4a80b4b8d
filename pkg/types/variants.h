#pragma once
// The registry of variants: every supported operating system and version, with a complete
// default specification. It is filled before first use and never changes afterwards.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/types/bake_specs.h"
#include "pkg/types/variant_id.h"
#include "platform/errors/errors.h"

namespace pkg::types {

struct NewVariantEntry {
  types::VariantID ID;
  std::string Description;
  std::string Since;  ///< release of the baker that introduced the variant
  bool Deprecated = false;
  std::string DepMessage;  ///< empty when not deprecated
  /// A new specification holding the variant's defaults.
  std::function<std::unique_ptr<AnyBakeSpecs>()> Defaults;
};

/// Changes a specification made from a variant's defaults.
using SpecOption = std::function<platform::errors::Status(AnyBakeSpecs&)>;

/// The defaults of variant id with every option applied in order. All options run even when one
/// fails; then the result is "failed to apply spec options for variant <id>: " and every
/// option's error, one per line. An unregistered id gives "unknown variant: <id>".
platform::errors::Result<std::unique_ptr<AnyBakeSpecs>> NewSpecs(const VariantID& id,
                                                                 const std::vector<SpecOption>& options = {});

/// Copies of every registered variant, ordered by ID.
std::vector<NewVariantEntry> ListVariants();

}  // namespace pkg::types
