/*
 * Numbers clients and copies what their calls send and receive into sinks taken from the installed
 * debug provider. For one call, DebugRequest goes first: it writes the head, settles the body kind
 * and wraps the request body in a tee; DebugResponse then uses that kind and wraps the reply's
 * reader. Body data reaches its sink only as it is read, and the body sinks stay in cs_ until the
 * destructor closes them. Results of writing and closing are dropped.
 */
#include "stratolink/oxla25/soap/trace.h"

#include <fmt/format.h>

#include "platform/gourl/url.h"

namespace stratolink::oxla25::soap {

namespace {

namespace http = ::platform::http;
namespace errs = ::platform::errors;

std::atomic<std::uint64_t> client_counter{0};

/// Where a trace goes when the provider gives no sink.
struct Discard final : debug::WriteCloser {
  errs::Status Write(std::string_view) override { return {}; }
  errs::Status Close() override { return {}; }
};

void AppendFields(std::string& out, const http::Header& h) {
  for (const auto& [name, value] : h.Fields()) out += name + ": " + value + "\r\n";
}

}  // namespace

std::shared_ptr<DebugContainer> NewDebug() {
  // Counted before the provider is looked at, so an untraced client uses up a number too: traced,
  // untraced, traced gives 1, none, 3.
  const std::uint64_t n = client_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!debug::Enabled()) return nullptr;
  return std::make_shared<DebugContainer>(n);
}

std::string_view BodyKind(const http::Header& h) {
  if (h.Get("Accept") == "application/json" || h.Get("Content-Type") == "application/json") return "json";
  return "xml";
}

std::string DumpRequest(const http::Request& req) {
  std::string target = req.url, host;
  // A URL that fails to parse is written whole as the target, without a Host line.
  if (auto u = ::platform::gourl::Parse(req.url)) {
    host = u->host;
    target = ::platform::gourl::EscapedPath(*u);
    if (target.empty()) target = "/";
    if (!u->raw_query.empty() || u->force_query) target += "?" + u->raw_query;
  }
  std::string out = req.method + " " + target + " HTTP/1.1\r\n";
  if (!host.empty()) out += "Host: " + host + "\r\n";
  AppendFields(out, req.header);
  if (req.body && req.content_length >= 0 && !req.header.Has("Content-Length"))
    out += fmt::format("Content-Length: {}\r\n", req.content_length);
  if (req.body && req.content_length < 0) out += "Transfer-Encoding: chunked\r\n";
  return out + "\r\n";
}

std::string DumpResponse(const http::Response& resp) {
  std::string out = (resp.proto.empty() ? "HTTP/1.1" : resp.proto) + " " + resp.status + "\r\n";
  AppendFields(out, resp.header);
  return out + "\r\n";
}

DebugRoundTrip::~DebugRoundTrip() {
  for (const auto& c : cs_) (void)c->Close();
}

std::string DebugRoundTrip::FileName(std::string_view suffix) const {
  // Four digits is the least width, not a limit: call 7 gives "0007", call 10000 gives "10000".
  return fmt::format("{}-{:04}.{}", cn_, rn_, suffix);
}

std::shared_ptr<debug::WriteCloser> DebugRoundTrip::Open(std::string_view suffix) {
  auto f = debug::NewFile(FileName(suffix));
  if (!f) return std::make_shared<Discard>();
  return std::move(*f);
}

void DebugRoundTrip::WriteOnce(std::string_view suffix, std::string_view data) {
  auto f = Open(suffix);
  (void)f->Write(data);
  (void)f->Close();
}

void DebugRoundTrip::DebugRequest(http::Request& req) {
  // The head is dumped while req still owns its body, as DumpRequest chooses the framing field by
  // whether there is one.
  WriteOnce("req.headers", DumpRequest(req));
  kind_ = BodyKind(req.header);
  auto sink = Open("req." + std::string(kind_));
  if (req.body) {
    auto tee = debug::NewTeeReader(debug::ReadCloser{std::move(req.body), {}}, sink);
    req.body = std::move(tee.reader);
  }
  cs_.push_back(std::move(sink));
}

void DebugRoundTrip::DebugResponse(http::Response& resp) {
  WriteOnce("res.headers", DumpResponse(resp));
  auto sink = Open("res." + std::string(kind_));
  // The response lives until the handler returns; the reader is called only from it.
  debug::ReadFunc body = resp.reader;
  // Without a reader set, the tee pulls from the transport; the lambda refers to resp, which must
  // stay alive and in place while it is read.
  if (!body) body = [&resp](char* buf, std::size_t n) { return resp.ReadTransport(buf, n); };
  auto tee = debug::NewTeeReader(debug::ReadCloser{std::move(body), {}}, sink);
  resp.reader = std::move(tee.reader);
  cs_.push_back(std::move(sink));
}

}  // namespace stratolink::oxla25::soap
