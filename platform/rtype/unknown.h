#pragma once
// A value that came under a type name the reader does not know (a newer peer's type), or under
// no type name at all, where a slot of any value was to receive it. The decoders keep it by that
// name in the slot, so that a slot of any value reads alike from every codec; the encoders refuse
// to write it again (what it held is gone), and code that needs the value fails naming the type.

#include <string>

#include "platform/rtype/type.h"

namespace platform::rtype {

struct AnyData;

struct UnknownValue {
  /// The type name as the peer wrote it; empty when it named none.
  std::string TypeName;

  /// "rtype.UnknownValue": a record of one text field.
  static Type rtype_();
  static bool Is(Type t) { return t.package() == rtype_().package(); }
  friend bool operator==(const UnknownValue&, const UnknownValue&) = default;

  /// How messages name the type: its name quoted as gocompat::Quote quotes it (cut short past 256
  /// bytes), or "no type name".
  std::string Described() const;
};

/// The unknown value a slot of any value holds, or null when it holds another value or none.
const UnknownValue* HeldUnknown(const AnyData& a);
/// The type of what a slot of any value holds as messages name it: its text ("types.AboutInfo"),
/// "<nil>" for none, and for an unknown value its name described and " (unknown)".
std::string HeldTypeText(const AnyData& a);

}  // namespace platform::rtype
