/*
 * Runs one table of texts through ParseIP, IsIPv4Text, IsIPv4 and FormatIP. Accepted rows are
 * formatted again, which shows that different spellings of an address end in one text. Refused
 * rows must give no address and must not count as IPv4 text.
 */
#include "platform/gocompat/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::gocompat {
namespace {

TEST(ParseIP, TheFormsGoReadsAndNothingAroundThem) {
  using namespace std::string_literals;
  struct Case {
    // A std::string and not a C string, so that the rows with the s suffix keep their NUL byte and
    // what follows it.
    std::string text;
    const char* formatted;  // null: not an address
    bool v4;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::ffff:10.0.0.5", "10.0.0.5", true},
      {"::FFFF:a00:5", "10.0.0.5", true},  // the mapped form in hexadecimal groups
      {"fe80::1", "fe80::1", false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      // Not addresses.
      {"", nullptr, false},
      {"010.0.0.1", nullptr, false},  // leading zeros
      {"::ffff:010.0.0.5", nullptr, false},
      {"256.1.1.1", nullptr, false},
      {"1.2.3", nullptr, false},
      {"0x1.1.1.1", nullptr, false},
      {" 10.0.0.5", nullptr, false},
      {"10.0.0.5 ", nullptr, false},
      {"10.0.0.5/24", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"10.0.0.5\0junk"s, nullptr, false},  // read whole, not up to the NUL
      {"\0"s, nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {std::string(4096, '1'), nullptr, false},
      {"0000:0000:0000:0000:0000:ffff:10.0.0.5", "10.0.0.5", true},
      {"0000:0000:0000:0000:0000:ffff:10.0.0.5:", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = ParseIP(c.text);
    // Fatal on a mismatch, so the lines after the continue never compare with a null formatted.
    ASSERT_EQ(ip.has_value(), c.formatted != nullptr);
    // Stands before the continue to cover the refused rows too.
    EXPECT_EQ(IsIPv4Text(c.text), c.v4);
    if (!ip) continue;
    EXPECT_EQ(FormatIP(*ip), c.formatted);
    EXPECT_EQ(IsIPv4(*ip), c.v4);
  }
}

}  // namespace
}  // namespace platform::gocompat
