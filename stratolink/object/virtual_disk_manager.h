#pragma once
// The server's virtual disk manager: works on virtual disk files by name.

#include <memory>

#include "stratolink/object/common.h"

namespace stratolink::object {

class VirtualDiskManager : public Common {
 public:
  using Common::Common;
};

/// The disk manager that the client's service content names. A service content without one
/// gives a wrapper on an empty reference, whose calls the server refuses.
std::shared_ptr<VirtualDiskManager> NewVirtualDiskManager(ClientRef c);

}  // namespace stratolink::object
