#pragma once
// Request tracing: the provider of the sinks that traced calls are written into (none at start;
// the caller installs one), and a reader that copies what it reads into a sink.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/errors/errors.h"

namespace stratolink::oxla25::debug {

namespace errors = ::platform::errors;

/// A trace sink: written any number of times, then closed once.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual errors::Status Write(std::string_view data) = 0;
  virtual errors::Status Close() = 0;
};

/// Gives the sink of a trace file by its name. Calls come from many threads at once.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual errors::Result<std::shared_ptr<WriteCloser>> NewFile(std::string_view name) = 0;
};

/// Installs p as the provider; null removes it. Only clients made while one is installed trace
/// their calls.
void SetProvider(std::shared_ptr<Provider> p);
/// The provider installed now; null when none is.
std::shared_ptr<Provider> CurrentProvider();
/// Whether a provider is installed.
bool Enabled();
/// The installed provider's sink for name; an error without a provider, or when the provider
/// gives no sink.
errors::Result<std::shared_ptr<WriteCloser>> NewFile(std::string_view name);

/// Reads the next bytes into buf: how many, 0 at the end.
using ReadFunc = std::function<errors::Result<std::size_t>(char* buf, std::size_t n)>;

/// A reader and a closer: reading reads the reader, closing calls the closer (when there is
/// one).
struct ReadCloser {
  ReadFunc reader;
  std::function<errors::Status()> closer;

  errors::Result<std::size_t> Read(char* buf, std::size_t n) const { return reader(buf, n); }
  errors::Status Close() const { return closer ? closer() : errors::Status(); }
};

/// Reads body and writes every byte read into w; closing closes body only. What w does with the
/// bytes (a failed write included) changes nothing of what the reader gives.
ReadCloser NewTeeReader(ReadCloser body, std::shared_ptr<WriteCloser> w);

}  // namespace stratolink::oxla25::debug
