#pragma once
// The conversions of this version to the hub and back in a type registry: one entry per record
// of this version and direction, keyed by the two versions' record types.

#include <span>

#include "pkg/api/runtime/scheme.h"
#include "platform/errors/errors.h"

namespace gantrix::api::v1alpha2 {

/// The 210 conversions in registration order: for each record name, this version to the hub then
/// back, as generated conversions, leaving out those written by hand; then the ones written by
/// hand, in the order of their functions' names.
std::span<const ::pkg::api::runtime::Conversion> ConversionTable();

/// Registers ConversionTable() in `scheme`; the second step of this version's scheme builder.
::platform::errors::Status RegisterConversions(::pkg::api::runtime::Scheme& scheme);

/// Registers `table` in order, each entry as generated or written by hand. The first entry the
/// registry refuses ends the registration with the registry's error; those before it stay.
::platform::errors::Status RegisterConversionTable(::pkg::api::runtime::Scheme& scheme,
                                                   std::span<const ::pkg::api::runtime::Conversion> table);

}  // namespace gantrix::api::v1alpha2
