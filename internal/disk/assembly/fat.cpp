/*
 * Cuts a FAT volume id out of UUID text and formats one for display, without checking for
 * hexadecimal digits.
 */
#include "internal/disk/assembly/fat.h"

#include <cctype>

namespace internal::disk::assembly {

std::string VFATVolumeID(std::string_view uuid) {
  std::string id;
  for (char c : uuid)
    if (c != '-') id += c;
  if (id.size() >= 8) id.resize(8);
  return id;
}

std::string FATDisplayUUID(std::string_view volume_id) {
  std::string out;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char c : volume_id) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (out.size() != 8) return out;
  return out.substr(0, 4) + "-" + out.substr(4);
}

}  // namespace internal::disk::assembly
