#pragma once
// The cluster client's type registry: every API group version that the client reads or writes,
// registered once at start-up in a fixed order.

#include <span>
#include <string_view>

#include "pkg/api/runtime/scheme.h"

namespace pkg::clusterclient {

namespace runtime = ::pkg::api::runtime;

/// One group version's registration step.
struct Registration {
  std::string_view group;
  std::string_view version;
  runtime::AddFunc add;
};

/// The registration steps of the client's registry, in the order they run (26).
std::span<const Registration> SchemeRegistrations();

/// Runs the steps on `scheme` in order. A failing step is neither reported nor retried: what it
/// added stays, and the next step runs all the same.
void RegisterAll(runtime::Scheme& scheme, std::span<const Registration> steps);

/// Fills the client's registry. The program calls it once at start, before any cluster client
/// exists; later calls do nothing.
void InitScheme();

/// The client's registry (filled on first use if InitScheme has not run); read-only afterwards.
const runtime::Scheme& GetScheme();

}  // namespace pkg::clusterclient
