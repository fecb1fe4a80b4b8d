/*
 * Checks "algorithm:hex" text and computes SHA-256 or SHA-512 digests with OpenSSL. ParseDigest
 * and Finish both produce lower-case hex, so a parsed digest and a computed one can be compared as
 * plain text. A Digester takes any number of Update calls and then one Finish; DigestOf does that
 * for data already in one piece.
 */
#include "platform/oci/digest.h"

#include <openssl/evp.h>

#include "platform/gocompat/strconv.h"
#include "platform/oci/http.h"

namespace platform::oci {

const errors::Error ErrDigestMismatch = errors::New("content does not match its digest");

namespace {

// Doubles as the list of supported algorithms: 0 means unknown, otherwise it is two hex digits per
// hash byte, so 32 bytes give 64.
size_t HexLength(std::string_view algorithm) {
  if (algorithm == "sha256") return 64;
  if (algorithm == "sha512") return 128;
  return 0;
}

}  // namespace

errors::Result<Digest> ParseDigest(std::string_view s) {
  auto colon = s.find(':');
  // ":abc" names no algorithm and is refused along with text that has no colon.
  if (colon == std::string_view::npos || colon == 0)
    return errors::Fail(errors::Errorf("invalid digest {}: invalid checksum digest format",
                                       gocompat::Quote(s, kMaxShownText)));
  std::string_view alg = s.substr(0, colon), hex = s.substr(colon + 1);
  size_t want = HexLength(alg);
  if (want == 0)
    return errors::Fail(errors::Errorf("invalid digest {}: unsupported digest algorithm",
                                       gocompat::Quote(s, kMaxShownText)));
  if (hex.size() != want)
    return errors::Fail(errors::Errorf("invalid digest {}: invalid checksum digest length",
                                       gocompat::Quote(s, kMaxShownText)));
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return errors::Fail(errors::Errorf("invalid digest {}: invalid checksum digest format",
                                         gocompat::Quote(s, kMaxShownText)));
  return Digest{std::string(alg), std::string(hex)};
}

struct Digester::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digester::Digester(std::string_view algorithm)
    : state_(std::make_unique<State>()), algorithm_(algorithm) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, algorithm == "sha512" ? EVP_sha512() : EVP_sha256(), nullptr);
}

// Defaulted here, where State is complete, because unique_ptr cannot delete a type that the header
// only declares.
Digester::~Digester() = default;
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;

void Digester::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Digest Digester::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0xa7 gives "a7".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return Digest{algorithm_, std::move(hex)};
}

Digest DigestOf(std::string_view data, std::string_view algorithm) {
  Digester d(algorithm);
  d.Update(data);
  return d.Finish();
}

}  // namespace platform::oci
