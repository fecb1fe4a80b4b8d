#pragma once
// Label and annotation rules of the Kubernetes API: qualified names, label values, DNS-1123
// subdomains and the total size of annotations.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/validation/field.h"

namespace pkg::api::validation {

/// The largest total size of an object's annotations (keys and values), in bytes.
inline constexpr std::size_t kTotalAnnotationSizeLimit = 256 * 1024;

/// What is wrong with a qualified name ("prefix/name" or "name"); empty when valid.
std::vector<std::string> IsQualifiedName(std::string_view value);
/// What is wrong with a lower-case RFC 1123 subdomain; empty when valid.
std::vector<std::string> IsDNS1123Subdomain(std::string_view value);
/// What is wrong with a label value; empty when valid.
std::vector<std::string> IsValidLabelValue(std::string_view value);

/// Invalid keys and values of a label map, at `path`, in key order; none for an absent map.
ErrorList ValidateLabels(const std::map<std::string, std::string>* labels, const Path& path);
ErrorList ValidateLabels(const std::optional<std::map<std::string, std::string>>& labels, const Path& path);
/// Invalid keys (compared in lower case) of an annotation map, then a size error, at `path`;
/// none for an absent map.
ErrorList ValidateAnnotations(const std::map<std::string, std::string>* annotations, const Path& path);
ErrorList ValidateAnnotations(const std::optional<std::map<std::string, std::string>>& annotations,
                              const Path& path);

}  // namespace pkg::api::validation
