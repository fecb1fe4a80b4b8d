#pragma once
// The guest operating-system family of a guest identifier.

#include <string_view>

#include "stratolink/oxla25/types/records/VirtualMachineGuestOsFamily.gen.h"
#include "stratolink/oxla25/types/records/VirtualMachineGuestOsIdentifier.gen.h"

namespace stratolink::oxla25::types {

/// The family of a guest identifier, listed or not: darwin, Linux, solaris, netware and windows
/// are tried in this order, each a case-insensitive pattern over the whole text ("darwin" and
/// "win" need at least one more character; Linux is any text holding "linux" or one of the
/// distribution words followed by more); no match gives "otherGuestFamily".
VirtualMachineGuestOsFamily GuestIDToFamily(std::string_view id);

/// The same for any of the package's text types (an enumeration value, a named text).
template <class T>
requires requires(const T& t) { std::string_view(t.value); }
VirtualMachineGuestOsFamily GuestIDToFamily(const T& id) {
  return GuestIDToFamily(std::string_view(id.value));
}

/// The family of a guest identifier (`GuestIDToFamily`).
VirtualMachineGuestOsFamily ToFamily(const VirtualMachineGuestOsIdentifier& id);

}  // namespace stratolink::oxla25::types
