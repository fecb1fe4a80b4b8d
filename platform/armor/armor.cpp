/*
 * Reads an armored block by cutting the text into trimmed lines and walking them once with a
 * single index: to the BEGIN line, through the headers, then through the data to the END line.
 * Only then is the collected Base64 decoded and, if a checksum line was found, compared with the
 * CRC of the decoded bytes. LooksArmored shares the BEGIN test but looks at one line only.
 */
#include "platform/armor/armor.h"

#include <fmt/format.h>

#include "platform/gocompat/base64.h"

namespace platform::armor {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Dropping '\r' here lets text with CRLF line ends pass the exact comparisons made later.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

/// The type of a "-----BEGIN <type>-----" line; false when the line is not one.
bool BeginType(std::string_view line, std::string_view& type) {
  // The shortest line accepted has 16 characters, 11 of opening and 5 dashes, and yields an empty
  // type.
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size())
    return false;
  type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  return true;
}

/// Splits text into lines without their line breaks or trailing blanks.
std::vector<std::string_view> Lines(std::string_view text) {
  // The pieces are views into text, which must outlive them. A final line break adds no empty last
  // line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(TrimRight(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

uint32_t Crc24(std::string_view data) {
  uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= static_cast<uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // Bit 24 is the one just shifted out. The constant has that bit set too, so the XOR clears
      // it and the value stays within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

bool LooksArmored(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  std::string_view type;
  return BeginType(TrimRight(text.substr(0, text.find('\n'))), type);
}

errors::Result<Block> Decode(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  size_t i = 0;
  std::string_view type;
  while (i < lines.size() && !BeginType(lines[i], type)) ++i;
  if (i == lines.size()) return errors::Fail(errors::New("armor: no BEGIN line found"));
  Block block;
  block.type = std::string(type);
  ++i;
  // Header lines run up to the first blank line; a line that is no "Key: value" pair starts the
  // data of writers that leave the blank line out.
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) {
      ++i;
      break;
    }
    size_t colon = line.find(": ");
    // Base64 has no colon, so a data line cannot pass for a header. The dash test stops an END
    // line from being read as one.
    if (colon == std::string_view::npos || line.starts_with(kDashes)) break;
    block.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
  }
  std::string data;
  std::string_view checksum;
  bool ended = false;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with(kEnd)) {
      if (line != fmt::format("{}{}{}", kEnd, type, kDashes))
        return errors::Fail(errors::Errorf("armor: END line {:?} does not close a {:?} block", std::string(line),
                                           block.type));
      ended = true;
      break;
    }
    // Three checksum bytes make four Base64 characters, five with the '='. A line holding just
    // padding, "=" or "==", is shorter and is kept as data.
    if (line.starts_with('=') && line.size() == 5) {
      checksum = line.substr(1);
      continue;
    }
    if (!checksum.empty()) return errors::Fail(errors::New("armor: data after the checksum line"));
    data.append(line);
  }
  if (!ended) return errors::Fail(errors::Errorf("armor: no END line for the {:?} block", block.type));
  auto bytes = platform::gocompat::Base64Decode(data);
  if (!bytes) return errors::Fail(errors::New("armor: malformed Base64 data"));
  block.bytes = std::move(*bytes);
  if (!checksum.empty()) {
    auto decoded = platform::gocompat::Base64Decode(checksum);
    // The size must be tested before the three bytes are indexed below.
    if (!decoded || decoded->size() != 3) return errors::Fail(errors::New("armor: malformed checksum line"));
    const std::string& sum = *decoded;
    // The high byte comes first: 21 CF 02 gives 0x21CF02. Going through unsigned char stops a byte
    // of 0x80 or more from being sign-extended over the others.
    uint32_t want = (static_cast<uint32_t>(static_cast<unsigned char>(sum[0])) << 16) |
                    (static_cast<uint32_t>(static_cast<unsigned char>(sum[1])) << 8) |
                    static_cast<uint32_t>(static_cast<unsigned char>(sum[2]));
    uint32_t got = Crc24(block.bytes);
    if (want != got) return errors::Fail(errors::Errorf("armor: checksum mismatch: {:06x} written, {:06x} computed", want, got));
  }
  return block;
}

}  // namespace platform::armor
