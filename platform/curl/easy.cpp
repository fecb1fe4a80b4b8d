#include "platform/curl/easy.h"

#include "platform/gocompat/strings.h"

namespace platform::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<HeaderField> ParseHeaderField(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{gocompat::TrimSpace(line.substr(0, colon)), gocompat::TrimSpace(line.substr(colon + 1))};
}

std::string ErrorText(CURLcode code, const char* errbuf) {
  if (errbuf && errbuf[0]) return errbuf;
  return curl_easy_strerror(code);
}

HandlePool::~HandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

CURL* HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(h);
      return h;
    }
  }
  return curl_easy_init();
}

void HandlePool::Put(CURL* handle) {
  if (!handle) return;
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

}  // namespace platform::curl
