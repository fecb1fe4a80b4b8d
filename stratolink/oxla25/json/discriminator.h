#pragma once
// Type discriminators: how a polymorphic value names its concrete type in JSON ("_typeName"
// beside the members of a record or map, or "_typeName" and "_value" around any other value),
// and how such a name is read back into a type.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"
#include "platform/rtype/type.h"

namespace stratolink::oxla25::json {

/// Turns a plain type name into a type; consulted before the built-in names.
using DiscriminatorToTypeFunc = std::function<std::pair<platform::rtype::Type, bool>(std::string_view)>;
/// Gives the name written for a type; an empty name writes no type member.
using TypeToDiscriminatorFunc = std::function<std::string(platform::rtype::Type)>;

/// Where the encoder writes type members: bit 0 `root`, bit 1 `all`.
enum DiscriminatorEncodeMode : std::uint8_t {
  kDiscriminatorEncodeTypeNameRootValue = 1,   ///< the top-level value as if in an any-value slot
  kDiscriminatorEncodeTypeNameAllObjects = 2,  ///< every record and map carries its type member
};

/// A type's declared name without its package, else its text ("[]string", "*types.X").
std::string ShortName(platform::rtype::Type t);

/// Largest storage an array type name may ask for, in bytes.
inline constexpr std::int64_t kMaxDiscriminatorArrayBytes = 1 << 20;

/// Distinct list, array and map types that type names may make. Run-time types live as long as
/// the process, so a peer naming ever new ones ("[1]T", "[2]T", ...) would otherwise fill the
/// run-time type table; past this many, names of new ones are refused.
inline constexpr std::size_t kMaxDiscriminatorComposites = 4096;

/// Reads a type name: "T", "*T", "[N]T", "[]T", "map[K]T" over plain names resolved through fn
/// and then the built-in names. unknown, when given, is set when the name is a plain name that
/// neither knows (the error is then "json: invalid discriminator type: " and the name).
platform::errors::Result<platform::rtype::Type> ParseDiscriminatorType(std::string_view name,
                                                                       const DiscriminatorToTypeFunc& fn,
                                                                       bool* unknown = nullptr);

/// The reference type of t, from a process-wide cache.
platform::rtype::Type CachedPointerTo(platform::rtype::Type t);

}  // namespace stratolink::oxla25::json
