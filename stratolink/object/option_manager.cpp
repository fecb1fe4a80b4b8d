/*
 * Reads and changes key-value options by remote calls. Query and Update each fill a request with
 * the wrapper's own reference, send it through the client the wrapper holds, and pass the outcome
 * to a helper: Query hands back the list of options, Update just success or failure. Neither keeps
 * anything between calls.
 */
#include "stratolink/object/option_manager.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/QueryOptions.gen.h"
#include "stratolink/oxla25/types/records/QueryOptionsResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateOptions.gen.h"
#include "stratolink/oxla25/types/records/UpdateOptionsResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;

errors::Result<rt::List<OptionValueSlot>> OptionManager::Query(const Context& ctx, std::string_view name) const {
  oxtypes::QueryOptions req;
  req.This = r_;
  req.Name = name;
  return detail::Value(methods::QueryOptions(ctx, *c_, req), "QueryOptions");
}

errors::Status OptionManager::Update(const Context& ctx, const rt::List<OptionValueSlot>& values) const {
  oxtypes::UpdateOptions req;
  req.This = r_;
  req.ChangedValue = values;
  return detail::StatusOf(methods::UpdateOptions(ctx, *c_, req));
}

}  // namespace stratolink::object
