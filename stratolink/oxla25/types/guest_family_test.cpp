#include "stratolink/oxla25/types/guest_family.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace stratolink::oxla25::types {
namespace {

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(GuestFamilyTest, Identifiers) {
  struct Case {
    std::string id;
    std::string_view family;
  };
  const Case cases[] = {
      {"windows9Guest", VirtualMachineGuestOsFamilyWindowsGuest},
      {"winNTGuest", VirtualMachineGuestOsFamilyWindowsGuest},
      {"windows11_64Guest", VirtualMachineGuestOsFamilyWindowsGuest},
      {"darwin64Guest", VirtualMachineGuestOsFamilyDarwinGuestFamily},
      {"darwinGuest", VirtualMachineGuestOsFamilyDarwinGuestFamily},
      {"rhel8_64Guest", VirtualMachineGuestOsFamilyLinuxGuest},
      {"redhatGuest", VirtualMachineGuestOsFamilyLinuxGuest},
      {"otherLinux64Guest", VirtualMachineGuestOsFamilyLinuxGuest},
      {"corvanLumora64Guest", VirtualMachineGuestOsFamilyLinuxGuest},
      {"solaris11_64Guest", VirtualMachineGuestOsFamilySolarisGuest},
      {"netware6Guest", VirtualMachineGuestOsFamilyNetwareGuest},
      {"freebsd12_64Guest", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"freebsd14_64Guest", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"asianux8_64Guest", VirtualMachineGuestOsFamilyOtherGuestFamily},
      // A word alone is not enough, except "linux", which may stand anywhere.
      {"darwin", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"ubuntu", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"win", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"linux", VirtualMachineGuestOsFamilyLinuxGuest},
      {"", VirtualMachineGuestOsFamilyOtherGuestFamily},
      // "." matches no line feed and "$" only the very end.
      {"darwin\n", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"darwin\nx", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"linux\n", VirtualMachineGuestOsFamilyOtherGuestFamily},
      {"x\nlinux", VirtualMachineGuestOsFamilyOtherGuestFamily},
      // The first family in the order darwin, Linux, solaris, netware, windows wins.
      {"darwinlinux", VirtualMachineGuestOsFamilyDarwinGuestFamily},
      {"solarislinux", VirtualMachineGuestOsFamilyLinuxGuest},
      {"winlinux", VirtualMachineGuestOsFamilyLinuxGuest},
      {"netwarewin", VirtualMachineGuestOsFamilyNetwareGuest},
      // Case folds by Unicode's simple folding (U+017F long s is an s, U+212A Kelvin a k); a byte
      // that is no UTF-8 is no character, so "." does not match it.
      {"\u017Folaris10Guest", VirtualMachineGuestOsFamilySolarisGuest},
      {"\u017Fles12Guest", VirtualMachineGuestOsFamilyLinuxGuest},
      {"solaris\xFF", VirtualMachineGuestOsFamilyOtherGuestFamily},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuestIDToFamily(c.id).value, c.family) << c.id;
    EXPECT_EQ(GuestIDToFamily(AsciiUpper(c.id)).value, c.family) << AsciiUpper(c.id);
    EXPECT_EQ(ToFamily(VirtualMachineGuestOsIdentifier{c.id}).value, c.family) << c.id;
  }
  // A NUL is a character like any other; a megabyte takes no other road.
  EXPECT_EQ(GuestIDToFamily(std::string_view("win\0", 4)).value,
            VirtualMachineGuestOsFamilyWindowsGuest);
  const std::string long_tail(1 << 20, 'x');
  EXPECT_EQ(GuestIDToFamily("darwin" + long_tail).value,
            VirtualMachineGuestOsFamilyDarwinGuestFamily);
  EXPECT_EQ(GuestIDToFamily(long_tail + "LINUX" + long_tail).value,
            VirtualMachineGuestOsFamilyLinuxGuest);
  EXPECT_EQ(GuestIDToFamily(long_tail + "\nwin").value,
            VirtualMachineGuestOsFamilyOtherGuestFamily);
  // Any of the package's text types.
  EXPECT_EQ(GuestIDToFamily(VirtualMachineGuestOsFamily{"winX"}).value,
            VirtualMachineGuestOsFamilyWindowsGuest);
  EXPECT_EQ(GuestIDToFamily("rhel9_64Guest").value, VirtualMachineGuestOsFamilyLinuxGuest);
}

TEST(GuestFamilyTest, EveryListedIdentifier) {
  std::map<std::string, int> families;
  for (const auto& id : VirtualMachineGuestOsIdentifier::Values()) ++families[ToFamily(id).value];
  const std::map<std::string, int> want = {
      {std::string(VirtualMachineGuestOsFamilyWindowsGuest), 38},
      {std::string(VirtualMachineGuestOsFamilyLinuxGuest), 101},
      {std::string(VirtualMachineGuestOsFamilyDarwinGuestFamily), 18},
      {std::string(VirtualMachineGuestOsFamilySolarisGuest), 7},
      {std::string(VirtualMachineGuestOsFamilyNetwareGuest), 3},
      {std::string(VirtualMachineGuestOsFamilyOtherGuestFamily), 43},
  };
  EXPECT_EQ(families, want);
}

}  // namespace
}  // namespace stratolink::oxla25::types
