/*
 * Plays a property collector for tests, over one State that the request handlers and the test's
 * setters share. A request enters through Handle, which takes the mutex, counts the call and gives
 * either a scripted reply or what the method's branch makes. Setters such as Set and Remove raise
 * a version number, stamp the changed item with it and notify; a held Wait then asks Updates for
 * what is newer than its client's version. A second condition variable lets a test follow which
 * waits are held. The free functions at the end turn records into replies and requests into
 * records.
 */
#include "stratolink/oxla25/soap/testing/collector.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <utility>

#include "stratolink/oxla25/soap/testing/protocols.h"
#include "stratolink/oxla25/types/records/CancelWaitForUpdates.gen.h"
#include "stratolink/oxla25/types/records/CreateFilter.gen.h"
#include "stratolink/oxla25/types/records/CreateFilterResponse.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollector.gen.h"
#include "stratolink/oxla25/types/records/CreatePropertyCollectorResponse.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyCollector.gen.h"
#include "stratolink/oxla25/types/records/DestroyPropertyFilter.gen.h"
#include "stratolink/oxla25/types/records/InvalidCollectorVersion.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectNotFound.gen.h"
#include "stratolink/oxla25/types/records/NotFound.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterSpec.gen.h"
#include "stratolink/oxla25/types/records/RequestCanceled.gen.h"
#include "stratolink/oxla25/types/records/ObjectUpdate.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterUpdate.gen.h"
#include "stratolink/oxla25/types/records/UpdateSet.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesEx.gen.h"
#include "stratolink/oxla25/types/records/WaitForUpdatesExResponse.gen.h"
#include "stratolink/oxla25/types/registry.h"
#include "stratolink/oxla25/xml/decoder.h"
#include "stratolink/oxla25/xml/encoder.h"

namespace stratolink::oxla25::soap::testing {

namespace rt = ::platform::rtype;
namespace errors = ::platform::errors;
using Clock = std::chrono::steady_clock;

namespace {

// Live from the start: DestroyPropertyCollector refuses this id and Collectors() leaves it out.
constexpr std::string_view kRootId = "propertyCollector";

types::ManagedObjectReference Ref(std::string type, std::string value) {
  types::ManagedObjectReference r;
  r.Type = std::move(type);
  r.Value = std::move(value);
  return r;
}

using Key = std::pair<std::string, std::string>;
// Type and value together name an object, so a Task and a Folder of the same value stay apart.
Key KeyOf(const types::ManagedObjectReference& r) { return {r.Type, r.Value}; }

types::LocalizedMethodFault Localized(rt::Iface<types::MethodFault> fault, std::string message) {
  types::LocalizedMethodFault f;
  f.Fault = std::move(fault);
  f.LocalizedMessage = std::move(message);
  return f;
}

types::ManagedObjectNotFound NotFound(const types::ManagedObjectReference& obj) {
  types::ManagedObjectNotFound f;
  f.Obj = obj;
  return f;
}

Reply NotFoundReply(const types::ManagedObjectReference& obj) {
  return FaultReply(NotFound(obj), "The object '" + obj.Type + ":" + obj.Value + "' has already been deleted or has not been completely created");
}

}  // namespace

struct StandinCollector::State {
  // Holds a value or, when missing is set, the fault reported in its place. changed is the State
  // version of the last write and decides whether a wait reports the property.
  struct Prop {
    rt::Any value;
    std::optional<types::LocalizedMethodFault> missing;
    std::uint64_t changed = 0;
  };
  // A removed object keeps its entry, because its changed stamp tells later waits whether the
  // removal is news to them.
  struct Object {
    std::map<std::string, Prop> props;
    std::uint64_t changed = 0;
    bool removed = false;
  };
  // created is the State version at the time of making; a wait from a lower version gets the
  // filter's full report.
  struct Filter {
    std::string id;
    std::string collector;
    types::PropertyFilterSpec spec;
    std::uint64_t created = 0;
  };

  // Handle and the setters and getters of StandinCollector take it before they touch the fields
  // below. The other functions of State expect it to be held already.
  mutable std::mutex mu;
  std::condition_variable changed;
  // Signalled when held moves. It is apart from changed so that a wait going to sleep does not
  // wake the other waits, and mutable because the Await methods are const.
  mutable std::condition_variable held_changed;
  bool stopping = false;
  std::chrono::milliseconds second{1000};
  // Starts at 1 and only grows. A filter's created is therefore at least 1, above the 0 of a wait
  // without a version, so such a wait gets full reports.
  std::uint64_t version = 1;
  std::map<Key, Object> objects;
  std::vector<Filter> filters;  // in the order made
  std::map<std::string, std::uint64_t> collectors;  // live collectors by id: their cancellations
  // Destroying something does not lower these, so identifiers are not used twice: after
  // collector-1 is gone the next one is collector-2.
  int made_collectors = 0, made_filters = 0, made_tasks = 0;
  std::map<std::string, std::deque<Reply>> scripts;
  std::map<std::string, int> calls;
  int held = 0;
  int held_calls = 0;  // calls that were held at some time

  Reply Handle(const std::string& method, const server::HttpRequest& req);

 private:
  // Writes failed only when decoding fails; the caller then returns it as its reply.
  template <class M>
  std::optional<M> Decode(const server::HttpRequest& req, Reply& failed) {
    auto m = DecodeRequest<M>(req.body);
    if (m) return std::move(*m);
    failed = Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "Unable to parse the request: " + m.error().Message())};
    return std::nullopt;
  }
  // The pointer leads into the vector and holds only until filters changes.
  Filter* FindFilter(const std::string& id) {
    for (Filter& f : filters)
      if (f.id == id) return &f;
    return nullptr;
  }
  bool Live(const types::ManagedObjectReference& c) const {
    return c.Type == "PropertyCollector" && collectors.contains(c.Value);
  }
  Reply Wait(std::unique_lock<std::mutex>& lock, const types::WaitForUpdatesEx& req);
  /// The updates of collector c's filters after version since; none when nothing changed.
  std::optional<types::UpdateSet> Updates(const std::string& c, std::uint64_t since) const;
};

// The lock spans the whole call, so a request sees and changes State in one step. Only Wait gives
// it up, and only while it sleeps.
Reply StandinCollector::State::Handle(const std::string& method, const server::HttpRequest& req) {
  std::unique_lock lock(mu);
  ++calls[method];
  // Tested before the scripts, so a call that comes in while stopping uses up no scripted reply.
  // It has been counted all the same.
  if (stopping) return Reply{.status = 0};
  // Taken before the request is decoded, so even an unreadable request gets its script. A scripted
  // WaitForUpdatesEx does not reach Wait and so does not count as held. With an empty queue the
  // call falls through to the branches below.
  if (auto it = scripts.find(method); it != scripts.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  Reply failed;
  if (method == "CreatePropertyCollector") {
    auto m = Decode<types::CreatePropertyCollector>(req, failed);
    if (!m) return failed;
    if (!Live(m->This)) return NotFoundReply(m->This);
    types::CreatePropertyCollectorResponse res;
    res.Returnval = Ref("PropertyCollector", fmt::format("collector-{}", ++made_collectors));
    collectors.emplace(res.Returnval.Value, 0);
    return ResponseReply(res);
  }
  if (method == "DestroyPropertyCollector") {
    auto m = Decode<types::DestroyPropertyCollector>(req, failed);
    if (!m) return failed;
    if (!Live(m->This) || m->This.Value == kRootId) return NotFoundReply(m->This);
    collectors.erase(m->This.Value);
    // Filters go with their collector. The notify below makes a wait held on it look again, find
    // the id gone and answer not found.
    std::erase_if(filters, [&](const Filter& f) { return f.collector == m->This.Value; });
    changed.notify_all();
    return EmptyReply(method);
  }
  if (method == "CreateFilter") {
    auto m = Decode<types::CreateFilter>(req, failed);
    if (!m) return failed;
    if (!Live(m->This)) return NotFoundReply(m->This);
    // Takes the present version without raising it, since a new filter changes no object.
    Filter f{fmt::format("filter-{}", ++made_filters), m->This.Value, std::move(m->Spec), version};
    types::CreateFilterResponse res;
    // Read from f before the push below moves it away.
    res.Returnval = Ref("PropertyFilter", f.id);
    filters.push_back(std::move(f));
    changed.notify_all();
    return ResponseReply(res);
  }
  if (method == "DestroyPropertyFilter") {
    auto m = Decode<types::DestroyPropertyFilter>(req, failed);
    if (!m) return failed;
    if (m->This.Type != "PropertyFilter" || !FindFilter(m->This.Value)) return NotFoundReply(m->This);
    std::erase_if(filters, [&](const Filter& f) { return f.id == m->This.Value; });
    changed.notify_all();
    return EmptyReply(method);
  }
  if (method == "CancelWaitForUpdates") {
    auto m = Decode<types::CancelWaitForUpdates>(req, failed);
    if (!m) return failed;
    if (!Live(m->This)) return NotFoundReply(m->This);
    // A count and not a flag: held waits see a number other than the one they began with and end,
    // while a wait that starts later begins with the new number and is not canceled.
    ++collectors[m->This.Value];
    changed.notify_all();
    return EmptyReply(method);
  }
  if (method == "WaitForUpdatesEx") {
    auto m = Decode<types::WaitForUpdatesEx>(req, failed);
    if (!m) return failed;
    return Wait(lock, *m);
  }
  // A name added to kCollectorMethods also needs a branch above, or its calls end here.
  return Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", "Method " + method + " is not served")};
}

// Must be called with lock owned; the condition variable releases it during sleep. State may have
// changed by the time it is owned again, so each round of the loop repeats every test.
Reply StandinCollector::State::Wait(std::unique_lock<std::mutex>& lock, const types::WaitForUpdatesEx& req) {
  if (!Live(req.This)) return NotFoundReply(req.This);
  std::uint64_t since = 0;
  if (!req.Version.empty()) {
    const char* end = req.Version.data() + req.Version.size();
    auto [at, ec] = std::from_chars(req.Version.data(), end, since);
    // The whole text must be a number no higher than the present version. At version 5, "5"
    // passes, while "6", "5x" and "-1" get the fault. An empty version skips this and leaves since
    // at 0.
    if (ec != std::errc() || at != end || since > version)
      return FaultReply(types::InvalidCollectorVersion{}, "The collector version is not valid: " + req.Version);
  }
  const std::string c = req.This.Value;
  // Live was checked under the same lock, so this finds an entry and does not add one.
  const std::uint64_t cancels = collectors[c];
  bool was_held = false;
  // Stays empty without MaxWaitSeconds, and the wait then has no deadline. With 3 seconds asked
  // and second at 10 ms the deadline is 30 ms away; it is fixed here, so a later SetSecond does
  // not move it.
  std::optional<Clock::time_point> until;
  if (req.Options && req.Options->MaxWaitSeconds)
    until = Clock::now() + *req.Options->MaxWaitSeconds * second;
  for (;;) {
    if (stopping) return Reply{.status = 0};
    auto live = collectors.find(c);
    if (live == collectors.end()) return NotFoundReply(req.This);
    if (live->second != cancels) return FaultReply(types::RequestCanceled{}, "The task was canceled by a user.");
    // Asked before the deadline is tested, so that a MaxWaitSeconds of 0 still returns what is
    // already new and gives the empty reply only when nothing is.
    if (auto set = Updates(c, since)) {
      types::WaitForUpdatesExResponse res;
      res.Returnval = std::move(*set);
      return ResponseReply(res);
    }
    if (until && Clock::now() >= *until) return EmptyReply("WaitForUpdatesEx");
    // Counts a call once, however often it wakes for a change that does not concern it; held goes
    // down and up again each time.
    if (!was_held) ++held_calls;
    was_held = true;
    // Raised under the mutex, which is released only as the sleep below begins. A test that sees
    // the new number therefore knows that its next change will wake this call.
    ++held;
    held_changed.notify_all();
    if (until)
      changed.wait_until(lock, *until);
    else
      changed.wait(lock);
    // Runs only when the woken thread has the mutex back, so right after a change Held() may still
    // count a wait that is about to answer.
    --held;
    held_changed.notify_all();
  }
}

// Keeps no record of what was sent: the report follows from comparing stamps with the client's
// version. Two writes to one property between two waits come out as one change with the later
// value.
std::optional<types::UpdateSet> StandinCollector::State::Updates(const std::string& c, std::uint64_t since_asked) const {
  types::UpdateSet set;
  for (const Filter& f : filters) {
    if (f.collector != c) continue;
    // A filter made after the version asked for reports everything it watches.
    const std::uint64_t since = f.created > since_asked ? 0 : since_asked;
    types::PropertyFilterUpdate fu;
    fu.Filter = Ref("PropertyFilter", f.id);
    for (const types::ObjectSpec& os : f.spec.ObjectSet) {
      auto it = objects.find(KeyOf(os.Obj));
      if (it == objects.end() || it->second.removed) {
        // An object that was never set is missing only in a report from 0. A removal stamped 7 is
        // also reported to a wait from 6, but not to one from 7.
        if (since == 0 || (it != objects.end() && it->second.changed > since)) {
          types::MissingObject mo;
          mo.Obj = os.Obj;
          mo.Fault = Localized(NotFound(os.Obj), "");
          fu.MissingSet.push_back(std::move(mo));
        }
        continue;
      }
      const Object& obj = it->second;
      std::vector<std::string> paths;
      std::set<std::string> seen;
      for (const types::PropertySpec& ps : f.spec.PropSet) {
        // Compared as exact text, so a spec that names a base type selects no objects of derived
        // types.
        if (ps.Type != os.Obj.Type) continue;
        if (ps.All && *ps.All)
          for (const auto& [name, _] : obj.props) paths.push_back(name);
        for (const std::string& p : ps.PathSet) paths.push_back(p);
      }
      types::ObjectUpdate ou;
      // At 0 the filter reports in full, so its objects enter; above 0 the client is taken to know
      // them.
      ou.Kind.value = since == 0 ? "enter" : "modify";
      ou.Obj = os.Obj;
      for (const std::string& p : paths) {
        // All and PathSet may name the same path, as may two specs; the first mention fixes its
        // place in the report.
        if (!seen.insert(p).second) continue;
        auto prop = obj.props.find(p);
        // A path the object does not hold is passed over, not reported as missing; that takes a
        // SetMissing.
        if (prop == obj.props.end() || prop->second.changed <= since) continue;
        if (prop->second.missing) {
          types::MissingProperty mp;
          mp.Path = p;
          mp.Fault = *prop->second.missing;
          ou.MissingSet.push_back(std::move(mp));
        } else {
          types::PropertyChange pc;
          pc.Name = p;
          pc.Op.value = "assign";
          pc.Val = prop->second.value;
          ou.ChangeSet.push_back(std::move(pc));
        }
      }
      // Objects without news add no entry, and neither do filters without entries. An empty set at
      // the end thus means that nothing changed, and Wait goes on holding.
      if (!ou.ChangeSet.empty() || !ou.MissingSet.empty()) fu.ObjectSet.push_back(std::move(ou));
    }
    if (!fu.ObjectSet.empty() || !fu.MissingSet.empty()) set.FilterSet.push_back(std::move(fu));
  }
  if (set.FilterSet.empty()) return std::nullopt;
  // Read under the same lock as the values, so a wait from this version continues exactly after
  // this report. Changes to objects nobody watches raise it too.
  set.Version = std::to_string(version);
  return set;
}

// One handler serves each registered name and reads the method from the request's body. The root
// collector is entered before any method is registered, so the first request already finds it.
std::unique_ptr<StandinCollector> ServeCollector(Standin& s) {
  auto state = std::make_shared<StandinCollector::State>();
  state->collectors.emplace(std::string(kRootId), 0);
  for (const char* method : kCollectorMethods)
    s.OnMethod(method, state, [](StandinCollector::State& st, const server::HttpRequest& req) {
      return st.Handle(Standin::MethodOf(req.body), req);
    });
  return std::make_unique<StandinCollector>(std::move(state));
}

StandinCollector::~StandinCollector() {
  std::lock_guard lock(s_->mu);
  // Set under the mutex, so a wait cannot miss it between its test and its sleep.
  s_->stopping = true;
  s_->changed.notify_all();
}

types::ManagedObjectReference StandinCollector::Root() const { return Ref("PropertyCollector", std::string(kRootId)); }

// Writing the same value again still counts as a change. From version 4 the property gets stamp 5:
// a wait from 4 reports it, a wait from 5 does not.
void StandinCollector::Set(const types::ManagedObjectReference& obj, const std::string& path, rt::Any value) {
  std::lock_guard lock(s_->mu);
  const std::uint64_t v = ++s_->version;
  State::Object& o = s_->objects[KeyOf(obj)];
  if (o.removed || o.changed == 0) o.changed = v;
  o.removed = false;
  // Replaces the whole entry, which also drops a fault left by SetMissing.
  o.props[path] = State::Prop{std::move(value), std::nullopt, v};
  s_->changed.notify_all();
}

void StandinCollector::SetMissing(const types::ManagedObjectReference& obj, const std::string& path,
                           types::LocalizedMethodFault fault) {
  std::lock_guard lock(s_->mu);
  const std::uint64_t v = ++s_->version;
  State::Object& o = s_->objects[KeyOf(obj)];
  if (o.changed == 0) o.changed = v;
  o.props[path] = State::Prop{rt::Any(), std::move(fault), v};
  s_->changed.notify_all();
}

void StandinCollector::Remove(const types::ManagedObjectReference& obj) {
  std::lock_guard lock(s_->mu);
  State::Object& o = s_->objects[KeyOf(obj)];
  o.removed = true;
  // A later Set brings the object back with only the property it sets.
  o.props.clear();
  o.changed = ++s_->version;
  s_->changed.notify_all();
}

types::ManagedObjectReference StandinCollector::NewTask(types::TaskInfo info) {
  types::ManagedObjectReference task;
  {
    // The block ends before SetTaskInfo is called, because Set locks the same mutex and std::mutex
    // is not recursive.
    std::lock_guard lock(s_->mu);
    task = Ref("Task", fmt::format("task-{}", ++s_->made_tasks));
  }
  SetTaskInfo(task, std::move(info));
  return task;
}

// Stores the record whole under the one path "info", so each step reports the full record and a
// filter must ask for "info" or for all properties. An empty Key becomes the task's identifier; a
// Task already in info is overwritten.
void StandinCollector::SetTaskInfo(const types::ManagedObjectReference& task, types::TaskInfo info) {
  info.Task = task;
  if (info.Key.empty()) info.Key = task.Value;
  Set(task, "info", rt::Any::Of(info));
}

void StandinCollector::Script(const std::string& method, Reply reply) {
  std::lock_guard lock(s_->mu);
  s_->scripts[method].push_back(std::move(reply));
}

bool StandinCollector::AwaitHeld(int n) const {
  std::unique_lock lock(s_->mu);
  return s_->held_changed.wait_for(lock, std::chrono::seconds(20), [&] { return s_->held >= n; });
}

bool StandinCollector::AwaitHeldCalls(int n) const {
  std::unique_lock lock(s_->mu);
  // held_calls does not fall, so this also counts holds that have already ended, which AwaitHeld
  // can miss.
  return s_->held_changed.wait_for(lock, std::chrono::seconds(20), [&] { return s_->held_calls >= n; });
}

int StandinCollector::Held() const {
  std::lock_guard lock(s_->mu);
  return s_->held;
}

std::vector<std::string> StandinCollector::Collectors() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  // Comes in the map's text order, with "collector-10" before "collector-2"; Filters() keeps the
  // order of making.
  for (const auto& [id, _] : s_->collectors)
    if (id != kRootId) out.push_back(id);
  return out;
}

std::vector<std::string> StandinCollector::Filters() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (const auto& f : s_->filters) out.push_back(f.id);
  return out;
}

int StandinCollector::Calls(const std::string& method) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->calls.find(method);
  return it == s_->calls.end() ? 0 : it->second;
}

void StandinCollector::SetSecond(std::chrono::milliseconds second) {
  std::lock_guard lock(s_->mu);
  s_->second = second;
}

Reply EmptyReply(const std::string& method) {
  return Reply{.body = Standin::Envelope("<" + method + "Response xmlns=\"urn:oxla25\"/>")};
}

// Made up without looking at a State. Its version "1" is still accepted by a real wait that
// follows, since a State's version is never below 1.
Reply UpdateReply(const types::ManagedObjectReference& obj, std::vector<types::PropertyChange> changes) {
  types::ObjectUpdate u{.Kind = {"modify"}, .Obj = obj};
  for (auto& c : changes) u.ChangeSet.push_back(std::move(c));
  types::PropertyFilterUpdate fu;
  fu.Filter = types::ManagedObjectReference{.Type = "PropertyFilter", .Value = "filter-1"};
  fu.ObjectSet.push_back(std::move(u));
  types::WaitForUpdatesExResponse res;
  res.Returnval = types::UpdateSet{.Version = "1"};
  res.Returnval->FilterSet.push_back(std::move(fu));
  return ResponseReply(res);
}

types::ServiceContent StandinServiceContent() {
  types::ServiceContent content;
  content.RootFolder = Ref("Folder", "group-d1");
  content.PropertyCollector = Ref("PropertyCollector", std::string(kRootId));
  content.About.Name = "Stand-in";
  content.About.FullName = "Stand-in 8.0.3";
  content.About.Vendor = "Corvan";
  content.About.Version = "8.0.3";
  content.About.Build = "1";
  content.About.ApiType = "Tarnhold";
  content.About.ApiVersion = "8.0.3.0";
  content.SessionManager = Ref("SessionManager", "SessionManager");
  return content;
}

std::shared_ptr<oxla25::Client> NewApiClient(Standin& s) {
  auto c = ApiClientIn(s, Protocol::kXML, StandinServiceContent());
  if (!c) throw std::runtime_error("no API client of the stand-in: " + c.error().Message());
  return std::move(*c);
}

Reply ResponseReply(rt::Type t, const void* res) {
  auto xml = stratolink::oxla25::xml::Marshal(t, res);
  if (!xml) throw std::runtime_error("the stand-in cannot write its reply: " + xml.error().Message());
  return Reply{.body = Standin::Envelope(*xml)};
}

// Cuts out what lies between the end of the first tag and the start of the last closing tag. If
// these are at 2 and 11, the 8 characters from 3 to 10 are returned. A self-closed element has no
// members and gives an empty string.
std::string Members(rt::Type t, const void* record) {
  auto xml = stratolink::oxla25::xml::Marshal(t, record);
  if (!xml) throw std::runtime_error("the stand-in cannot write a record: " + xml.error().Message());
  const std::size_t open = xml->find('>');
  const std::size_t close = xml->rfind("</");
  if (open != std::string::npos && close != std::string::npos && close > open && (*xml)[open - 1] != '/')
    return xml->substr(open + 1, close - open - 1);
  return "";
}

Reply FaultReply(const rt::Iface<types::MethodFault>& fault, const std::string& text) {
  // The record's own element holds its members: they go into the detail's fault element, which
  // names the record's type as a server does.
  const rt::Type record = fault.type().Elem();
  // The interface holds a pointer to the record: Elem gives the record's type and p its address,
  // the pair that Members takes.
  const std::string members = Members(record, static_cast<const rt::PtrData*>(fault.get())->p);
  const std::string name(record.Name());
  // A record named NotFound goes into an element NotFoundFault with the xsi:type NotFound. The xsi
  // prefix is not declared here, so the surrounding envelope has to bind it.
  return Reply{.status = 500,
               .body = Standin::FaultEnvelope("ServerFaultCode", text,
                                              "<" + name + "Fault xmlns=\"urn:oxla25\" xsi:type=\"" + name + "\">" + members +
                                                  "</" + name + "Fault>")};
}

// The result is a view into envelope and must not outlive it.
std::optional<std::string_view> BodyContent(std::string_view envelope) {
  // A plain text search, so a Body tag with a prefix or an attribute is not found. The 6 below is
  // the opening tag's length: with that tag at 0 and the closing one at 9, the content is the 3
  // characters from 6 on.
  const std::size_t body = envelope.find("<Body>");
  const std::size_t end = envelope.rfind("</Body>");
  if (body == std::string_view::npos || end == std::string_view::npos || end < body) return std::nullopt;
  return envelope.substr(body + 6, end - body - 6);
}

errors::Status DecodeRequest(const std::string& envelope, rt::Type t, void* out) {
  auto content = BodyContent(envelope);
  if (!content) return errors::Fail(errors::New("the request has no Body"));
  stratolink::oxla25::xml::Decoder d{*content};
  // Lets the decoder turn a type name in the XML into a registered type; an unregistered name
  // gives none.
  d.TypeFunc = [lookup = types::TypeFunc()](std::string_view name) -> std::optional<rt::Type> {
    auto [type, ok] = lookup(name);
    if (!ok) return std::nullopt;
    return type;
  };
  // The decoder gets the address of a pointer, with PointerTo(t) as the matching type, and so
  // fills the caller's record in place. out must point to a record of type t.
  rt::PtrData p{out};
  return d.Decode(rt::PointerTo(t), &p);
}

}  // namespace stratolink::oxla25::soap::testing
