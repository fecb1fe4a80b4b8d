#include "stratolink/object/common.h"

#include "platform/gocompat/path.h"
#include "stratolink/object/calls.h"
#include "stratolink/object/task.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/types/records/Destroy_Task.gen.h"
#include "stratolink/oxla25/types/records/Destroy_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/Rename_Task.gen.h"
#include "stratolink/oxla25/types/records/Rename_TaskResponse.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValue.gen.h"
#include "stratolink/oxla25/types/records/SetCustomValueResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"
#include "stratolink/property/collector.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;

std::string Common::String() const {
  std::string s = oxtypes::String(r_);
  if (InventoryPath.empty()) return s;
  return s + " @ " + InventoryPath;
}

std::string Common::Name() const {
  if (InventoryPath.empty()) return {};
  return ::platform::gocompat::PathBase(InventoryPath);
}

errors::Status Common::Properties(const Context& ctx, const oxtypes::ManagedObjectReference& ref,
                                  const ::platform::rtype::List<std::string>& paths, ::platform::rtype::Type dst_type,
                                  void* dst) const {
  return ::stratolink::property::DefaultCollector(c_)->Retrieve(
      ctx, ::platform::rtype::List<oxtypes::ManagedObjectReference>{ref}, paths, dst_type, dst);
}

errors::Result<std::string> Common::ObjectName(const Context& ctx) const {
  ::platform::rtype::List<oxtypes::ObjectContent> content;
  if (auto st = Properties(ctx, r_, {"name"}, &content); !st) return errors::Fail(st.error());
  for (const auto& o : content)
    for (const auto& p : o.PropSet) {
      if (const auto* name = p.Val.As<std::string>()) return *name;
      return errors::Fail(errors::Errorf("{}: the name is of type {}, not text", String(),
                                         p.Val.IsNil() ? std::string("<nil>") : p.Val.type().String()));
    }
  return std::string();
}

errors::Result<std::shared_ptr<Task>> Common::Destroy(const Context& ctx) const {
  oxtypes::Destroy_Task req;
  req.This = r_;
  return detail::Started(c_, methods::Destroy_Task(ctx, *c_, req), "Destroy_Task");
}

errors::Result<std::shared_ptr<Task>> Common::Rename(const Context& ctx, std::string_view name) const {
  oxtypes::Rename_Task req;
  req.This = r_;
  req.NewName = name;
  return detail::Started(c_, methods::Rename_Task(ctx, *c_, req), "Rename_Task");
}

errors::Status Common::SetCustomValue(const Context& ctx, std::string_view key, std::string_view value) const {
  oxtypes::SetCustomValue req;
  req.This = r_;
  req.Key = key;
  req.Value = value;
  return detail::StatusOf(methods::SetCustomValue(ctx, *c_, req));
}

Common NewCommon(ClientRef c, const oxtypes::ManagedObjectReference& ref) { return Common(std::move(c), ref); }

namespace detail {

errors::Error NoResult(std::string_view method) { return errors::Errorf("{}: the reply holds no result", method); }

}  // namespace detail

}  // namespace stratolink::object
