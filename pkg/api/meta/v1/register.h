#pragma once
// The standard kinds that every API group version carries in a type registry.

#include "pkg/api/runtime/scheme.h"

namespace pkg::api::meta::v1 {

/// Adds to `scheme`, for `gv`: the watch event (also under the group's internal version) and the
/// request option kinds (list, get, delete, create, update and patch options); and once, under
/// the core group's v1, the unversioned status and discovery kinds. They are generic objects.
errors::Status AddToGroupVersion(runtime::Scheme& scheme, const runtime::GroupVersion& gv);

/// The version name under which a group's internal kinds are registered.
inline constexpr std::string_view kInternalVersion = "__internal";

}  // namespace pkg::api::meta::v1
