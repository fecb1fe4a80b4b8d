/*
 * Builds armored text with its own small writer and feeds it to the decoder, so that a round trip
 * has to return the original bytes. Damaged variants of the same text must each fail with a
 * particular message. The writer takes its checksum from Crc24 itself, so the fixed values in the
 * first test are what pins that function independently.
 */
#include "platform/armor/armor.h"

#include <gtest/gtest.h>

#include "platform/gocompat/base64.h"

namespace platform::armor {
namespace {

std::string Checksum(std::string_view bytes) {
  uint32_t c = Crc24(bytes);
  // High byte first, the order in which Decode puts the three bytes together again.
  std::string raw{static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
  return "=" + platform::gocompat::Base64Encode(raw);
}

// Wraps bytes the way gpg writes them: 64 columns, blank line after the headers.
std::string Armor(std::string_view type, std::string_view bytes, std::string_view checksum, std::string_view header = "") {
  std::string b64 = platform::gocompat::Base64Encode(bytes);
  // The header argument must bring its own blank line: "\n" gives no headers, while "" puts the
  // data straight after the BEGIN line.
  std::string out = fmt::format("-----BEGIN {}-----\n{}", type, header);
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  // An empty checksum leaves a blank line before END, which Decode adds to the data as nothing.
  out += std::string(checksum) + "\n";
  return out + fmt::format("-----END {}-----\n", type);
}

TEST(Armor, Crc24KnownValues) {
  // With no data the loop does not run, so the starting value comes back unchanged.
  EXPECT_EQ(Crc24(""), 0xB704CEu);
  EXPECT_EQ(Crc24("123456789"), 0x21CF02u);
}

TEST(Armor, DecodesBlocks) {
  std::string bytes;
  // Since 7 and 256 share no factor, the first 256 steps produce each byte value once. The 300
  // bytes become 400 Base64 characters, which wrap into seven lines.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::string armored = Armor(kPublicKeyType, bytes, Checksum(bytes), "Comment: made by hand\n\n");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", armored},
      {"leading text and crlf", "junk before\r\n\r\n" + std::string(armored)},
      {"no checksum", Armor(kPublicKeyType, bytes, "", "\n")},
      {"no blank line after begin", Armor(kPublicKeyType, bytes, Checksum(bytes))},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    if (std::string_view(c.name) == "leading text and crlf") {
      std::string crlf;
      for (char ch : text) {
        // The junk line already ends in "\r\n" and so becomes "\r\r\n", which checks that more
        // than one trailing '\r' is trimmed.
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      text = crlf;
    }
    auto block = Decode(text);
    ASSERT_TRUE(block) << c.name << ": " << block.error().Message();
    EXPECT_EQ(block->type, kPublicKeyType) << c.name;
    EXPECT_EQ(block->bytes, bytes) << c.name;
  }
  auto with_header = Decode(armored);
  ASSERT_TRUE(with_header);
  ASSERT_EQ(with_header->headers.size(), 1u);
  EXPECT_EQ(with_header->headers[0].second, "made by hand");
}

TEST(Armor, RefusesDamagedBlocks) {
  std::string bytes = "some key bytes";
  std::string good = Armor(kPublicKeyType, bytes, Checksum(bytes), "\n");
  std::string flipped = good;
  // The first line break ends the BEGIN line and the second is the blank line, so the data starts
  // right after it.
  char& first = flipped[flipped.find('\n', flipped.find('\n') + 1) + 1];  // first data character
  // The replacement is still valid Base64, so decoding succeeds and only the checksum can reveal
  // the change.
  first = first == 'A' ? 'B' : 'A';
  // The other-type case takes its offset from good, which works because its text is built from the
  // same arguments.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"no begin", "just text\n", "no BEGIN line"},
      {"no end", good.substr(0, good.find("-----END")), "no END line"},
      {"end of another type", Armor(kPublicKeyType, bytes, Checksum(bytes), "\n").replace(
                                  good.find("-----END ") + 9, 3, "XYZ"), "does not close"},
      {"wrong checksum", Armor(kPublicKeyType, bytes, Checksum("other"), "\n"), "checksum mismatch"},
      {"flipped data", flipped, "checksum mismatch"},
      {"bad base64", "-----BEGIN X-----\n\n@@@@\n-----END X-----\n", "malformed Base64"},
  };
  for (auto& c : cases) {
    auto block = Decode(c.text);
    ASSERT_FALSE(block) << c.name;
    EXPECT_NE(block.error().Message().find(c.message), std::string::npos) << c.name << ": " << block.error().Message();
  }
}

TEST(Armor, LooksArmored) {
  EXPECT_TRUE(LooksArmored("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_TRUE(LooksArmored("\n\r\n \t-----BEGIN PGP PUBLIC KEY BLOCK-----\r\nx"));
  EXPECT_FALSE(LooksArmored("x-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_FALSE(LooksArmored("\x99\x01\x0d"));
  // Nothing but blanks takes the early return, before any line is looked at.
  EXPECT_FALSE(LooksArmored(" \n "));
}

}  // namespace
}  // namespace platform::armor
