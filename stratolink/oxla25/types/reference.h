#pragma once
// Managed-object references: copies and text forms, and references as hash keys.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"

namespace stratolink::oxla25::types {

/// A copy of the reference itself.
ManagedObjectReference Reference(const ManagedObjectReference& ref);
/// "Type:Value"; the server identity is not part of it.
std::string String(const ManagedObjectReference& ref);
/// Parses "Type:Value" (everything after the first colon is the value); false and unchanged
/// without a colon. The server identity is kept.
bool FromString(ManagedObjectReference& ref, std::string_view text);
/// "Type-" and the value escaped as a URL query component.
std::string Encode(const ManagedObjectReference& ref);

}  // namespace stratolink::oxla25::types

/// References as hash keys: all three texts count.
template <>
struct std::hash<stratolink::oxla25::types::ManagedObjectReference> {
  std::size_t operator()(const stratolink::oxla25::types::ManagedObjectReference& r) const;
};
