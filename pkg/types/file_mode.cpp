/*
 * Writes a mode as text, going from the highest bit to the lowest.
 */
#include "pkg/types/file_mode.h"

#include <string_view>

namespace pkg::types {

std::string FileModeString(FileMode m) {
  // The letters of bits 31 down to 19.
  constexpr std::string_view kTypes = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kTypes.size(); ++i)
    if (m & (1u << (31 - i))) out += kTypes[i];
  if (out.empty()) out += '-';
  constexpr std::string_view kPerm = "rwxrwxrwx";
  // For 0644, bits 8, 7, 5 and 2 are set, giving rw-r--r--.
  for (size_t i = 0; i < kPerm.size(); ++i) out += (m & (1u << (8 - i))) ? kPerm[i] : '-';
  return out;
}

}  // namespace pkg::types
