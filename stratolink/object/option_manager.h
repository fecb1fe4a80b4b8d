#pragma once
// A settings object of key-value options, such as a host's advanced options.

#include <memory>
#include <string_view>

#include "stratolink/object/common.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/OptionValue.gen.h"

namespace stratolink::object {

using OptionValueSlot = ::platform::rtype::Iface<oxtypes::OptionValue>;

class OptionManager : public Common {
 public:
  using Common::Common;

  /// The options a name selects, in the server's order (an empty name is not sent).
  errors::Result<::platform::rtype::List<OptionValueSlot>> Query(const Context& ctx, std::string_view name) const;
  /// Changes the options.
  errors::Status Update(const Context& ctx, const ::platform::rtype::List<OptionValueSlot>& values) const;
};

std::shared_ptr<OptionManager> NewOptionManager(ClientRef c, const oxtypes::ManagedObjectReference& ref);

}  // namespace stratolink::object
