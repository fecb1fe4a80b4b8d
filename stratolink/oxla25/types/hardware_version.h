#pragma once
// Virtual hardware versions: the generation of a virtual machine's emulated hardware.

#include <array>
#include <cstdint>

namespace stratolink::oxla25::types {

/// A virtual hardware version by its number; 0 is no version.
enum class HardwareVersion : std::uint8_t {};

/// Whether the version names one (is not 0).
constexpr bool IsValid(HardwareVersion v) { return v != HardwareVersion{0}; }

/// Whether the library accepts the version: 3 to 22, except 5.
constexpr bool IsSupported(HardwareVersion v) {
  const auto n = static_cast<std::uint8_t>(v);
  return IsValid(v) && n != 5 && n >= 3 && n <= 22;
}

/// Every supported version, ascending.
inline constexpr std::array<HardwareVersion, 19> supportedHardwareVersions = {
    HardwareVersion{3},  HardwareVersion{4},  HardwareVersion{6},  HardwareVersion{7},
    HardwareVersion{8},  HardwareVersion{9},  HardwareVersion{10}, HardwareVersion{11},
    HardwareVersion{12}, HardwareVersion{13}, HardwareVersion{14}, HardwareVersion{15},
    HardwareVersion{16}, HardwareVersion{17}, HardwareVersion{18}, HardwareVersion{19},
    HardwareVersion{20}, HardwareVersion{21}, HardwareVersion{22},
};

}  // namespace stratolink::oxla25::types
