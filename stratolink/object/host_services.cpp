/*
 * Sends the operations on a host's firewall, services, clock and user accounts, each as a request
 * record filled in here and passed to the matching generated method. Each request carries r_ in
 * This, which names the object the host is to act on. Operations that change something give back a
 * status through StatusOf, and Query takes its answer out through Value. Info and Service build no
 * request of their own but read one property path through detail::Read. The methods are const and
 * keep nothing in the object, so a caller who wants to see the effect of a change has to ask
 * again.
 */
#include "stratolink/object/host_services.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/mo.h"
#include "stratolink/oxla25/types/records/CreateUser.gen.h"
#include "stratolink/oxla25/types/records/CreateUserResponse.gen.h"
#include "stratolink/oxla25/types/records/DisableRuleset.gen.h"
#include "stratolink/oxla25/types/records/DisableRulesetResponse.gen.h"
#include "stratolink/oxla25/types/records/EnableRuleset.gen.h"
#include "stratolink/oxla25/types/records/EnableRulesetResponse.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTime.gen.h"
#include "stratolink/oxla25/types/records/QueryDateTimeResponse.gen.h"
#include "stratolink/oxla25/types/records/RefreshFirewall.gen.h"
#include "stratolink/oxla25/types/records/RefreshFirewallResponse.gen.h"
#include "stratolink/oxla25/types/records/RemoveUser.gen.h"
#include "stratolink/oxla25/types/records/RemoveUserResponse.gen.h"
#include "stratolink/oxla25/types/records/RestartService.gen.h"
#include "stratolink/oxla25/types/records/RestartServiceResponse.gen.h"
#include "stratolink/oxla25/types/records/StartService.gen.h"
#include "stratolink/oxla25/types/records/StartServiceResponse.gen.h"
#include "stratolink/oxla25/types/records/StopService.gen.h"
#include "stratolink/oxla25/types/records/StopServiceResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateDateTime.gen.h"
#include "stratolink/oxla25/types/records/UpdateDateTimeConfig.gen.h"
#include "stratolink/oxla25/types/records/UpdateDateTimeConfigResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateDateTimeResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateServicePolicy.gen.h"
#include "stratolink/oxla25/types/records/UpdateServicePolicyResponse.gen.h"
#include "stratolink/oxla25/types/records/UpdateUser.gen.h"
#include "stratolink/oxla25/types/records/UpdateUserResponse.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;
namespace mo = ::stratolink::oxla25::mo;
namespace rt = ::platform::rtype;
using detail::StatusOf;
using detail::Value;

// ---- Firewall

errors::Status HostFirewallSystem::DisableRuleset(const Context& ctx, std::string_view id) const {
  // The id goes out as given. An empty or unknown one is not caught here, so the caller learns of
  // it only from the returned status.
  oxtypes::DisableRuleset req;
  req.This = r_;
  req.Id = id;
  return StatusOf(methods::DisableRuleset(ctx, *c_, req));
}

errors::Status HostFirewallSystem::EnableRuleset(const Context& ctx, std::string_view id) const {
  oxtypes::EnableRuleset req;
  req.This = r_;
  req.Id = id;
  return StatusOf(methods::EnableRuleset(ctx, *c_, req));
}

// Only This is filled in, and only a status comes back. A caller who wants the rule sets
// afterwards has to call Info.
errors::Status HostFirewallSystem::Refresh(const Context& ctx) const {
  oxtypes::RefreshFirewall req;
  req.This = r_;
  return StatusOf(methods::RefreshFirewall(ctx, *c_, req));
}

errors::Result<rt::Opt<oxtypes::HostFirewallInfo>> HostFirewallSystem::Info(
    const Context& ctx) const {
  // Only this path is asked for, so FirewallInfo is the one field of the record to rely on. Using
  // another field means reading its path too.
  auto fs = detail::Read<mo::HostFirewallSystem>(*this, ctx, "firewallInfo");
  if (!fs) return errors::Fail(std::move(fs.error()));
  // Success has two layers: the Result says that the read worked, the Opt inside it whether there
  // was anything to read. Callers must test both before using the rule sets. The record is local,
  // so its content is moved out rather than copied.
  return std::move(fs->FirewallInfo);
}

// ---- Services

errors::Status HostServiceSystem::Start(const Context& ctx, std::string_view id) const {
  oxtypes::StartService req;
  req.This = r_;
  req.Id = id;
  return StatusOf(methods::StartService(ctx, *c_, req));
}

errors::Status HostServiceSystem::Stop(const Context& ctx, std::string_view id) const {
  oxtypes::StopService req;
  req.This = r_;
  req.Id = id;
  return StatusOf(methods::StopService(ctx, *c_, req));
}

// A request of its own, not Stop followed by Start, so there is no half-done state between two
// calls for the caller to handle.
errors::Status HostServiceSystem::Restart(const Context& ctx, std::string_view id) const {
  oxtypes::RestartService req;
  req.This = r_;
  req.Id = id;
  return StatusOf(methods::RestartService(ctx, *c_, req));
}

// Both id and policy are string views, so the compiler does not notice if a caller swaps them. The
// service comes first, then the policy.
errors::Status HostServiceSystem::UpdatePolicy(const Context& ctx, std::string_view id,
                                               std::string_view policy) const {
  oxtypes::UpdateServicePolicy req;
  req.This = r_;
  req.Id = id;
  req.Policy = policy;
  return StatusOf(methods::UpdateServicePolicy(ctx, *c_, req));
}

errors::Result<rt::List<oxtypes::HostService>> HostServiceSystem::Service(
    const Context& ctx) const {
  // The path reaches one level into ServiceInfo, so just its Service list is requested. The rest
  // of ServiceInfo should not be used from this read.
  auto ss = detail::Read<mo::HostServiceSystem>(*this, ctx, "serviceInfo.service");
  if (!ss) return errors::Fail(std::move(ss.error()));
  // ServiceInfo is a plain member here, not an optional one as FirewallInfo is, so there is no
  // absent case to test and a host without services simply gives an empty list.
  return std::move(ss->ServiceInfo.Service);
}

// ---- Date and time

errors::Status HostDateTimeSystem::UpdateConfig(const Context& ctx,
                                                const oxtypes::HostDateTimeConfig& config) const {
  // The configuration is sent just as the caller built it. The current settings are not read or
  // merged in first.
  oxtypes::UpdateDateTimeConfig req;
  req.This = r_;
  req.Config = config;
  return StatusOf(methods::UpdateDateTimeConfig(ctx, *c_, req));
}

// Takes a point in time, whereas UpdateConfig takes the settings. The value is passed on without
// any conversion or range check.
errors::Status HostDateTimeSystem::Update(const Context& ctx, const rt::Time& date) const {
  oxtypes::UpdateDateTime req;
  req.This = r_;
  req.DateTime = date;
  return StatusOf(methods::UpdateDateTime(ctx, *c_, req));
}

errors::Result<rt::Time> HostDateTimeSystem::Query(const Context& ctx) const {
  oxtypes::QueryDateTime req;
  req.This = r_;
  // The method name is repeated as text, which the compiler does not tie to the method called, so
  // the two must be changed together.
  return Value(methods::QueryDateTime(ctx, *c_, req), "QueryDateTime");
}

// ---- Accounts

errors::Status HostAccountManager::Create(const Context& ctx,
                                          const oxtypes::HostAccountSpec& user) const {
  oxtypes::CreateUser req;
  req.This = r_;
  req.User = user;
  return StatusOf(methods::CreateUser(ctx, *c_, req));
}

// Takes the same record as Create but does not look the account up first. Whether it exists is
// left for the host to decide and report.
errors::Status HostAccountManager::Update(const Context& ctx,
                                          const oxtypes::HostAccountSpec& user) const {
  oxtypes::UpdateUser req;
  req.This = r_;
  req.User = user;
  return StatusOf(methods::UpdateUser(ctx, *c_, req));
}

// An account is picked by its name alone, which goes into UserName. No HostAccountSpec is needed
// to remove one.
errors::Status HostAccountManager::Remove(const Context& ctx, std::string_view name) const {
  oxtypes::RemoveUser req;
  req.This = r_;
  req.UserName = name;
  return StatusOf(methods::RemoveUser(ctx, *c_, req));
}

}  // namespace stratolink::object
