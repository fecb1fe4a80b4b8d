/*
 * Classifies guest identifiers by trying five regular expressions in a fixed order. The first
 * match gives the family, and a text that matches none gets the "other" family.
 */
#include "stratolink/oxla25/types/guest_family.h"

#include <re2/re2.h>

#include <array>
#include <string>

namespace stratolink::oxla25::types {

namespace {

struct GuestFamilyPattern {
  RE2 pattern;
  std::string_view family;
};

// The patterns in the order they are tried, compiled by the first classification.
const std::array<GuestFamilyPattern, 5>& GuestFamilyPatterns() {
  // Built once and never deleted, so the patterns stay usable even while other static objects are
  // destroyed at exit.
  static const auto* patterns = new std::array<GuestFamilyPattern, 5>{{
      {RE2("(?i)^darwin.+$"), VirtualMachineGuestOsFamilyDarwinGuestFamily},
      {RE2("(?i)((^.*linux.*$)|(^(centos|coreos|debian|fedora|mandrake|mandriva|opensuse|redhat|"
           "rhel|suse|sles|"
           "ubuntu|corvanlumora).+$))"),
       VirtualMachineGuestOsFamilyLinuxGuest},
      {RE2("(?i)^solaris.+$"), VirtualMachineGuestOsFamilySolarisGuest},
      {RE2("(?i)^netware.+$"), VirtualMachineGuestOsFamilyNetwareGuest},
      {RE2("(?i)^win.+$"), VirtualMachineGuestOsFamilyWindowsGuest},
  }};
  return *patterns;
}

}  // namespace

VirtualMachineGuestOsFamily GuestIDToFamily(std::string_view id) {
  // Order decides: "solarislinux" fails darwin and matches Linux before solaris is tried.
  for (const auto& p : GuestFamilyPatterns())
    if (RE2::PartialMatch(id, p.pattern)) return {std::string(p.family)};
  return {std::string(VirtualMachineGuestOsFamilyOtherGuestFamily)};
}

VirtualMachineGuestOsFamily ToFamily(const VirtualMachineGuestOsIdentifier& id) {
  // Picks the header's template, which passes id.value to the function above.
  return GuestIDToFamily(id);
}

}  // namespace stratolink::oxla25::types
