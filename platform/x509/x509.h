#pragma once
// X.509 certificates as records: the DER bytes, the subject and issuer names with their typed
// attributes, the validity bounds; and the blocks of PEM text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/gocompat/timefmt.h"

namespace platform::x509 {

/// The PKCS #9 e-mail attribute.
inline constexpr std::string_view kOIDEmailAddress = "1.2.840.113549.1.9.1";

/// One attribute of a name: its object identifier in dotted form and its value as UTF-8 text.
struct AttributeTypeAndValue {
  std::string type;
  std::string value;
  friend bool operator==(const AttributeTypeAndValue&, const AttributeTypeAndValue&) = default;
};

/// A distinguished name: the values of the common kinds, and every attribute in order.
struct Name {
  std::vector<std::string> country, organization, organizational_unit;
  std::vector<std::string> locality, province, street_address, postal_code;
  std::string serial_number;
  /// The last common name of the name.
  std::string common_name;
  /// Every attribute of a parsed name, in certificate order.
  std::vector<AttributeTypeAndValue> names;
  friend bool operator==(const Name&, const Name&) = default;
};

/// A parsed certificate.
struct Certificate {
  /// The DER bytes it was parsed from.
  std::string raw;
  Name subject, issuer;
  /// Validity bounds, in UTC.
  gocompat::ZonedTime not_before, not_after;
};

/// Parses one DER certificate; bytes after it are an error too ("x509: …").
errors::Result<std::shared_ptr<const Certificate>> ParseCertificate(std::string_view der);

/// A block of PEM text.
struct PEMBlock {
  std::string type;
  std::string bytes;
};

/// The first PEM block of text, whatever its type; none when text holds no block that decodes.
std::optional<PEMBlock> DecodePEM(std::string_view text);

}  // namespace platform::x509
