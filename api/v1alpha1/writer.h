#pragma once
// Writing an Image back into the configuration format: the JSON form with the format's omit
// rules, and its JSON and YAML texts as the configuration tools write them.
//
// Every key is left out when empty (false, 0, "", an absent value, an absent or empty list or
// map), except gandrelPath, which is always written, and the records spec, osSpec and
// kubernetesSpec, which are left out when all they hold is empty; dravo is left out when its
// version is 0. Keys follow the format's declared order; metadata is Kubernetes object metadata
// and carries "creationTimestamp": null, as Kubernetes objects always do.

#include <nlohmann/json.hpp>
#include <string>

#include "api/v1alpha1/types.h"
#include "platform/errors/errors.h"

namespace api::v1alpha1 {

/// The JSON form of img.
nlohmann::ordered_json ToJSON(const Image& img);

/// The JSON text of img, keys in declared order.
std::string MarshalJSON(const Image& img);

/// The YAML text of img: its JSON form converted to YAML, keys sorted in the encoder's order.
platform::errors::Result<std::string> MarshalYAML(const Image& img);

}  // namespace api::v1alpha1
