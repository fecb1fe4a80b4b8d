#pragma once
// Handles on the server's property collector: reading the properties of server objects in one
// retrieval, and waiting for their changes with the versions of WaitForUpdatesEx. The functions
// Wait, WaitForUpdates and WaitForUpdatesEx set up the server objects of one wait (a private
// collector, a filter) and remove them afterwards, on a fresh background context that ends after
// TeardownTimeout(), and no later than kTeardownGrace after the caller's deadline, so that a
// server that stops answering cannot hold a caller who gave up or whose time ran out.
//
//   auto pc = property::DefaultCollector(client);
//   property::WaitFilter filter;
//   filter.Add(vm, "VirtualMachine", {"runtime.powerState"});
//   auto st = property::WaitForUpdates(ctx, *pc, filter, [&](const auto& updates) { ... });

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/rtype/value.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/types/records/CreateFilter.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdate.gen.h"
#include "stratolink/oxla25/types/records/PropertyChange.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterSpec.gen.h"
#include "stratolink/oxla25/types/records/RetrieveProperties.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesResponse.gen.h"
#include "stratolink/oxla25/types/records/SelectionSpec.gen.h"
#include "stratolink/oxla25/types/records/WaitOptions.gen.h"

namespace stratolink::property {

namespace errors = ::platform::errors;
namespace types = ::stratolink::oxla25::types;
namespace rt = ::platform::rtype;
using ::platform::context::Context;

/// The one error of a second wait on a collector handle that is waiting.
const errors::Error& ErrCollectorBusy();

/// What one wait needs besides the filter's specification.
struct WaitSettings {
  /// Passed on to the server: maxWaitSeconds (none: no limit), maxObjectUpdates (0: left out).
  rt::Opt<types::WaitOptions> ServerOptions;
  /// A missing property ends the wait with its fault.
  bool FailOnMissing = false;
  /// Written by the wait after each reply: the reply's truncated flag.
  bool LastTruncated = false;
};

/// What a wait watches: the CreateFilter request (its This is never used: the collector that
/// makes the filter puts its own reference there) and the settings of the wait.
struct WaitFilter : types::CreateFilter, WaitSettings {
  /// Appends an ObjectSpec of obj (skip left out, the selection specs given) and a PropertySpec
  /// of kind with the paths, or with all true when there is none; also for a kind already there.
  WaitFilter& Add(const types::ManagedObjectReference& obj, std::string kind,
                  const rt::List<std::string>& paths,
                  const rt::List<rt::Iface<types::SelectionSpec>>& select = {});
};

/// Answers true to end a wait.
using UpdateCallback = std::function<bool(const rt::List<types::ObjectUpdate>& updates)>;
using ChangeCallback = std::function<bool(const rt::List<types::PropertyChange>& changes)>;

/// A handle on a server property filter.
class Filter {
 public:
  Filter(std::shared_ptr<oxla25::soap::RoundTripper> rt, types::ManagedObjectReference reference)
      : rt_(std::move(rt)), reference_(std::move(reference)) {}
  types::ManagedObjectReference Reference() const;
  /// DestroyPropertyFilter; on success the reference is cleared.
  errors::Status Destroy(const Context& ctx);

 private:
  std::shared_ptr<oxla25::soap::RoundTripper> rt_;
  mutable std::mutex ref_mu_;
  types::ManagedObjectReference reference_;
};

/// A handle on a server property collector. It admits one wait at a time; retrievals and other
/// calls may run beside it. Every server error comes back unchanged unless said otherwise.
class Collector {
 public:
  Collector(std::shared_ptr<oxla25::soap::RoundTripper> rt, types::ManagedObjectReference reference)
      : rt_(std::move(rt)), reference_(std::move(reference)) {}
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  types::ManagedObjectReference Reference() const;
  const std::shared_ptr<oxla25::soap::RoundTripper>& RoundTripper() const { return rt_; }

  /// A private collector made on this one (CreatePropertyCollector), on the same round tripper.
  /// A reply that names no PropertyCollector is an error (mo::OfKind).
  errors::Result<std::unique_ptr<Collector>> Create(const Context& ctx) const;
  /// DestroyPropertyCollector; on success the reference is cleared.
  errors::Status Destroy(const Context& ctx);
  /// A filter made on this collector from a copy of req whose This is this collector; one
  /// that starts from an empty reference fails before any call (mo::CheckObjectSet), and a reply
  /// that names no PropertyFilter is an error.
  errors::Result<std::unique_ptr<Filter>> CreateFilter(const Context& ctx,
                                                       const types::CreateFilter& req) const;
  errors::Status CancelWaitForUpdates(const Context& ctx) const;

  /// RetrievePropertiesEx of req's specs on this collector with its continuations, as one
  /// response. At most one maximum object count may be given ("maxObjectsArgs accepts a single
  /// value" before any call otherwise); without one the page size is left to the server.
  errors::Result<types::RetrievePropertiesResponse> RetrieveProperties(
      const Context& ctx, const types::RetrieveProperties& req,
      std::initializer_list<std::int32_t> max_objects = {}) const;
  /// One retrieval of the paths (all properties without one) of every object in objs, loaded into
  /// dst: a list of ObjectContent takes the contents as they are, anything else is loaded as the
  /// managed-object loader does ("object references is empty" for no object). An empty reference
  /// among objs fails before any call (mo::RetrievePropertiesEx); the reply to a read of one
  /// object that is about another ("<object asked>: the reply is about <other>"; of several, the
  /// reader keeps those it asked for), or that holds an object twice, or a property of an object
  /// twice, is an error for every destination (mo::CheckObjects).
  errors::Status Retrieve(const Context& ctx, const rt::List<types::ManagedObjectReference>& objs,
                          const rt::List<std::string>& paths, rt::Type dst_type, void* dst) const;
  template <class T>
  errors::Status Retrieve(const Context& ctx, const rt::List<types::ManagedObjectReference>& objs,
                          const rt::List<std::string>& paths, T* dst) const {
    rt::PtrData p{dst};
    return Retrieve(ctx, objs, paths, rt::PointerTo(rt::TypeOf<T>()), &p);
  }
  template <class T>
  errors::Status RetrieveOne(const Context& ctx, const types::ManagedObjectReference& obj,
                             const rt::List<std::string>& paths, T* dst) const {
    return Retrieve(ctx, rt::List<types::ManagedObjectReference>{obj}, paths, dst);
  }

  /// Waits for updates with the filters of this collector: the first reply reports what they
  /// watch, each later one what changed since. The callback gets each filter update's objects and
  /// ends the wait by answering true; an update set without filter updates gives it one empty
  /// list, whatever it answers. Settings without maxWaitSeconds send kHeldWaitSeconds. A reply
  /// without update set ends the wait when settings give maxWaitSeconds and is asked again
  /// otherwise, after a pause (kEmptyReplyPause, doubled with
  /// each such reply in a row up to kEmptyReplyMaxPause). A cancelled context sends
  /// CancelWaitForUpdates on a teardown context and gives its outcome; an expired deadline gives
  /// the transport's error (the context's, during a pause). A second wait while one runs gets
  /// ErrCollectorBusy() at once.
  ///
  /// With watched, the specification of the filters the wait made, an update about an object
  /// none of them names (when none traverses to others) is passed over: not judged, not handed
  /// on, and a filter update of such objects alone gives the callback nothing. Of the objects
  /// handed on, one whose updates in a filter update, read in their order, give a property two
  /// values ("<obj>: the update gives <prop> <n> values"; a removal, or a leave, gives none, and a
  /// value after a removal is no second one; a value of a path above it, summary.runtime for
  /// summary.runtime.powerState, is one) ends the wait with that error (mo::CheckUpdates), as a
  /// missing property does with FailOnMissing.
  errors::Status WaitForUpdatesEx(const Context& ctx, WaitSettings& settings,
                                  const UpdateCallback& f,
                                  const types::PropertyFilterSpec* watched = nullptr);

 private:
  std::shared_ptr<oxla25::soap::RoundTripper> rt_;
  std::mutex wait_mu_;  ///< held by the one wait
  mutable std::mutex ref_mu_;
  types::ManagedObjectReference reference_;
};

/// A handle on the server's own collector (the service content's propertyCollector), with the
/// API client as round tripper; a new handle on every call.
std::unique_ptr<Collector> DefaultCollector(const std::shared_ptr<oxla25::Client>& c);

/// Hands f what the changes of each object of updates come to (mo::Settled: a value that a later
/// change of its path, or of a path above it, undoes is gone, and a later change of a path under a
/// value is in that value), the objects in the order they first come, until it answers true;
/// whether it did.
bool HandChanges(const rt::List<types::ObjectUpdate>& updates, const ChangeCallback& f);

/// Waits on a private collector of c with a filter of the one object and paths (its own type as
/// kind): what each update's changes about that object come to (HandChanges) goes to f, in
/// order, until it answers true; an update about another object is passed over.
errors::Status Wait(const Context& ctx, Collector& c, const types::ManagedObjectReference& obj,
                    const rt::List<std::string>& paths, const ChangeCallback& f);
/// The wait of Collector::WaitForUpdatesEx on a private collector made on c with filter's
/// filter, watching the filter's objects (one that starts from an empty reference fails before
/// any call); the collector is
/// destroyed afterwards, also after a failure or a cancellation. A
/// failed destroy is the result after a good wait, and is joined with the wait's error after a
/// failed one ("destroy property collector failed with <destroy error> after failing to wait for
/// updates: <wait error>", which wraps the wait's error).
errors::Status WaitForUpdates(const Context& ctx, Collector& c, WaitFilter& filter,
                              const UpdateCallback& f);
/// The same wait on c itself, with a filter made for it and destroyed afterwards ("destroy
/// property filter failed with ..."); the updates of other filters on c about other objects are
/// passed over.
errors::Status WaitForUpdatesEx(const Context& ctx, Collector& c, WaitFilter& filter,
                                const UpdateCallback& f);

/// The outcome of a wait followed by the teardown of what it made (what: "property collector",
/// "property filter"): a failed teardown is the result after a good wait, and joined with the
/// wait's error after a failed one ("destroy <what> failed with <teardown error> after failing to
/// wait for updates: <wait error>", which wraps the wait's error).
errors::Status AfterTeardown(errors::Status waited, const errors::Status& torn_down,
                             std::string_view what);

/// The hold a wait asks of the server (maxWaitSeconds) when its settings give none: every call of
/// the wait then ends, within the hold and the call's idle limit, also against a server that
/// takes the request and never answers; the empty reply that ends a hold is asked again.
inline constexpr std::int32_t kHeldWaitSeconds = 60;
/// The first pause before a wait asks again after a reply without update set, and the longest.
inline constexpr std::chrono::milliseconds kEmptyReplyPause{100};
inline constexpr std::chrono::milliseconds kEmptyReplyMaxPause{1000};

/// How long each call after a wait may take: the cancellation of the server's wait and the
/// destruction of a private collector or filter (30 s unless set).
std::chrono::milliseconds TeardownTimeout();
void SetTeardownTimeout(std::chrono::milliseconds timeout);
/// How long after the caller's deadline the calls after its wait may still run.
inline constexpr std::chrono::seconds kTeardownGrace{5};
/// A fresh background context for one such call after a wait under caller (which may have ended
/// already, and whose cancellation it does not share): it ends after TeardownTimeout(), and when
/// caller has a deadline, no later than kTeardownGrace after it.
std::pair<Context, ::platform::context::CancelFunc> TeardownContext(const Context& caller);

}  // namespace stratolink::property
