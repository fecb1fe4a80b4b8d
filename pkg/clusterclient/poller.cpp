/*
 * Adapts getters, which give a value and an optional error, to the yes-or-no conditions that the
 * platform's poll loops take. The two getter variants wrap the getter in a lambda and run it
 * through PollImmediate or PollImmediateInfinite, which hand over the poller's clock. The lambda
 * leaves its latest outcome in locals of the enclosing call, and the result is built from those
 * after the loop has ended.
 */
#include "pkg/clusterclient/poller.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "pkg/log/log.h"

namespace pkg::clusterclient {

namespace kube = ::platform::kube;

errors::Status PollerProxy::PollImmediate(Duration interval, Duration timeout,
                                          const ConditionFunc& condition) {
  return kube::PollImmediate(interval, timeout, condition, clock_);
}

errors::Status PollerProxy::PollImmediateInfinite(Duration interval,
                                                  const ConditionFunc& condition) {
  return kube::PollImmediateInfinite(interval, condition, clock_);
}

errors::Status PollerProxy::PollImmediateInfiniteWithGetter(Duration interval,
                                                            const GetterFunc& getter) {
  std::optional<errors::Error> last;
  auto st = PollImmediateInfinite(interval, [&]() -> errors::Result<bool> {
    GetterResult r = getter();
    last = r.error;
    // The pointer form of any_cast gives null for an empty or non-bool value, so that counts as no
    // stop flag instead of throwing.
    const bool* stop = std::any_cast<bool>(&r.value);
    if (stop && *stop) {
      if (!r.error) return true;
      ::pkg::log::V(6).Info(r.error->Message());
      return errors::Fail(*r.error);
    }
    if (!r.error) return true;
    if (IsDeniedRequestError(r.error)) return errors::Fail(*r.error);
    ::pkg::log::V(6).Infof("{}, retrying", r.error->Message());
    return false;
  });
  if (st) return {};
  return errors::Fail(last ? *last : st.error());
}

errors::Result<std::any> PollerProxy::PollImmediateWithGetter(Duration interval, Duration timeout,
                                                              const GetterFunc& getter) {
  std::any value;
  std::optional<errors::Error> last;
  auto st = PollImmediate(interval, timeout, [&]() -> errors::Result<bool> {
    GetterResult r = getter();
    // The value is taken before the error is looked at, so the local mirrors the latest attempt,
    // failed or not.
    value = std::move(r.value);
    last = r.error;
    if (!r.error) return true;
    if (IsDeniedRequestError(r.error)) return errors::Fail(*r.error);
    ::pkg::log::V(6).Infof("{}, retrying", r.error->Message());
    return false;
  });
  if (st) return value;
  // A time-out leaves its own error in st, but the getter's last error is preferred; st's is used
  // only when the getter left none.
  return errors::Fail(last ? *last : st.error());
}

std::shared_ptr<Poller> NewPoller() { return std::make_shared<PollerProxy>(); }

bool IsDeniedRequestError(const std::optional<errors::Error>& err) {
  if (!err) return false;
  std::string text = err->Message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text.find("denied the request") != std::string::npos;
}

}  // namespace pkg::clusterclient
