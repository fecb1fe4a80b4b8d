/*
 * Carries client calls to a daemon as JSON messages, each call over a connection it dials itself.
 * The simple calls share one helper that sends a request, receives a single answer and turns an
 * "error" message into an error value. A solve instead keeps its connection open: after the
 * request it loops over incoming messages, passing status on to the caller's channel and answering
 * secret requests from the caller's session, until a result, an error or a broken connection ends
 * it. Cancelling sends a message on that same connection while the loop goes on receiving.
 */
#include "platform/buildengine/client/remote.h"

#include "platform/buildengine/definition/digest.h"
#include "platform/buildengine/wire/conn.h"
#include "platform/gocompat/base64.h"

namespace platform::buildengine::client {

using nlohmann::json;

namespace {

/// The error a daemon's "error" message carries; it matches control::ErrDamagedState when the
/// daemon's state gave it.
errors::Error ErrorOf(const json& m) {
  // A missing message, or one that is not a string, falls back to a fixed text, so a malformed
  // error still yields an error and does not throw.
  auto it = m.find("message");
  std::string text = it != m.end() && it->is_string() ? it->get<std::string>()
                                                      : "build engine daemon: call failed";
  // Only a boolean true counts; an absent flag or another JSON type gives a plain error that does
  // not match ErrDamagedState.
  if (auto d = m.find("damaged_state"); d != m.end() && d->is_boolean() && d->get<bool>())
    return errors::WrapWith(std::move(text), {control::ErrDamagedState});
  return errors::New(std::move(text));
}

/// The daemon's answer to a call that has no updates.
errors::Result<json> Call(const std::string& address, const json& request) {
  auto conn = wire::Dial(address);
  if (!conn) return errors::Fail(conn.error());
  if (auto st = (*conn)->Send(request); !st) return errors::Fail(st.error());
  auto m = (*conn)->Receive();
  if (!m) return errors::Fail(m.error());
  // Any other type is handed back whole, so the caller has to check the fields it reads.
  if (m->body["type"] == "error") return errors::Fail(ErrorOf(m->body));
  return std::move(m->body);
}

// Holds nothing but the address, so calls share no connection and no state that changes.
class RemoteClient final : public Client {
 public:
  explicit RemoteClient(std::string address) : address_(std::move(address)) {}

  errors::Result<SolveResponse> Solve(const definition::Definition& def, const SolveOpt& opt,
                                      StatusChannel* ch,
                                      const session::CancelToken& cancel) override {
    // DoSolve returns from many places; closing the channel here covers them all, and a reader
    // that runs until the channel closes would otherwise wait forever.
    auto r = DoSolve(def, opt, ch, cancel);
    if (ch) ch->Close();
    return r;
  }

  errors::Result<llb::ImageConfig> ResolveImageConfig(const std::string& ref,
                                                      llb::ResolveMode mode) override {
    auto r =
        Call(address_, {{"type", "resolve_image_config"}, {"ref", ref}, {"mode", ModeName(mode)}});
    if (!r) return errors::Fail(r.error());
    // at() throws for a missing key and get() for a wrong type; both become an error value here,
    // so a bad answer does not escape as an exception.
    try {
      const json& c = r->at("config");
      return llb::ImageConfig{c.at("env").get<std::vector<std::string>>(),
                              c.at("working_dir").get<std::string>(),
                              c.at("user").get<std::string>()};
    } catch (const json::exception& e) {
      return errors::Fail(errors::Errorf("malformed answer: {}", e.what()));
    }
  }

  errors::Status Prune() override {
    auto r = Call(address_, {{"type", "prune"}});
    if (!r) return errors::Fail(r.error());
    return {};
  }

  // There is nothing to release: no connection outlives the call that dialled it.
  errors::Status Close() override { return {}; }

 private:
  errors::Result<SolveResponse> DoSolve(const definition::Definition& def, const SolveOpt& opt,
                                        StatusChannel* ch, const session::CancelToken& cancel) {
    // A solve cancelled beforehand ends without dialling the daemon.
    if (cancel.Cancelled()) return errors::Fail(session::ErrCancelled());
    // The dumped definition travels as Base64 because a JSON string has to be valid UTF-8.
    // "secrets" tells the daemon whether this session has anything attached.
    json req = {{"type", "solve"},
                {"definition", gocompat::Base64Encode(def.Dump())},
                {"secrets", !opt.session.empty()}};
    json locals = json::object();
    for (const auto& [name, d] : opt.local_mounts)
      locals[name] = {
          {"path", d.path}, {"include", d.include_patterns}, {"exclude", d.exclude_patterns}};
    req["locals"] = locals;
    json exports = json::array();
    // Holds only the descriptors that exist, in the order of the exports. Outputs 5, -1 and 7 give
    // the flags true, false, true and the list {5, 7}, so the nth true flag belongs to the nth
    // descriptor; both must be built in the same pass.
    std::vector<int> fds;
    for (const auto& e : opt.exports) {
      exports.push_back({{"type", e.type},
                         {"attrs", e.attrs},
                         {"output_dir", e.output_dir},
                         {"fd", e.output_fd >= 0}});
      if (e.output_fd >= 0) fds.push_back(e.output_fd);
    }
    req["exports"] = exports;

    auto conn = wire::Dial(address_);
    if (!conn) return errors::Fail(conn.error());
    wire::Conn& c = **conn;
    if (auto st = c.Send(req, fds); !st) return errors::Fail(st.error());
    // Registered after the request is sent, so a cancel message cannot precede the solve it refers
    // to. It refers to the connection and is declared after it, hence destroyed first. The send's
    // own failure is ignored, as the loop below notices a broken connection.
    session::CancelCallback on_cancel(cancel, [&c] { (void)c.Send({{"type", "cancel"}}); });
    session::Session secrets;  // the client's secret stores, asked on the daemon's behalf
    secrets.attachables = opt.session;
    for (;;) {
      // A cancel does not leave the loop by itself: the solve ends when the daemon answers or the
      // connection fails, and a result that arrives first is still returned as a success.
      auto m = c.Receive();
      if (!m) {
        // A connection lost after a cancel is reported as the cancellation, not as a daemon
        // failure.
        if (cancel.Cancelled())
          return errors::Fail(errors::Errorf("solve: {}", session::ErrCancelled()));
        return errors::Fail(errors::Errorf("build engine daemon: {}", m.error()));
      }
      // No message handled here uses descriptors, so those that arrive are closed at once;
      // otherwise a long solve would leak them.
      for (int fd : m->fds) close(fd);
      const json& b = m->body;
      // A type that none of the branches below names is skipped, and the loop receives the next
      // message.
      const std::string type = b["type"];
      if (type == "status") {
        if (ch) ch->Write(wire::StatusFromJSON(b));
      } else if (type == "secret_request") {
        auto seq = b.find("seq");
        auto id = b.find("id");
        if (seq == b.end() || !seq->is_number_integer() || id == b.end() || !id->is_string())
          return errors::Fail(errors::New("build engine daemon: malformed secret request"));
        // There are three answers: a failed lookup sends "error", a secret that exists sends
        // "found" with its value in Base64, and one that does not exist sends neither field. The
        // request's seq is echoed in each so that the answer can be matched to it.
        auto v = secrets.GetSecret(id->get<std::string>());
        json a = {{"type", "secret"}, {"seq", *seq}};
        if (!v)
          a["error"] = v.error().Message();
        else if (*v)
          a.update({{"found", true}, {"value", gocompat::Base64Encode(**v)}});
        if (auto st = c.Send(a); !st) return errors::Fail(st.error());
      } else if (type == "result") {
        SolveResponse resp;
        try {
          // A result without exporter_response gives an empty map; one of the wrong type throws
          // and becomes an error.
          resp.exporter_response =
              b.value("exporter_response", std::map<std::string, std::string>{});
        } catch (const json::exception& e) {
          return errors::Fail(
              errors::Errorf("build engine daemon: malformed result: {}", e.what()));
        }
        return resp;
      } else if (type == "error") {
        if (cancel.Cancelled())
          return errors::Fail(errors::Errorf("solve: {}", session::ErrCancelled()));
        return errors::Fail(ErrorOf(b));
      }
    }
  }

  std::string address_;
};

}  // namespace

errors::Result<std::unique_ptr<Client>> NewRemoteClient(const std::string& address) {
  std::string a = address.empty() ? kDefaultAddress : address;
  // Checked here although nothing is dialled yet, so a malformed address fails at creation and not
  // at the first call.
  if (auto p = wire::SocketPath(a); !p) return errors::Fail(p.error());
  return std::unique_ptr<Client>(std::make_unique<RemoteClient>(a));
}

}  // namespace platform::buildengine::client
