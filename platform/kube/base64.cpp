/*
 * Hands Base64 work to gocompat, dropping spaces and tabs first from text that is to be decoded.
 */
#include "platform/kube/base64.h"

#include "platform/gocompat/base64.h"

namespace platform::kube {

std::string Base64Encode(std::string_view data) { return gocompat::Base64Encode(data); }

errors::Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\t') clean += c;
  return gocompat::Base64Decode(clean);
}

}  // namespace platform::kube
