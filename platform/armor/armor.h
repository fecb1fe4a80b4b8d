#pragma once
// OpenPGP ASCII armor: the "-----BEGIN <type>-----" block around Base64 data, with its optional
// header lines and its CRC-24 checksum line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::armor {

/// The block type of an OpenPGP public key.
inline constexpr std::string_view kPublicKeyType = "PGP PUBLIC KEY BLOCK";

struct Block {
  std::string type;  ///< the text between "BEGIN " and the closing dashes
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;  ///< the decoded data
};

/// The OpenPGP CRC-24 of data.
uint32_t Crc24(std::string_view data);

/// Decodes the first armored block of text. Text before the BEGIN line is skipped; a missing
/// checksum line is accepted, a wrong one is an error, and so is a missing END line or an END
/// line naming another type.
errors::Result<Block> Decode(std::string_view text);

/// Whether text, after leading blanks, tabs and line breaks, starts with an armor BEGIN line.
bool LooksArmored(std::string_view text);

}  // namespace platform::armor
