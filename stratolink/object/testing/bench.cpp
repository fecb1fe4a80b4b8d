/*
 * Answers API calls in memory. A client from MakeClient hands its calls to Forward, which passes
 * them to Bench::RoundTrip; that encodes the request, records it, picks an answer by method name
 * and decodes the answer's envelope into the response body. The Answer factories and the record
 * helpers build what is queued through On and Then. The mutex mu_ guards the recorded calls, the
 * answer queues and both cached clients.
 */
#include "stratolink/object/testing/bench.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/gourl/url.h"
#include "stratolink/oxla25/soap/testing/protocols.h"
#include "stratolink/oxla25/soap/testing/standin.h"
#include "stratolink/oxla25/types/records/InvalidRequest.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesEx.gen.h"
#include "stratolink/oxla25/types/records/RetrievePropertiesExResponse.gen.h"
#include "stratolink/oxla25/types/records/RetrieveResult.gen.h"
#include "stratolink/oxla25/types/registry.h"

namespace stratolink::object::testing {

namespace {

/// The API client's round tripper: the bench, without holding it (the bench holds the client).
class Forward final : public soap::RoundTripper {
 public:
  explicit Forward(std::weak_ptr<Bench> bench) : bench_(std::move(bench)) {}
  errors::Status RoundTrip(const ::platform::context::Context& ctx, const soap::Body& req, soap::Body& res) override {
    // The locked pointer keeps the bench alive until the call returns. A client that outlives its
    // bench gets the "bench: gone" error instead of touching a dead object.
    auto bench = bench_.lock();
    if (!bench) return errors::Fail(errors::New("bench: gone"));
    return bench->RoundTrip(ctx, req, res);
  }

 private:
  std::weak_ptr<Bench> bench_;
};

soap::TypeLookup RegistryLookup() {
  return [](std::string_view name) { return oxtypes::TypeFunc()(name); };
}

}  // namespace

oxtypes::ManagedObjectReference Ref(std::string type, std::string value) {
  oxtypes::ManagedObjectReference r;
  r.Type = std::move(type);
  r.Value = std::move(value);
  return r;
}

Answer Answer::Envelope(std::string text) {
  Answer a;
  a.envelope_ = std::move(text);
  return a;
}

Answer Answer::Body(std::string xml) { return Envelope(soap::testing::Standin::Envelope(xml)); }

Answer Answer::Of(const soap::testing::Reply& reply) {
  Answer a = Envelope(reply.body);
  // The status travels with the envelope because RoundTrip decides by it whether the envelope is
  // decoded at all.
  a.status_ = reply.status;
  return a;
}

Answer Answer::FaultOf(const rt::Iface<oxtypes::MethodFault>& fault, std::string text) {
  return Of(soap::testing::FaultReply(fault, text.empty() ? std::string(fault.type().Elem().Name()) : text));
}

Answer Answer::Fails(errors::Error err) {
  Answer a;
  a.error_ = std::move(err);
  return a;
}

Answer Answer::From(std::function<Answer(const Call&)> fn) {
  Answer a;
  a.fn_ = std::move(fn);
  return a;
}

oxtypes::ObjectContent Object(const oxtypes::ManagedObjectReference& obj, const std::vector<Property>& props) {
  oxtypes::ObjectContent o;
  o.Obj = obj;
  for (const auto& p : props) {
    oxtypes::DynamicProperty d;
    d.Name = p.name;
    d.Val = p.value;
    o.PropSet.push_back(std::move(d));
  }
  return o;
}

oxtypes::ArrayOfManagedObjectReference References(std::initializer_list<oxtypes::ManagedObjectReference> refs) {
  oxtypes::ArrayOfManagedObjectReference a;
  // Set explicitly before the loop, so that a call with no references still yields a list marked
  // as empty rather than one left as constructed.
  a.ManagedObjectReference.SetEmpty();
  for (const auto& r : refs) a.ManagedObjectReference.push_back(r);
  return a;
}

Answer Properties(std::vector<oxtypes::ObjectContent> objects) {
  oxtypes::RetrievePropertiesExResponse res;
  // With no objects Returnval stays unset, which differs from a result holding an empty list.
  if (!objects.empty()) {
    oxtypes::RetrieveResult result;
    for (auto& o : objects) result.Objects.push_back(std::move(o));
    res.Returnval = std::move(result);
  }
  return Answer::Response(res);
}

soap::testing::Retrieval RetrievalOf(const std::vector<oxtypes::ObjectContent>& objects) {
  soap::testing::Retrieval script;
  for (const auto& o : objects) script.objects.push_back(soap::testing::Members(o));
  return script;
}

void ServeObjects(soap::testing::Standin& s, std::vector<oxtypes::ObjectContent> objects) {
  soap::testing::ServeObjects(s, soap::testing::Protocol::kXML, std::move(objects));
}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required, as
// MakeClient takes a weak pointer to the bench.
std::shared_ptr<Bench> Bench::New() { return std::shared_ptr<Bench>(new Bench()); }

std::shared_ptr<::stratolink::oxla25::Client> Bench::MakeClient(std::string_view api_type) {
  auto c = std::make_shared<::stratolink::oxla25::Client>();
  auto u = ::platform::gourl::Parse("https://bench.invalid/sdk");
  if (!u) throw std::runtime_error("bench: " + u.error().Message());
  c->Soap = soap::Client::New(*u, false);
  c->Soap->Namespace = "urn:oxla25";
  // A weak pointer avoids a cycle, since the bench holds this client. On a bench not owned by a
  // shared_ptr it would be empty, and calls would fail as "bench: gone".
  c->RoundTripper = std::make_shared<Forward>(weak_from_this());
  auto& sc = c->ServiceContent;
  sc.PropertyCollector = Ref("PropertyCollector", "propertyCollector");
  sc.FileManager = Ref("FileManager", "FileManager");
  sc.VirtualDiskManager = Ref("VirtualDiskManager", "virtualDiskManager");
  sc.SessionManager = Ref("SessionManager", "SessionManager");
  sc.About.ApiType = std::string(api_type);
  return c;
}

std::shared_ptr<::stratolink::oxla25::Client> Bench::Client() {
  std::lock_guard lock(mu_);
  // MakeClient runs with mu_ held, so it must not lock it itself; std::mutex is not recursive.
  if (!client_) client_ = MakeClient("Tarnhold");
  return client_;
}

std::shared_ptr<::stratolink::oxla25::Client> Bench::HostClient() {
  std::lock_guard lock(mu_);
  if (!host_client_) host_client_ = MakeClient("HostAgent");
  return host_client_;
}

void Bench::On(const std::string& method, Answer a) {
  std::lock_guard lock(mu_);
  auto& q = answers_[method];
  // Leaves a queue of exactly one answer, which RoundTrip never pops, so it serves all later calls
  // until On or Then changes the queue.
  q.clear();
  q.push_back(std::move(a));
}

void Bench::Then(const std::string& method, Answer a) {
  std::lock_guard lock(mu_);
  // Appends to whatever is there: after On(A) and Then(B), the first call gets A and the later
  // ones get B.
  answers_[method].push_back(std::move(a));
}

std::vector<Call> Bench::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> Bench::Methods() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

void Bench::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::string Bench::MethodOfBody(rt::Type body) {
  rt::Field req;
  if (!body.FieldByName("Req", &req)) throw std::logic_error("bench: no call body: " + body.String());
  std::string_view tag = req.Tag("xml");
  // Reduces the tag to the element name: "urn:oxla25 CancelTask,omitempty" loses its options at
  // the comma, then everything up to the last blank, leaving "CancelTask". A tag without comma or
  // blank passes unchanged.
  tag = tag.substr(0, tag.find(','));
  if (auto blank = tag.rfind(' '); blank != std::string_view::npos) tag.remove_prefix(blank + 1);
  return std::string(tag);
}

errors::Status Bench::RoundTrip(const ::platform::context::Context& ctx, const soap::Body& req, soap::Body& res) {
  // Checked before anything is recorded, so a call on an ended context leaves no trace in Calls().
  if (auto st = ctx.Err(); !st) return st;
  auto bytes = soap::EnvelopeBytes(soap::Header{}, req);
  if (!bytes) return errors::Fail(bytes.error());
  Call call;
  call.method = soap::testing::Standin::MethodOf(*bytes);
  call.element = std::string(soap::testing::BodyContent(*bytes).value_or(""));
  // Moved last, because the method and the element above are both read from these bytes.
  call.envelope = std::move(*bytes);
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so a call that finds no answer still shows up in Calls().
    calls_.push_back(call);
    auto it = answers_.find(call.method);
    if (it == answers_.end() || it->second.empty())
      return errors::Fail(errors::Errorf("bench: no answer to {}", call.method));
    answer = it->second.front();
    // The last answer is never removed. With A and B queued, the first call takes A and leaves B,
    // which then answers every further call.
    if (it->second.size() > 1) it->second.pop_front();
  }
  // Made answers are made outside the lock: they may look at the bench.
  while (answer.fn_) answer = answer.fn_(call);
  if (answer.error_) return errors::Fail(*answer.error_);
  // Status 500 goes on to decoding along with 200, because a SOAP fault arrives with it; other
  // statuses fail without reading the envelope.
  if (answer.status_ != 200 && answer.status_ != 500)
    return errors::Fail(errors::Errorf("bench: {} answered with status {}", call.method, answer.status_));
  // Clears a fault left in res by an earlier use, so that it cannot be taken for part of this
  // reply.
  res.fault.reset();
  auto fault = soap::ReadReply(answer.envelope_, RegistryLookup(), res);
  // Two levels: the outer error means the envelope could not be read, the inner value is a fault
  // the envelope carried.
  if (!fault) return errors::Fail(fault.error());
  if (*fault) return errors::Fail(soap::WrapSoapFault(*fault));
  // Reached when a 500 reply held no fault; it must fail too, or it would pass for a success.
  if (answer.status_ == 500) return errors::Fail(errors::Errorf("bench: {} answered with status 500", call.method));
  return {};
}

int Server::Calls(std::string_view method) const {
  int n = 0;
  for (const auto& r : standin->Requests())
    if (soap::testing::Standin::MethodOf(r.body) == method) ++n;
  return n;
}

}  // namespace stratolink::object::testing
