#pragma once
// The identifier of a registered variant: one supported operating system and version.

#include <compare>
#include <string>
#include <string_view>

namespace pkg::types {

class VariantID {
 public:
  VariantID() = default;
  VariantID(std::string id) : id_(std::move(id)) {}
  VariantID(std::string_view id) : id_(id) {}
  VariantID(const char* id) : id_(id) {}

  const std::string& String() const { return id_; }
  bool empty() const { return id_.empty(); }

  /// "lumora", "ubuntu", "rhel" or "windows" when the identifier begins with that word and a
  /// hyphen; otherwise empty.
  std::string OSFamily() const;
  bool IsWindows() const { return OSFamily() == "windows"; }
  bool IsLumora() const { return OSFamily() == "lumora"; }
  bool IsUbuntu() const { return OSFamily() == "ubuntu"; }
  bool IsRHEL() const { return OSFamily() == "rhel"; }

  auto operator<=>(const VariantID&) const = default;

 private:
  std::string id_;
};

inline constexpr char VariantLumora5[] = "lumora-5";
inline constexpr char VariantLumora5Snapshot[] = "lumora-5-snapshot";
inline constexpr char VariantLumora5Immutable[] = "lumora-5-immutable";
inline constexpr char VariantUbuntu2204[] = "ubuntu-22.04";
inline constexpr char VariantUbuntu2404[] = "ubuntu-24.04";
inline constexpr char VariantRHEL9[] = "rhel-9";
inline constexpr char VariantWindows2022[] = "windows-2022";

}  // namespace pkg::types
