#pragma once
// The property collector of the stand-in: the server's own collector and private ones made and
// destroyed by calls, their filters, and waits for updates with versions over objects whose
// properties a test sets, Task objects among them. A wait without changes is held until a change,
// its maxWaitSeconds or CancelWaitForUpdates; any call may be given a scripted reply instead
// (a fault, a reply without result).
//
//   auto s = StartStandin();
//   auto pc = ServeCollector(*s);          // after the stand-in: it ends the held calls first
//   auto task = pc->NewTask(Info("queued"));
//   ... a wait in another thread ...
//   pc->AwaitHeld();                       // the wait has seen the task and waits for a change
//   pc->SetTaskInfo(task, Info("success"));

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/MethodFault.gen.h"
#include "stratolink/oxla25/types/records/PropertyChange.gen.h"
#include "stratolink/oxla25/types/records/ServiceContent.gen.h"
#include "stratolink/oxla25/types/records/TaskInfo.gen.h"

namespace stratolink::oxla25::soap::testing {

namespace types = ::stratolink::oxla25::types;

/// The methods the collector serves.
inline constexpr const char* kCollectorMethods[] = {
    "CreatePropertyCollector", "DestroyPropertyCollector", "CreateFilter",
    "DestroyPropertyFilter",   "WaitForUpdatesEx",         "CancelWaitForUpdates"};

class StandinCollector {
 public:
  struct State;
  explicit StandinCollector(std::shared_ptr<State> state) : s_(std::move(state)) {}
  /// Ends every held call (with an empty reply); later calls are answered at once.
  ~StandinCollector();
  StandinCollector(const StandinCollector&) = delete;
  StandinCollector& operator=(const StandinCollector&) = delete;

  /// The server's own collector ("PropertyCollector" "propertyCollector").
  types::ManagedObjectReference Root() const;

  /// Sets a property of an object (made when new): a change that waits watching it report. A
  /// path an object does not hold is not reported.
  void Set(const types::ManagedObjectReference& obj, const std::string& path, ::platform::rtype::Any value);
  /// The property becomes missing, with the fault a server gives for it.
  void SetMissing(const types::ManagedObjectReference& obj, const std::string& path, types::LocalizedMethodFault fault);
  /// The object goes away: filters over it report it as a missing object.
  void Remove(const types::ManagedObjectReference& obj);

  /// A new Task object ("Task" "task-<n>") whose info is info with its `task` set to it.
  types::ManagedObjectReference NewTask(types::TaskInfo info);
  /// Moves the task's info on: the change its waits report.
  void SetTaskInfo(const types::ManagedObjectReference& task, types::TaskInfo info);

  /// The next call of method gets reply instead of what the collector would do; replies queue
  /// up in order. The collector's state is left as it is.
  void Script(const std::string& method, Reply reply);

  /// Waits until at least n calls of WaitForUpdatesEx are held for a change at once (at most
  /// 20 s); false when they were not.
  bool AwaitHeld(int n = 1) const;
  /// Waits until n calls of WaitForUpdatesEx have been held, one after the other or at once (at
  /// most 20 s): a test that moves an object on after each gives each change a reply of its own.
  bool AwaitHeldCalls(int n) const;
  /// How many calls are held now.
  int Held() const;
  /// The private collectors and the filters that exist now, by identifier.
  std::vector<std::string> Collectors() const;
  std::vector<std::string> Filters() const;
  /// Calls of a method the collector has taken (scripted ones included).
  int Calls(const std::string& method) const;
  /// How long one second of a wait's maxWaitSeconds lasts on the stand-in (1 s at first).
  void SetSecond(std::chrono::milliseconds second);

 private:
  std::shared_ptr<State> s_;
};

/// Serves the collector's methods on s. The collector must go before the stand-in.
std::unique_ptr<StandinCollector> ServeCollector(Standin& s);

/// The stand-in's service content: the root folder "group-d1", the collector's Root(), the
/// session manager, and about a management server ("Tarnhold") of API version 8.0.3.0.
types::ServiceContent StandinServiceContent();
/// An API client of the stand-in, whose service content (served here) is StandinServiceContent().
/// A failure throws std::runtime_error, as StartStandin does.
std::shared_ptr<::stratolink::oxla25::Client> NewApiClient(Standin& s);

/// The reply "<method>Response" without a result.
Reply EmptyReply(const std::string& method);
/// A reply of WaitForUpdatesEx (version "1") of one update of obj ("modify") with changes, in
/// their order, for the filter "filter-1".
Reply UpdateReply(const types::ManagedObjectReference& obj, std::vector<types::PropertyChange> changes);
/// The members of a record as the encoder writes them inside its element (empty for a record
/// without any); a record that cannot be written throws std::runtime_error.
std::string Members(::platform::rtype::Type t, const void* record);
template <class R>
std::string Members(const R& record) {
  return Members(::platform::rtype::TypeOf<R>(), &record);
}
/// A fault reply whose detail holds the fault record fault (of the MethodFault family), written
/// with its type, and whose string is text.
Reply FaultReply(const ::platform::rtype::Iface<types::MethodFault>& fault, const std::string& text);
/// A reply whose Body holds the response record res (written as its type's element).
template <class R>
Reply ResponseReply(const R& res);
Reply ResponseReply(::platform::rtype::Type t, const void* res);
template <class R>
Reply ResponseReply(const R& res) {
  return ResponseReply(::platform::rtype::TypeOf<R>(), &res);
}

/// The text inside the Body of an envelope as the SOAP client writes it (<Body>…</Body>); none
/// without one.
std::optional<std::string_view> BodyContent(std::string_view envelope);
/// The record of the Body's element of a request, read with the registry's types (so that
/// values of derived types come back as such). A request without Body is an error.
::platform::errors::Status DecodeRequest(const std::string& envelope, ::platform::rtype::Type t, void* out);
template <class M>
::platform::errors::Result<M> DecodeRequest(const std::string& envelope) {
  M out;
  if (auto st = DecodeRequest(envelope, ::platform::rtype::TypeOf<M>(), &out); !st)
    return ::platform::errors::Fail(st.error());
  return out;
}

}  // namespace stratolink::oxla25::soap::testing
