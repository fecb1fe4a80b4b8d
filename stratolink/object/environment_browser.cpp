/*
 * Sends four configuration queries to the server and hands each answer back to the caller. Each
 * method fills a request record with this object's reference r_ and its own arguments, passes it
 * with the context and client to the matching generated call, and runs the outcome through
 * detail::Value together with the call's name. The methods write no member, so no call depends on
 * an earlier one.
 */
#include "stratolink/object/environment_browser.h"

#include "stratolink/object/calls.h"
#include "stratolink/object/host_system.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/QueryConfigOptionDescriptor.gen.h"
#include "stratolink/oxla25/types/records/QueryConfigOptionDescriptorResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryConfigOptionEx.gen.h"
#include "stratolink/oxla25/types/records/QueryConfigOptionExResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryConfigTarget.gen.h"
#include "stratolink/oxla25/types/records/QueryConfigTargetResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryTargetCapabilities.gen.h"
#include "stratolink/oxla25/types/records/QueryTargetCapabilitiesResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace rt = ::platform::rtype;

errors::Result<std::shared_ptr<oxtypes::ConfigTarget>> EnvironmentBrowser::QueryConfigTarget(
    const Context& ctx, const HostSystem* host) const {
  oxtypes::QueryConfigTarget req;
  req.This = r_;
  // The host arrives as a bare pointer, so a null one is left to detail::RefOf to handle.
  req.Host = detail::RefOf(host);
  auto res = detail::Value(methods::QueryConfigTarget(ctx, *c_, req), "QueryConfigTarget");
  // Returning here keeps the dereference below from touching a result that holds an error.
  if (!res) return errors::Fail(std::move(res.error()));
  return detail::Shared(*res);
}

errors::Result<std::shared_ptr<oxtypes::HostCapability>>
EnvironmentBrowser::QueryTargetCapabilities(const Context& ctx, const HostSystem* host) const {
  oxtypes::QueryTargetCapabilities req;
  req.This = r_;
  req.Host = detail::RefOf(host);
  auto res =
      detail::Value(methods::QueryTargetCapabilities(ctx, *c_, req), "QueryTargetCapabilities");
  if (!res) return errors::Fail(std::move(res.error()));
  return detail::Shared(*res);
}

// Goes out as QueryConfigOptionEx, so that is the name given to detail::Value; the optional spec
// is copied into the request as it is, set or unset.
errors::Result<std::shared_ptr<oxtypes::VirtualMachineConfigOption>>
EnvironmentBrowser::QueryConfigOption(
    const Context& ctx,
    const rt::Opt<oxtypes::EnvironmentBrowserConfigOptionQuerySpec>& spec) const {
  oxtypes::QueryConfigOptionEx req;
  req.This = r_;
  req.Spec = spec;
  auto res = detail::Value(methods::QueryConfigOptionEx(ctx, *c_, req), "QueryConfigOptionEx");
  if (!res) return errors::Fail(std::move(res.error()));
  return detail::Shared(*res);
}

errors::Result<rt::List<oxtypes::VirtualMachineConfigOptionDescriptor>>
EnvironmentBrowser::QueryConfigOptionDescriptor(const Context& ctx) const {
  oxtypes::QueryConfigOptionDescriptor req;
  req.This = r_;
  auto res = detail::Value(methods::QueryConfigOptionDescriptor(ctx, *c_, req),
                           "QueryConfigOptionDescriptor");
  if (!res) return errors::Fail(std::move(res.error()));
  // The list is returned by value; *res is an lvalue, so without the move it would be
  // copy-constructed.
  return std::move(*res);
}

}  // namespace stratolink::object
