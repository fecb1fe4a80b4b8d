#pragma once
// The Windows part of a bake specification: local accounts, registry values and guest settings.
// Account passwords never leave in clear: text, log and JSON forms show "[REDACTED]".

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/types/nullable.h"
#include "platform/slog/value.h"

namespace pkg::types {

/// Type of a Windows registry value.
using WindowsRegistryType = std::string;
inline constexpr char WindowsRegistryDWORD[] = "DWORD";
inline constexpr char WindowsRegistryQWORD[] = "QWORD";
inline constexpr char WindowsRegistrySZ[] = "SZ";
inline constexpr char WindowsRegistryBinary[] = "Binary";
inline constexpr char WindowsRegistryMultiSZ[] = "MULTI_SZ";
inline constexpr char WindowsRegistryNone[] = "NONE";

struct WindowsAccountSpecs {
  std::string Name;
  std::string Password;  ///< secret
  std::string Description;
  std::string DisplayName;
  std::string Group;

  /// "WindowsAccountSpecs{Name: <name>, Group: <group>, Password: [REDACTED]}".
  std::string String() const;
  /// Group of name, group and password (always redacted).
  platform::slog::Value LogValue() const;
  /// Keys name, password, description, display_name, group; a set password reads [REDACTED].
  nlohmann::ordered_json ToJSON() const;
};

struct WindowsRegistrySpec {
  std::string Key;
  std::string Name;
  WindowsRegistryType Type;
  std::string StringValue;   ///< for text types
  int64_t IntegerValue = 0;  ///< for number types

  /// Keys key, name, type, string_value, integer_value.
  nlohmann::ordered_json ToJSON() const;
};

struct WindowsSpecs {
  List<WindowsAccountSpecs> Accounts;
  List<WindowsRegistrySpec> Registries;
  std::string GandrelPath;    ///< Windows path or URL of the guest tools
  std::string VirtualSwitch;  ///< virtual switch name
  bool IgnoreGossFailures = false;

  /// "WindowsSpecs{Accounts: <n>, Registries: <n>}".
  std::string String() const;
  /// Keys accounts, registries, gandrel_path, virtual_switch, ignore_goss_failures.
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace pkg::types
