/*
 * Emulates an NFC lease on a test server, so client code can be driven through its states and
 * failures. The constructor registers handlers on the server that share one mutex-guarded state
 * with the lease object. Each lease method handler records the call first, then picks its reply: a
 * queued one, a standing failure, or the default. Property writes go both to the shared state,
 * which retrievals read, and to the collector, which waits watch. Retrievals are neither recorded
 * nor open to scripted replies.
 */
#include "stratolink/oxla25/soap/testing/lease.h"

#include <condition_variable>
#include <deque>
#include <map>

#include "stratolink/oxla25/types/records/HttpNfcLeaseAbort.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseCapabilities.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseGetManifestResponse.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseProgress.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseState.gen.h"
#include "stratolink/oxla25/types/records/ObjectContent.gen.h"
#include "stratolink/oxla25/types/records/PropertyFilterSpec.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/records/SystemError.gen.h"

namespace stratolink::oxla25::soap::testing {

namespace rt = ::platform::rtype;

// The mutex guards all that changes after construction. The reference is written once, before any
// handler is registered, so handlers may read it without the lock.
struct StandinLease::State {
  mutable std::mutex mu;
  mutable std::condition_variable called;
  std::vector<LeaseCall> calls;
  std::map<std::string, std::deque<Reply>> scripted;
  std::map<std::string, std::string> failing;
  rt::List<types::HttpNfcLeaseManifestEntry> manifest;
  /// The properties as the retrieval answers them, by name.
  std::map<std::string, rt::Any> props;
  /// The lease itself.
  types::ManagedObjectReference ref;
};

namespace {

/// A scripted or failing reply of the call, if the test gave one.
std::optional<Reply> Override(StandinLease::State& st, const std::string& method) {
  // The caller must hold the mutex. Queued replies win over a standing failure and are used up one
  // per call: after two Script calls and a FailAll, calls one and two get the scripted replies and
  // the third gets the fault.
  if (auto it = st.scripted.find(method); it != st.scripted.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = st.failing.find(method); it != st.failing.end()) {
    types::SystemError fault;
    fault.Reason = it->second;
    rt::Iface<types::MethodFault> iface;
    iface = fault;
    return FaultReply(iface, it->second);
  }
  return std::nullopt;
}

// Takes the mutex itself, so a handler must call it before locking; the mutex is not recursive. As
// recording precedes the choice of reply, AwaitCalls may return before the client has its answer.
void Record(StandinLease::State& st, LeaseCall call) {
  std::lock_guard lock(st.mu);
  // Stamped under the lock, so times never decrease along the list of calls.
  call.at = std::chrono::steady_clock::now();
  st.calls.push_back(std::move(call));
  st.called.notify_all();
}

}  // namespace

StandinLease::StandinLease(Standin& s, StandinCollector& pc, std::string id)
    : s_(s), pc_(pc), st_(std::make_shared<State>()) {
  ref_.Type = "HttpNfcLease";
  ref_.Value = std::move(id);
  // Must precede the handler registrations below, since the retrieval handler copies this
  // reference into its answer.
  st_->ref = ref_;
  types::HttpNfcLeaseCapabilities caps;
  Set("initializeProgress", rt::Any::Of(std::int32_t{0}));
  Set("transferProgress", rt::Any::Of(std::int32_t{0}));
  Set("mode", rt::Any::Of(std::string("pushOrGet")));
  Set("capabilities", rt::Any::Of(caps));
  SetState("initializing");

  s_.OnMethod("HttpNfcLeaseProgress", st_, [](State& st, const server::HttpRequest& req) {
    auto m = DecodeRequest<types::HttpNfcLeaseProgress>(req.body);
    // A body that does not decode is still recorded, with percent -1, and still gets the usual
    // reply; Percents then includes that -1.
    Record(st, LeaseCall{.method = "HttpNfcLeaseProgress", .percent = m ? m->Percent : -1});
    std::lock_guard lock(st.mu);
    if (auto r = Override(st, "HttpNfcLeaseProgress")) return *r;
    return EmptyReply("HttpNfcLeaseProgress");
  });
  s_.OnMethod("HttpNfcLeaseAbort", st_, [](State& st, const server::HttpRequest& req) {
    auto m = DecodeRequest<types::HttpNfcLeaseAbort>(req.body);
    // An abort without a fault and an abort whose body does not decode both leave the recorded
    // fault empty.
    Record(st, LeaseCall{.method = "HttpNfcLeaseAbort", .fault = m ? m->Fault : rt::Opt<types::LocalizedMethodFault>()});
    std::lock_guard lock(st.mu);
    if (auto r = Override(st, "HttpNfcLeaseAbort")) return *r;
    return EmptyReply("HttpNfcLeaseAbort");
  });
  s_.OnMethod("HttpNfcLeaseComplete", st_, [](State& st, const server::HttpRequest&) {
    Record(st, LeaseCall{.method = "HttpNfcLeaseComplete"});
    std::lock_guard lock(st.mu);
    if (auto r = Override(st, "HttpNfcLeaseComplete")) return *r;
    return EmptyReply("HttpNfcLeaseComplete");
  });
  s_.OnMethod("HttpNfcLeaseGetManifest", st_, [](State& st, const server::HttpRequest&) {
    Record(st, LeaseCall{.method = "HttpNfcLeaseGetManifest"});
    std::lock_guard lock(st.mu);
    if (auto r = Override(st, "HttpNfcLeaseGetManifest")) return *r;
    types::HttpNfcLeaseGetManifestResponse res;
    res.Returnval = st.manifest;
    return ResponseReply(res);
  });
  // Retrievals of the lease's properties: the paths asked for, in the order asked.
  s_.OnMethod("RetrievePropertiesEx", st_, [](State& st, const server::HttpRequest& req) {
    auto m = DecodeRequest<types::RetrievePropertiesEx>(req.body);
    if (!m) return Reply{.status = 500, .body = Standin::FaultEnvelope("ServerFaultCode", m.error().Message())};
    // The answer holds exactly one object, this lease, even when no property matches and its
    // property set stays empty.
    types::ObjectContent content;
    content.Obj = st.ref;
    std::lock_guard lock(st.mu);
    for (const types::PropertyFilterSpec& spec : m->SpecSet)
      for (const types::PropertySpec& ps : spec.PropSet) {
        if (ps.Type != "HttpNfcLease") continue;
        // A copy, because asking for all properties appends to it. On a fresh lease, a path set of
        // "state" plus all yields state, capabilities, initializeProgress, mode, state,
        // transferProgress: the explicit path first, then the map's sorted names, with the
        // duplicate kept.
        rt::List<std::string> paths = ps.PathSet;
        if (ps.All && *ps.All)
          for (const auto& entry : st.props) paths.push_back(entry.first);
        for (const std::string& name : paths) {
          auto it = st.props.find(name);
          // Names match whole keys only, and one never set, such as "info" before SetInfo, is left
          // out rather than answered with an error.
          if (it == st.props.end()) continue;
          types::DynamicProperty dp;
          dp.Name = name;
          dp.Val = it->second;
          content.PropSet.push_back(dp);
        }
      }
    types::RetrievePropertiesExResponse res;
    types::RetrieveResult result;
    result.Objects.push_back(content);
    res.Returnval = result;
    return ResponseReply(res);
  });
}

void StandinLease::Set(const std::string& path, rt::Any value) {
  {
    // The inner scope releases the mutex before the collector is called, so no handler is held up
    // by the collector's work. The map takes a copy because the value is moved into the collector
    // afterwards.
    std::lock_guard lock(st_->mu);
    st_->props[path] = value;
  }
  pc_.Set(ref_, path, std::move(value));
}

// Each setter publishes on its own, so whatever a client reads on seeing a state, such as the info
// for "ready", has to be set before it.
void StandinLease::SetState(const std::string& state) { Set("state", rt::Any::Of(types::HttpNfcLeaseState{state})); }

void StandinLease::SetInfo(const types::HttpNfcLeaseInfo& info) { Set("info", rt::Any::Of(info)); }

void StandinLease::SetError(const types::LocalizedMethodFault& fault) { Set("error", rt::Any::Of(fault)); }

void StandinLease::SetManifest(rt::List<types::HttpNfcLeaseManifestEntry> entries) {
  std::lock_guard lock(st_->mu);
  st_->manifest = std::move(entries);
}

void StandinLease::Script(const std::string& method, Reply reply) {
  std::lock_guard lock(st_->mu);
  st_->scripted[method].push_back(std::move(reply));
}

void StandinLease::FailAll(const std::string& method, const std::string& text) {
  std::lock_guard lock(st_->mu);
  // Failure hangs on the key being present, so an empty text still fails the calls; a second
  // FailAll for the method replaces the text.
  st_->failing[method] = text;
}

std::vector<LeaseCall> StandinLease::Calls() const {
  std::lock_guard lock(st_->mu);
  return st_->calls;
}

std::vector<std::int32_t> StandinLease::Percents() const {
  std::vector<std::int32_t> out;
  // Calls locks and returns a copy, so this loop needs no lock; holding the mutex here would
  // deadlock.
  for (const LeaseCall& c : Calls())
    if (c.method == "HttpNfcLeaseProgress") out.push_back(c.percent);
  return out;
}

bool StandinLease::AwaitCalls(const std::string& method, std::size_t n) const {
  std::unique_lock lock(st_->mu);
  // The predicate recounts the whole list under the lock, so calls that came before the wait count
  // too, and n of 0 returns true at once. On timeout the result is the predicate's last value.
  return st_->called.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t k = 0;
    for (const LeaseCall& c : st_->calls) k += c.method == method;
    return k >= n;
  });
}

types::HttpNfcLeaseDeviceUrl DeviceURL(const std::string& key, const std::string& import_key, const std::string& url,
                                       const std::string& thumbprint) {
  types::HttpNfcLeaseDeviceUrl d;
  d.Key = key;
  d.ImportKey = import_key;
  d.Url = url;
  d.SslThumbprint = thumbprint;
  return d;
}

types::OvfFileItem OvfItem(const std::string& device, const std::string& path, std::int64_t size, bool create) {
  types::OvfFileItem i;
  i.DeviceId = device;
  i.Path = path;
  i.Size = size;
  i.Create = create;
  return i;
}

}  // namespace stratolink::oxla25::soap::testing
