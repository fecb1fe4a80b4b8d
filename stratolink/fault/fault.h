#pragma once
// Whether an error is, or carries, a fault of the platform API of a given kind, looking through
// wrapped errors, localized faults, fault errors and the causes that faults name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"

namespace stratolink::fault {

/// A fault of the API: a reference to any record of the family of MethodFault.
using BaseMethodFault = ::platform::rtype::Iface<::stratolink::oxla25::types::MethodFault>;

/// An error that decides by itself whether it matches a fault; Is asks it before anything else.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool IsFault(const BaseMethodFault& target) const = 0;
};

/// An error that holds a localized fault (a task's error, say).
class LocalizedHolder {
 public:
  virtual ~LocalizedHolder() = default;
  /// The fault it holds, or null.
  virtual const ::stratolink::oxla25::types::LocalizedMethodFault* GetLocalizedMethodFault() const = 0;
};

/// An error that stands for one fault (the fault errors of the SOAP client).
class Holder {
 public:
  virtual ~Holder() = default;
  /// The fault, nil when there is none.
  virtual BaseMethodFault Fault() const = 0;
};

/// Whether err is, or carries, a fault of target's type. With a nil target: true exactly when
/// there is no error.
bool Is(const std::optional<::platform::errors::Error>& err, const BaseMethodFault& target);
/// The same for a fault value: a reference to a fault, a localized fault (by value or
/// reference), or any other value (which matches only a target equal to it).
bool Is(const ::platform::rtype::Any& value, const BaseMethodFault& target);

/// The longest part of a server's fault text that an error shows.
inline constexpr std::size_t kMaxFaultText = 4096;
/// A server's fault text as an error shows it: at most its first kMaxFaultText bytes, quoted
/// when they hold what a terminal would act on (a line feed, an escape sequence).
std::string ShownFaultText(std::string_view text);

/// Whether err itself stands for a fault whose own type is FileNotFound (not a type derived from
/// it or from FileFault, not one held as a cause or by an error that err wraps).
bool IsFileNotFound(const std::optional<::platform::errors::Error>& err);

}  // namespace stratolink::fault
