#pragma once
// Records of the front end shared between the cluster client and the management-server client.

#include <string>

namespace pkg::frontendtypes {

/// A virtual-machine template of the platform and the node image it holds.
struct NimbaraVirtualMachine {
  std::string name;
  std::string moid;
  std::string ova_version;
  std::string distro_name;
  std::string distro_version;
  std::string distro_arch;
  bool is_template = false;
};

}  // namespace pkg::frontendtypes
