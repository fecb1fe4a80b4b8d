#include "platform/context/context.h"

namespace platform::context {

const errors::Error& Canceled() { return buildengine::session::ErrCancelled(); }

Context Context::Background() { return Context(CancelToken(), nullptr); }

std::pair<Context, CancelFunc> Context::WithCancel() const {
  CancelToken child;
  // The parent keeps the registration until it is cancelled or the child is: whichever comes
  // first removes it, so a long-lived parent does not collect callbacks of finished children.
  CancelToken parent = token_;
  int handle = parent.OnCancel([child] { child.Cancel(); });
  child.OnCancel([parent, handle] { parent.Remove(handle); });
  return {Context(child, values_), [child] { child.Cancel(); }};
}

errors::Status Context::Err() const {
  if (token_.Cancelled()) return errors::Fail(Canceled());
  return {};
}

const std::any* Context::Find(std::type_index key) const {
  for (const Node* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

}  // namespace platform::context
