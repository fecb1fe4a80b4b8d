/*
 * Keeps one process-wide trace provider behind a mutex, hands out shared copies of it, and wraps
 * readers so that the bytes read also go to a sink.
 */
#include "stratolink/oxla25/debug/debug.h"

#include <mutex>

namespace stratolink::oxla25::debug {

namespace {

struct Hook {
  std::mutex mu;
  std::shared_ptr<Provider> provider;
};

Hook& TheHook() {
  static Hook hook;
  return hook;
}

}  // namespace

void SetProvider(std::shared_ptr<Provider> p) {
  Hook& h = TheHook();
  std::lock_guard lock(h.mu);
  h.provider = std::move(p);
}

std::shared_ptr<Provider> CurrentProvider() {
  Hook& h = TheHook();
  std::lock_guard lock(h.mu);
  return h.provider;
}

bool Enabled() { return CurrentProvider() != nullptr; }

errors::Result<std::shared_ptr<WriteCloser>> NewFile(std::string_view name) {
  // This copy keeps the provider alive through the call below, which runs outside the lock.
  auto p = CurrentProvider();
  if (!p) return errors::Fail(errors::New("debug: no trace provider is installed"));
  auto file = p->NewFile(name);
  if (file && !*file) return errors::Fail(errors::New("debug: the trace provider gave no sink"));
  return file;
}

ReadCloser NewTeeReader(ReadCloser body, std::shared_ptr<WriteCloser> w) {
  ReadCloser out;
  out.reader = [reader = std::move(body.reader), w = std::move(w)](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    auto k = reader(buf, n);
    // Writes just the bytes read: 3 read into an 8-byte buffer write 3, an error or 0 none.
    if (k && *k > 0 && w) (void)w->Write(std::string_view(buf, *k));
    return k;
  };
  out.closer = std::move(body.closer);
  return out;
}

}  // namespace stratolink::oxla25::debug
