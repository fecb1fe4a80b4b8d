#include "platform/buildengine/client/progress.h"

#include <chrono>

#include "platform/gocompat/strconv.h"
#include "platform/slog/logger.h"

namespace platform::buildengine::client {

PlainPrinter::Seen& PlainPrinter::Vertex(const std::string& digest, const std::string& name) {
  auto [it, added] = vertices_.try_emplace(digest);
  if (added) {
    it->second.number = next_++;
    Add("#{} {}\n", it->second.number, gocompat::QuoteLinesIfUnprintable(name));
  }
  return it->second;
}

// Names, errors and log lines come from the build's definition and from the programs the build
// runs: a line holding what a terminal would act on (colour codes included) is printed quoted,
// every other line as it came.
void PlainPrinter::Print(const session::SolveStatus& st) {
  for (const auto& v : st.vertexes) {
    auto& seen = Vertex(v.digest, v.name);
    if (v.started && !seen.started) seen.started = v.started;
    if (seen.done && !v.cached && v.started && !v.completed && v.error.empty()) {
      // Taken from the cache and then run after all (the engine found the cached files changed
      // since the step made them): it starts again, under its number.
      Add("#{} {}\n", seen.number, gocompat::QuoteLinesIfUnprintable(v.name));
      seen.started = v.started;
      seen.done = false;
    }
    if (seen.done) continue;
    if (v.cached) {
      Add("#{} CACHED\n", seen.number);
      seen.done = true;
    } else if (!v.error.empty()) {
      Add("#{} ERROR: {}\n", seen.number, gocompat::QuoteLinesIfUnprintable(v.error));
      seen.done = true;
    } else if (v.completed) {
      double secs =
          seen.started ? std::chrono::duration<double>(*v.completed - *seen.started).count() : 0;
      Add("#{} DONE {:.1f}s\n", seen.number, secs);
      seen.done = true;
    }
  }
  for (const auto& l : st.logs) {
    auto it = vertices_.find(l.digest);
    if (it == vertices_.end()) continue;
    double secs = it->second.started
                      ? std::chrono::duration<double>(l.timestamp - *it->second.started).count()
                      : 0;
    std::string_view data = l.data;
    if (!data.empty() && data.back() == '\n') data.remove_suffix(1);
    Add("#{} {:.3f} {}\n", it->second.number, secs, gocompat::QuoteLinesIfUnprintable(data));
  }
  std::string text;
  text.swap(text_);
  if (text.empty() || out_.Write(text, stdio::Pace::kDrop) != stdio::Outcome::kLost) return;
  slog::Warn("the build's progress could not be shown: it is shown no more, and the build goes on",
             "error", *out_.Lost());
}

errors::Result<std::unique_ptr<ProgressWriter>> ProgressWriter::New(stdio::SideOutput& out,
                                                                    const std::string& mode,
                                                                    const std::string&,
                                                                    const std::string&) {
  if (mode != "plain" && mode != "quiet")
    return errors::Fail(errors::Errorf("invalid progress mode {}", mode));
  std::unique_ptr<ProgressWriter> w(new ProgressWriter());
  if (mode == "plain") {
    w->printer_ = std::make_unique<PlainPrinter>(out);
    w->out_ = &out;
  }
  w->thread_ = std::thread([p = w.get()] {
    while (auto st = p->channel_.Next())
      if (p->printer_) p->printer_->Print(*st);
  });
  return w;
}

void ProgressWriter::Wait() {
  if (thread_.joinable()) thread_.join();
  if (out_) out_->Settle();
}

ProgressWriter::~ProgressWriter() {
  channel_.Close();
  Wait();
}

}  // namespace platform::buildengine::client
