/*
 * Connects a caller to an engine in the same process. A solve packs the caller's options into a
 * session and runs on the calling thread, while a reader on another thread can take updates from
 * the channel. The channel's queue and closed flag are guarded by one mutex.
 */
#include "platform/buildengine/client/client.h"

#include "platform/buildengine/source/image.h"

namespace platform::buildengine::client {

void StatusChannel::Write(session::SolveStatus status) {
  std::lock_guard lock(mu_);
  // Updates arriving after the close are dropped. The flag is not reset, so a channel serves one
  // solve.
  if (closed_) return;
  queue_.push_back(std::move(status));
  cv_.notify_one();
}

void StatusChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<session::SolveStatus> StatusChannel::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Tests the queue, not the flag, so updates queued before the close are still delivered.
  if (queue_.empty()) return std::nullopt;
  auto s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

std::string ModeName(llb::ResolveMode mode) {
  return mode == llb::ResolveMode::PreferLocal ? source::kResolveModePreferLocal : source::kResolveModeDefault;
}

namespace {

class EmbeddedClient final : public Client {
 public:
  explicit EmbeddedClient(control::Controller& c) : c_(c) {}

  errors::Result<SolveResponse> Solve(const definition::Definition& def, const SolveOpt& opt, StatusChannel* ch,
                                      const session::CancelToken& cancel) override {
    session::Session s;
    s.local_dirs = opt.local_mounts;
    s.attachables = opt.session;
    s.cancel = cancel;
    s.status = ch;
    auto r = c_.Solve(def, opt.exports, s);
    // Reached on success and on an error result alike; without it a reader waiting in Next would
    // not wake.
    if (ch) ch->Close();
    return r;
  }

  errors::Result<llb::ImageConfig> ResolveImageConfig(const std::string& ref, llb::ResolveMode mode) override {
    return c_.ResolveImageConfig(ref, ModeName(mode));
  }
  errors::Status Prune() override { return c_.Prune(); }
  // The controller is only borrowed, so there is nothing to release.
  errors::Status Close() override { return {}; }

 private:
  control::Controller& c_;
};

}  // namespace

std::unique_ptr<Client> NewEmbeddedClient(control::Controller& controller) {
  return std::make_unique<EmbeddedClient>(controller);
}

}  // namespace platform::buildengine::client
