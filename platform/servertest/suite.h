#pragma once
// Server-test suites: a main suite file and the files it includes under "gossfile", each a text
// template rendered with the variables (".Vars.<key>"), read as YAML and merged into one suite
// document. Includes are relative to the including file's folder; a file is read once however
// often it is named. Checks merge by type (package, service, file, command, ...), a later file's
// entry replacing an earlier one of the same type and key; top-level keys that are no check
// type are dropped. The document comes out as YAML for a main file ending in ".yaml" or ".yml", as JSON
// for ".json"; any other extension is refused.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::servertest {

using Json = nlohmann::ordered_json;

/// Largest suite or variables file read.
inline constexpr std::size_t kMaxFileSize = 16u << 20;
/// Deepest chain of includes.
inline constexpr int kMaxIncludeDepth = 32;

enum class Format { kYAML, kJSON };

struct Config {
  std::string main_file;
  Format format = Format::kYAML;
  /// The variables file's top-level keys, each replaced by the inline variables' key of the
  /// same name.
  Json vars = Json::object();
};

/// Reads the variables file (YAML; none when the path is empty) and the inline variables (a JSON
/// object; none when empty) into a configuration for main_file. Errors: an unsupported
/// extension, an unreadable or malformed variables file, inline variables that are no object.
errors::Result<Config> NewConfig(const std::string& main_file, const std::string& vars_file, std::string_view inline_vars);

/// Renders the suite of config into one document. Errors name the file and, for template and
/// YAML errors, the line.
errors::Result<std::string> Render(const Config& config);

/// The check types of the suite format.
bool IsCheckType(std::string_view key);

}  // namespace platform::servertest
