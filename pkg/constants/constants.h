#pragma once
// Tables relating the fields of a topology-based cluster object, as dotted paths, to the
// variable names of the flat cluster-configuration format. Filled once, read-only afterwards.

#include <map>
#include <set>
#include <string>

namespace pkg::constants {

/// Path to variable name; an empty name means the field has no variable.
using VariablePaths = std::map<std::string, std::string>;

/// The infrastructure providers with tables.
const std::set<std::string>& ProviderNames();
/// Fields common to every provider.
const VariablePaths& CommonVariablePaths();
/// Fields of the virtualization platform, the common ones included.
const VariablePaths& PlatformVariablePaths();
/// Per-worker machine-type overrides to the node variable's path.
const std::map<std::string, std::string>& NodeOverridePaths();
/// Fields whose values are lists in the cluster object.
const std::set<std::string>& ListValuedPaths();
/// Each provider's table ("nimbara" to PlatformVariablePaths itself).
const std::map<std::string, const VariablePaths*>& PlatformVariablePathsByProvider();

}  // namespace pkg::constants
