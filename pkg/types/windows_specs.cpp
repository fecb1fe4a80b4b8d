/*
 * Turns the Windows settings into text, a log value and JSON. The JSON of the whole is built by
 * calling ToJSON on each list entry, so an account's password goes through the masking in the
 * account's own form. The text of the whole gives just the two list sizes.
 */
#include "pkg/types/windows_specs.h"

#include <fmt/format.h>

namespace pkg::types {

namespace slog = platform::slog;

std::string WindowsAccountSpecs::String() const {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("WindowsAccountSpecs{{Name: {}, Group: {}, Password: {}}}", Name, Group, slog::Redacted);
}

slog::Value WindowsAccountSpecs::LogValue() const {
  return slog::Value::Group({slog::String("name", Name), slog::String("group", Group),
                             slog::String("password", slog::Redacted)});
}

nlohmann::ordered_json WindowsAccountSpecs::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = Name;
  // An unset password stays "" while a set one becomes the marker, so a reader can still tell the
  // two apart.
  j["password"] = Password.empty() ? std::string() : std::string(slog::Redacted);
  j["description"] = Description;
  j["display_name"] = DisplayName;
  j["group"] = Group;
  return j;
}

nlohmann::ordered_json WindowsRegistrySpec::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key"] = Key;
  j["name"] = Name;
  j["type"] = Type;
  j["string_value"] = StringValue;
  j["integer_value"] = IntegerValue;
  return j;
}

std::string WindowsSpecs::String() const {
  return fmt::format("WindowsSpecs{{Accounts: {}, Registries: {}}}", Accounts.size(), Registries.size());
}

nlohmann::ordered_json WindowsSpecs::ToJSON() const {
  auto list = [](const auto& items) {
    // A null list is written as JSON null, whereas an empty list that is not null falls through
    // and gives [].
    if (items.IsNull()) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : items) a.push_back(item.ToJSON());
    return a;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["accounts"] = list(Accounts);
  j["registries"] = list(Registries);
  j["gandrel_path"] = GandrelPath;
  j["virtual_switch"] = VirtualSwitch;
  j["ignore_goss_failures"] = IgnoreGossFailures;
  return j;
}

}  // namespace pkg::types
