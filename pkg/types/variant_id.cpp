/*
 * Derives the operating system family from the start of an identifier.
 */
#include "pkg/types/variant_id.h"

namespace pkg::types {

std::string VariantID::OSFamily() const {
  for (std::string_view family : {"lumora", "ubuntu", "rhel", "windows"}) {
    // The size check keeps the hyphen's index inside the text, so a bare "lumora" gives "".
    if (id_.size() > family.size() && id_.starts_with(family) && id_[family.size()] == '-')
      return std::string(family);
  }
  return "";
}

}  // namespace pkg::types
