/*
 * Turns the oldest queued OpenSSL error into text, taking its code before the clear discards it.
 */
#include "platform/openssl/errors.h"

#include <openssl/err.h>

namespace platform::openssl {

std::string TakeError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace platform::openssl
