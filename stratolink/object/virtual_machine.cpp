#include "stratolink/object/virtual_machine.h"

#include "stratolink/object/calls.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/methods/methods.gen.h"

namespace stratolink::object {

namespace methods = ::stratolink::oxla25::methods;

errors::Result<std::shared_ptr<Task>> VirtualMachine::PowerOn(const Context& ctx) const {
  oxtypes::PowerOnVM_Task req;
  req.This = r_;
  return detail::Started(c_, methods::PowerOnVM_Task(ctx, *c_, req), "PowerOnVM_Task");
}

}  // namespace stratolink::object
