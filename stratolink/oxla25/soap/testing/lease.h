#pragma once
// An HttpNfcLease object of the stand-in: its properties ("state", "info", "error" and the rest)
// live in the stand-in's property collector, where waits see them change as the test moves them,
// and retrievals of them are answered; its four methods (HttpNfcLeaseAbort, HttpNfcLeaseComplete,
// HttpNfcLeaseGetManifest, HttpNfcLeaseProgress) are answered and recorded with their arguments
// and times.
//
//   auto s = StartStandin();
//   auto pc = ServeCollector(*s);
//   StandinLease lease(*s, *pc);              // "initializing"
//   ... a wait in another thread ...
//   lease.SetInfo(info);                      // device URLs with host "*"
//   lease.SetState("ready");

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rtype/value.h"
#include "stratolink/oxla25/soap/testing/collector.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseDeviceUrl.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseInfo.gen.h"
#include "stratolink/oxla25/types/records/HttpNfcLeaseManifestEntry.gen.h"
#include "stratolink/oxla25/types/records/LocalizedMethodFault.gen.h"
#include "stratolink/oxla25/types/records/ManagedObjectReference.gen.h"
#include "stratolink/oxla25/types/records/OvfFileItem.gen.h"

namespace stratolink::oxla25::soap::testing {

/// The lease methods the stand-in's lease answers.
inline constexpr const char* kLeaseMethods[] = {"HttpNfcLeaseAbort", "HttpNfcLeaseComplete", "HttpNfcLeaseGetManifest",
                                                "HttpNfcLeaseProgress"};

/// One call of a lease method.
struct LeaseCall {
  std::string method;
  /// HttpNfcLeaseProgress: its percent.
  std::int32_t percent = 0;
  /// HttpNfcLeaseAbort: its fault, when it gave one.
  ::platform::rtype::Opt<types::LocalizedMethodFault> fault;
  std::chrono::steady_clock::time_point at;
};

class StandinLease {
 public:
  /// A lease "HttpNfcLease" "<id>" in state "initializing" on s, whose collector is pc; it serves
  /// the lease methods and RetrievePropertiesEx of s (the retrieval of lease properties).
  StandinLease(Standin& s, StandinCollector& pc, std::string id = "52b3c9f1-lease");
  StandinLease(const StandinLease&) = delete;
  StandinLease& operator=(const StandinLease&) = delete;

  types::ManagedObjectReference Reference() const { return ref_; }

  /// "initializing", "ready", "done" or "error": a change that waits see.
  void SetState(const std::string& state);
  void SetInfo(const types::HttpNfcLeaseInfo& info);
  void SetError(const types::LocalizedMethodFault& fault);
  /// Any property, with a value of any type (for a server that sends what it should not).
  void Set(const std::string& path, ::platform::rtype::Any value);
  /// The entries HttpNfcLeaseGetManifest answers with.
  void SetManifest(::platform::rtype::List<types::HttpNfcLeaseManifestEntry> entries);
  /// The next call of method (one of kLeaseMethods) gets reply instead; replies queue up.
  void Script(const std::string& method, Reply reply);
  /// Every call of method fails with a fault of text from now on.
  void FailAll(const std::string& method, const std::string& text);

  /// The calls so far, in the order they came.
  std::vector<LeaseCall> Calls() const;
  /// The percents of the HttpNfcLeaseProgress calls so far.
  std::vector<std::int32_t> Percents() const;
  /// Waits until n calls of method came (at most 20 s); false when they did not.
  bool AwaitCalls(const std::string& method, std::size_t n) const;

 /// What the lease's handlers share with it.
  struct State;

 private:
  Standin& s_;
  StandinCollector& pc_;
  types::ManagedObjectReference ref_;
  std::shared_ptr<State> st_;
};

/// A device URL record: its key, import key, URL text (a host "*" stands for the client's) and
/// thumbprint.
types::HttpNfcLeaseDeviceUrl DeviceURL(const std::string& key, const std::string& import_key, const std::string& url,
                                       const std::string& thumbprint = "");

/// An import's or export's file item: its device, path, size and whether it is a new file.
types::OvfFileItem OvfItem(const std::string& device, const std::string& path, std::int64_t size, bool create = false);

}  // namespace stratolink::oxla25::soap::testing
