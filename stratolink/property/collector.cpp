#include "stratolink/property/collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "platform/wait/chan.h"
#include "stratolink/oxla25/methods/methods.gen.h"
#include "stratolink/oxla25/mo/kind.h"
#include "stratolink/oxla25/mo/loader.h"
#include "stratolink/oxla25/mo/retrieve.h"
#include "stratolink/oxla25/soap/fault.h"
#include "stratolink/oxla25/types/records/CancelWaitForUpdates.gen.h"
#include "stratolink/oxla25/types/records/CancelWaitForUpdatesResponse.gen.h"
#include "stratolink/oxla25/types/records/CreateFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollector.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollectorResponse.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyCollector.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyCollectorResponse.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyFilter.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterUpdate.gen.h"
#include "stratolink/oxla25/types/records/UpdateSet.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesEx.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"
#include "stratolink/oxla25/types/reference.h"

namespace stratolink::property {

namespace methods = ::stratolink::oxla25::methods;
namespace context = ::platform::context;
namespace wait = ::platform::wait;

namespace {

// A reply that held neither the method's response nor a fault.
errors::Error NoResponse(std::string_view method) {
  return errors::New(fmt::format("{}: the reply holds no response", method));
}

std::atomic<std::chrono::milliseconds::rep> teardown_timeout_ms{30'000};

// One object, as replies and updates name it: its type and value (the server's identity is the
// same within one connection).
bool Same(const types::ManagedObjectReference& a, const types::ManagedObjectReference& b) {
  return a.Type == b.Type && a.Value == b.Value;
}

/// A teardown call after a wait under caller, on a context of its own (TeardownContext),
/// cancelled when it returns.
template <class F>
errors::Status TornDown(const Context& caller, F&& call) {
  auto [ctx, cancel] = TeardownContext(caller);
  errors::Status st = call(ctx);
  cancel();
  return st;
}

}  // namespace

std::chrono::milliseconds TeardownTimeout() {
  return std::chrono::milliseconds(teardown_timeout_ms.load());
}

void SetTeardownTimeout(std::chrono::milliseconds timeout) {
  teardown_timeout_ms.store(timeout.count());
}

std::pair<Context, context::CancelFunc> TeardownContext(const Context& caller) {
  auto end = wait::After(wait::SystemClock().Now(), TeardownTimeout());
  if (auto deadline = caller.Deadline())
    end = std::min(end, wait::After(*deadline, kTeardownGrace));
  return Context::Background().WithDeadline(end);
}

const errors::Error& ErrCollectorBusy() {
  static const errors::Error err = errors::New(
      "property collector: only one concurrent caller may invoke WaitForUpdates, WaitForUpdatesEx "
      "or "
      "CheckForUpdates on a given PropertyCollector");
  return err;
}

WaitFilter& WaitFilter::Add(const types::ManagedObjectReference& obj, std::string kind,
                            const rt::List<std::string>& paths,
                            const rt::List<rt::Iface<types::SelectionSpec>>& select) {
  types::ObjectSpec os;
  os.Obj = obj;
  os.SelectSet = select;
  Spec.ObjectSet.push_back(std::move(os));
  types::PropertySpec ps;
  ps.Type = std::move(kind);
  if (paths.empty())
    ps.All = true;
  else
    ps.PathSet = paths;
  Spec.PropSet.push_back(std::move(ps));
  return *this;
}

types::ManagedObjectReference Filter::Reference() const {
  std::lock_guard lock(ref_mu_);
  return reference_;
}

errors::Status Filter::Destroy(const Context& ctx) {
  types::DestroyPropertyFilter req;
  req.This = Reference();
  if (auto res = methods::DestroyPropertyFilter(ctx, *rt_, req); !res)
    return errors::Fail(res.error());
  std::lock_guard lock(ref_mu_);
  reference_ = {};
  return {};
}

types::ManagedObjectReference Collector::Reference() const {
  std::lock_guard lock(ref_mu_);
  return reference_;
}

std::unique_ptr<Collector> DefaultCollector(const std::shared_ptr<oxla25::Client>& c) {
  return std::make_unique<Collector>(c, c->ServiceContent.PropertyCollector);
}

errors::Result<std::unique_ptr<Collector>> Collector::Create(const Context& ctx) const {
  types::CreatePropertyCollector req;
  req.This = Reference();
  auto res = methods::CreatePropertyCollector(ctx, *rt_, req);
  if (!res) return errors::Fail(res.error());
  if (!*res) return errors::Fail(NoResponse("CreatePropertyCollector"));
  if (auto st = oxla25::mo::OfKind((*res)->Returnval, "PropertyCollector",
                                   "CreatePropertyCollector: the reply");
      !st)
    return errors::Fail(st.error());
  return std::make_unique<Collector>(rt_, (*res)->Returnval);
}

errors::Status Collector::Destroy(const Context& ctx) {
  types::DestroyPropertyCollector req;
  req.This = Reference();
  if (auto res = methods::DestroyPropertyCollector(ctx, *rt_, req); !res)
    return errors::Fail(res.error());
  std::lock_guard lock(ref_mu_);
  reference_ = {};
  return {};
}

errors::Result<std::unique_ptr<Filter>> Collector::CreateFilter(
    const Context& ctx, const types::CreateFilter& req) const {
  if (auto st = oxla25::mo::CheckObjectSet(req.Spec, "CreateFilter: no filter on"); !st)
    return errors::Fail(st.error());
  types::CreateFilter mine = req;
  mine.This = Reference();
  auto res = methods::CreateFilter(ctx, *rt_, mine);
  if (!res) return errors::Fail(res.error());
  if (!*res) return errors::Fail(NoResponse("CreateFilter"));
  if (auto st = oxla25::mo::OfKind((*res)->Returnval, "PropertyFilter", "CreateFilter: the reply");
      !st)
    return errors::Fail(st.error());
  return std::make_unique<Filter>(rt_, (*res)->Returnval);
}

errors::Status Collector::CancelWaitForUpdates(const Context& ctx) const {
  types::CancelWaitForUpdates req;
  req.This = Reference();
  if (auto res = methods::CancelWaitForUpdates(ctx, *rt_, req); !res)
    return errors::Fail(res.error());
  return {};
}

errors::Result<types::RetrievePropertiesResponse> Collector::RetrieveProperties(
    const Context& ctx, const types::RetrieveProperties& req,
    std::initializer_list<std::int32_t> max_objects) const {
  if (max_objects.size() > 1)
    return errors::Fail(errors::New("maxObjectsArgs accepts a single value"));
  types::RetrievePropertiesEx ex;
  ex.This = Reference();
  ex.SpecSet = req.SpecSet;
  if (max_objects.size() == 1) ex.Options.MaxObjects = *max_objects.begin();
  auto objects = oxla25::mo::RetrievePropertiesEx(ctx, *rt_, ex);
  if (!objects) return errors::Fail(objects.error());
  types::RetrievePropertiesResponse res;
  res.Returnval = std::move(*objects);
  return res;
}

errors::Status Collector::Retrieve(const Context& ctx,
                                   const rt::List<types::ManagedObjectReference>& objs,
                                   const rt::List<std::string>& paths, rt::Type dst_type,
                                   void* dst) const {
  if (objs.empty()) return errors::Fail(errors::New("object references is empty"));
  types::PropertyFilterSpec spec;
  std::vector<std::string_view> kinds;
  for (const types::ManagedObjectReference& obj : objs) {
    if (std::find(kinds.begin(), kinds.end(), obj.Type) == kinds.end()) {
      kinds.push_back(obj.Type);
      types::PropertySpec ps;
      ps.Type = obj.Type;
      if (paths.empty())
        ps.All = true;
      else
        ps.PathSet = paths;
      spec.PropSet.push_back(std::move(ps));
    }
    types::ObjectSpec os;
    os.Obj = obj;
    os.Skip = false;
    spec.ObjectSet.push_back(std::move(os));
  }
  types::RetrieveProperties req;
  req.SpecSet.push_back(std::move(spec));
  auto res = RetrieveProperties(ctx, req);
  if (!res) return errors::Fail(res.error());
  // Without traversal specs the server answers for the objects named and no other: the reply to a
  // read of one object holds that one alone (of several, the reader keeps those it asked for).
  if (objs.size() == 1)
    for (const types::ObjectContent& o : res->Returnval)
      if (!Same(o.Obj, objs[0]))
        return errors::Fail(errors::Errorf("{}: the reply is about {}", oxla25::mo::Shown(objs[0]),
                                           oxla25::mo::Shown(o.Obj)));
  if (dst_type == rt::PointerTo(rt::TypeOf<rt::List<types::ObjectContent>>())) {
    // The loader checks what it loads; contents handed on as they are get the same checks.
    if (auto st = oxla25::mo::CheckObjects(res->Returnval); !st) return st;
    auto* list = static_cast<rt::List<types::ObjectContent>*>(static_cast<rt::PtrData*>(dst)->p);
    *list = std::move(res->Returnval);
    return {};
  }
  return oxla25::mo::LoadObjectContent(res->Returnval, dst_type, dst);
}

namespace {

// Whether an update about obj is one the filters of spec report: an object they name, or any
// object when one of them traverses from its object to others.
bool Watches(const types::PropertyFilterSpec& spec, const types::ManagedObjectReference& obj) {
  for (const types::ObjectSpec& os : spec.ObjectSet)
    if (!os.SelectSet.empty() || Same(os.Obj, obj)) return true;
  return false;
}

}  // namespace

errors::Status Collector::WaitForUpdatesEx(const Context& ctx, WaitSettings& settings,
                                           const UpdateCallback& f,
                                           const types::PropertyFilterSpec* watched) {
  std::unique_lock busy(wait_mu_, std::try_to_lock);
  if (!busy) return errors::Fail(ErrCollectorBusy());
  types::WaitForUpdatesEx req;
  req.This = Reference();
  req.Options = settings.ServerOptions;
  // Without a hold of the caller's, one of ours, so that no call waits for ever on a silent server.
  if (!req.Options) req.Options = types::WaitOptions{};
  if (!req.Options->MaxWaitSeconds) req.Options->MaxWaitSeconds = kHeldWaitSeconds;
  // A caller that gave up (not one whose time ran out) ends the server's wait too.
  auto ended = [&](errors::Error err) -> errors::Status {
    if (auto done = ctx.Err(); !done && errors::Is(done.error(), context::Canceled()))
      return TornDown(ctx, [&](const Context& bg) { return CancelWaitForUpdates(bg); });
    return errors::Fail(std::move(err));
  };
  // A server that answers at once without an update set would otherwise be asked again and again.
  std::chrono::milliseconds pause = kEmptyReplyPause;
  wait::Timer timer;
  for (;;) {
    auto res = methods::WaitForUpdatesEx(ctx, *rt_, req);
    if (!res) return ended(std::move(res.error()));
    if (!*res) return errors::Fail(NoResponse("WaitForUpdatesEx"));
    const rt::Opt<types::UpdateSet>& set = (*res)->Returnval;
    if (!set) {
      if (settings.ServerOptions && settings.ServerOptions->MaxWaitSeconds) return {};
      timer.Reset(pause);
      if (wait::Select({.done = &ctx, .timer = &timer}) == wait::Woke::kDone)
        return ended(ctx.Err().error());
      pause = std::min(pause * 2, kEmptyReplyMaxPause);
      continue;
    }
    pause = kEmptyReplyPause;
    req.Version = set->Version;
    settings.LastTruncated = set->Truncated && *set->Truncated;
    if (set->FilterSet.empty()) {
      f(rt::List<types::ObjectUpdate>());
      continue;
    }
    for (const types::PropertyFilterUpdate& fu : set->FilterSet) {
      // An update about an object the wait does not watch is none of its business: a filter over
      // named objects reports those alone, and the filters of others on a shared collector are
      // theirs. It is passed over before anything of it is judged or read.
      const rt::List<types::ObjectUpdate>* objects = &fu.ObjectSet;
      rt::List<types::ObjectUpdate> own;
      if (watched &&
          !std::all_of(fu.ObjectSet.begin(), fu.ObjectSet.end(),
                       [&](const types::ObjectUpdate& ou) { return Watches(*watched, ou.Obj); })) {
        for (const types::ObjectUpdate& ou : fu.ObjectSet)
          if (Watches(*watched, ou.Obj)) own.push_back(ou);
        if (own.empty()) continue;
        objects = &own;
      }
      // Each property of an object one value at most: which of two counts is for no reader to
      // guess.
      if (auto st = oxla25::mo::CheckUpdates(*objects); !st) return st;
      if (settings.FailOnMissing)
        for (const types::ObjectUpdate& ou : *objects)
          if (!ou.MissingSet.empty())
            return errors::Fail(oxla25::mo::MissingPropertyError(ou.MissingSet[0]));
      if (f(*objects)) return {};
    }
  }
}

errors::Status AfterTeardown(errors::Status waited, const errors::Status& torn_down,
                             std::string_view what) {
  if (torn_down) return waited;
  if (waited) return torn_down;
  return errors::Fail(
      errors::Errorf("destroy {} failed with {} after failing to wait for updates: {}", what,
                     torn_down.error().Message(), waited.error()));
}

errors::Status WaitForUpdates(const Context& ctx, Collector& c, WaitFilter& filter,
                              const UpdateCallback& f) {
  // A filter the private collector could not make is no reason to make the collector.
  if (auto st = oxla25::mo::CheckObjectSet(filter.Spec, "CreateFilter: no filter on"); !st)
    return st;
  auto pc = c.Create(ctx);
  if (!pc) return errors::Fail(pc.error());
  errors::Status waited;
  if (auto made = (*pc)->CreateFilter(ctx, filter); !made)
    waited = errors::Fail(made.error());
  else
    waited = (*pc)->WaitForUpdatesEx(ctx, filter, f, &filter.Spec);
  // The filter belongs to the private collector and goes with it.
  return AfterTeardown(std::move(waited),
                       TornDown(ctx, [&](const Context& bg) { return (*pc)->Destroy(bg); }),
                       "property collector");
}

errors::Status WaitForUpdatesEx(const Context& ctx, Collector& c, WaitFilter& filter,
                                const UpdateCallback& f) {
  auto made = c.CreateFilter(ctx, filter);
  if (!made) return errors::Fail(made.error());
  errors::Status waited = c.WaitForUpdatesEx(ctx, filter, f, &filter.Spec);
  return AfterTeardown(std::move(waited),
                       TornDown(ctx, [&](const Context& bg) { return (*made)->Destroy(bg); }),
                       "property filter");
}

bool HandChanges(const rt::List<types::ObjectUpdate>& updates, const ChangeCallback& f) {
  for (const oxla25::mo::ObjectChanges& o : oxla25::mo::ChangesByObject(updates))
    if (f(oxla25::mo::Settled(o))) return true;
  return false;
}

errors::Status Wait(const Context& ctx, Collector& c, const types::ManagedObjectReference& obj,
                    const rt::List<std::string>& paths, const ChangeCallback& f) {
  WaitFilter filter;
  filter.Add(obj, obj.Type, paths);
  return WaitForUpdates(ctx, c, filter, [&f](const rt::List<types::ObjectUpdate>& updates) {
    return HandChanges(updates, f);
  });
}

}  // namespace stratolink::property
