#pragma once
// What OpenSSL's error queue says.

#include <string>

namespace platform::openssl {

/// The text of the first error queued on this thread, the queue emptied; "" when none is queued.
std::string TakeError();

}  // namespace platform::openssl
