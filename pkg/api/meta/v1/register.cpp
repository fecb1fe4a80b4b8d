/*
 * Registers the standard kinds of an API group version as generic objects. The records are static
 * and differ only in name; AddToGroupVersion hands them to the scheme under the versions they
 * belong to.
 */
#include "pkg/api/meta/v1/register.h"

#include <nlohmann/json.hpp>

#include "pkg/api/meta/v1/unstructured.h"

namespace pkg::api::meta::v1 {

namespace {

// The final false marks a non-list, so MakeUnstructured builds an Unstructured even for names
// ending in "List".
constexpr runtime::RecordType Generic(std::string_view name) {
  return {name, "v1", {}, &codec::kUnstructured, &MakeUnstructured, false};
}

constinit const runtime::RecordType kWatchEvent = Generic("WatchEvent");
constinit const runtime::RecordType kOptions[] = {
    Generic("ListOptions"),   Generic("GetOptions"),    Generic("DeleteOptions"),
    Generic("CreateOptions"), Generic("UpdateOptions"), Generic("PatchOptions"),
};
constinit const runtime::RecordType kUnversioned[] = {
    Generic("Status"), Generic("APIVersions"), Generic("APIGroupList"), Generic("APIGroup"), Generic("APIResourceList"),
};

}  // namespace

// Stops at the first refusal and returns it; kinds added before that stay in the scheme.
errors::Status AddToGroupVersion(runtime::Scheme& scheme, const runtime::GroupVersion& gv) {
  if (auto st = scheme.AddKnownType(gv, kWatchEvent); !st) return st;
  if (auto st = scheme.AddKnownType({gv.group, std::string(kInternalVersion)}, kWatchEvent); !st) return st;
  for (const auto& t : kOptions)
    if (auto st = scheme.AddKnownType(gv, t); !st) return st;
  // The unversioned kinds go here whatever `gv` is.
  const runtime::GroupVersion core{"", "v1"};
  for (const auto& t : kUnversioned)
    if (auto st = scheme.AddKnownType(core, t); !st) return st;
  return {};
}

}  // namespace pkg::api::meta::v1
