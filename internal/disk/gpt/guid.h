#pragma once
// GUIDs as the partition table stores them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace internal::disk::gpt {

/// A GUID held in the byte order of its text form (AABBCCDD-EEFF-...).
struct GUID {
  std::array<uint8_t, 16> bytes{};

  /// Upper-case text form, 36 characters.
  std::string String() const;
  /// The on-disk form: the first three groups little-endian, the rest as written.
  std::array<uint8_t, 16> DiskBytes() const;
  bool IsZero() const;
  bool operator==(const GUID&) const = default;
};

/// Parses "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" in either case; nothing when malformed.
std::optional<GUID> ParseGUID(std::string_view text);

/// A random version-4 GUID from the kernel's random source.
GUID RandomGUID();

}  // namespace internal::disk::gpt
