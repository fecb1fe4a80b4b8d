/*
 * One-shot form of Hasher, for callers that already hold all the bytes.
 */
#include "platform/buildengine/definition/digest.h"

namespace platform::buildengine::definition {

std::string Sha256Digest(std::string_view bytes) { return oci::DigestOf(bytes, "sha256").String(); }

}  // namespace platform::buildengine::definition
