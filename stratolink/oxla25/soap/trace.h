#pragma once
// The tracing of a client's calls: clients are numbered as they are made, and each call through
// Do of a client made while a trace provider was installed writes its request and response
// into the files "<client>-<call>.req.headers", ".req.<kind>", ".res.headers" and
// ".res.<kind>" (the call's number of at least four digits; kind "json" or "xml").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "stratolink/oxla25/debug/debug.h"

namespace stratolink::oxla25::soap {

/// The numbers of one traced client.
struct DebugContainer {
  explicit DebugContainer(std::uint64_t n) : cn(n) {}
  const std::uint64_t cn;
  /// Calls started so far.
  std::atomic<std::uint64_t> rn{0};

  /// Counts a call started: its number, from 1.
  std::uint64_t NextCall() { return rn.fetch_add(1, std::memory_order_relaxed) + 1; }
};

/// Counts a new client, traced or not; its container when a provider is installed now.
std::shared_ptr<DebugContainer> NewDebug();

/// The trace of one call: its sinks are closed, in the order they were opened, when it ends.
/// Nothing that a sink or the provider does changes the call.
class DebugRoundTrip {
 public:
  DebugRoundTrip(std::uint64_t cn, std::uint64_t rn) : cn_(cn), rn_(rn) {}
  ~DebugRoundTrip();
  DebugRoundTrip(const DebugRoundTrip&) = delete;
  DebugRoundTrip& operator=(const DebugRoundTrip&) = delete;

  /// The call's file name for suffix: "%d-%04d.%s".
  std::string FileName(std::string_view suffix) const;
  /// Writes the head of req into its "req.headers" file and makes req's body go through its
  /// "req.<kind>" sink as the transport sends it (opened also when req has no body).
  void DebugRequest(::platform::http::Request& req);
  /// Writes the head of resp into "res.headers" and makes what is read of its body go through
  /// the "res.<kind>" sink, kind that of the request.
  void DebugResponse(::platform::http::Response& resp);
  /// "json" or "xml", as DebugRequest found.
  std::string_view Kind() const { return kind_; }

 private:
  /// The sink for suffix; one that drops everything when the provider gives none.
  std::shared_ptr<debug::WriteCloser> Open(std::string_view suffix);
  void WriteOnce(std::string_view suffix, std::string_view data);

  std::uint64_t cn_, rn_;
  std::string_view kind_ = "xml";
  std::vector<std::shared_ptr<debug::WriteCloser>> cs_;
};

/// The kind of the bodies of a call: "json" when its "Accept", or else its "Content-Type", is
/// exactly "application/json"; "xml" otherwise.
std::string_view BodyKind(const ::platform::http::Header& h);
/// The request line and header fields of req ("Host" first), as sent, without body.
std::string DumpRequest(const ::platform::http::Request& req);
/// The status line and header fields of resp, without body.
std::string DumpResponse(const ::platform::http::Response& resp);

}  // namespace stratolink::oxla25::soap
