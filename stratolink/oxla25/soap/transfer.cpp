#include "stratolink/oxla25/soap/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/fileio/fileio.h"
#include "platform/gocompat/path.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/transfer_trust.h"

namespace stratolink::oxla25::soap {

namespace {

namespace http = ::platform::http;
namespace gourl = ::platform::gourl;
namespace fileio = ::platform::fileio;
using ::platform::context::Context;

/// Bytes copied per read of a download; a read gathers at most this many before it reports.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

/// A source that must give exactly length bytes: one that ends early or has more fails the
/// transfer instead of sending a body other than the one declared. The surplus is looked for
/// before the last bytes are handed on, so a server never gets a whole body that was not.
Reader ExactLength(Reader source, std::int64_t length) {
  struct State {
    Reader source;
    std::uint64_t left;
    std::uint64_t length;
  };
  auto s = std::make_shared<State>(State{std::move(source), std::uint64_t(length), std::uint64_t(length)});
  return [s](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    if (n == 0) return std::size_t{0};
    if (s->left == 0) return std::size_t{0};
    const std::size_t want = std::size_t(std::min<std::uint64_t>(n, s->left));
    auto got = s->source(buf, want);
    if (!got) return got;
    if (*got == 0)
      return errors::Fail(errors::Errorf("upload body ended after {} of its {} bytes", s->length - s->left, s->length));
    s->left -= *got;
    if (s->left == 0) {
      char extra;
      auto more = s->source(&extra, 1);
      if (!more) return errors::Fail(more.error());
      if (*more != 0) return errors::Fail(errors::Errorf("upload body longer than its {} bytes", s->length));
    }
    return *got;
  };
}

/// The counting reader of a transfer when it has a sink, else the source itself; Finish tells
/// the counting reader how the transfer ended.
class Counted {
 public:
  Counted(const Context& ctx, const std::shared_ptr<progress::Sinker>& sink, Reader source, std::int64_t size) {
    if (!sink) {
      source_ = std::move(source);
      return;
    }
    reader_ = std::shared_ptr<progress::Reader>(progress::NewReader(ctx, sink, std::move(source), size));
    source_ = [r = reader_](char* buf, std::size_t n) { return r->Read(buf, n); };
  }
  const Reader& Source() const { return source_; }
  errors::Status Finish(errors::Status st) {
    if (reader_) reader_->Done(st ? std::nullopt : std::optional<errors::Error>(st.error()));
    reader_.reset();
    return st;
  }

 private:
  std::shared_ptr<progress::Reader> reader_;
  Reader source_;
};

/// What every transfer's request carries besides its own: the headers and ticket, redirects only
/// within the origin, the client's idle limit, and the pace of the transfer it goes on with or
/// else a pace of its own, the client's.
void Prepare(http::Request& req, const std::map<std::string, std::string>& headers,
             const std::optional<http::Cookie>& ticket, const Client& c,
             std::shared_ptr<http::PaceMeter> pace = nullptr) {
  req.redirects = http::Redirects::kSameOrigin;
  req.idle_limit = c.TransferIdleLimit;
  req.pace = pace ? std::move(pace) : http::PaceMeter::For(c.TransferPace);
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  if (ticket) {
    // Beside a "Cookie" the headers may have given: one field, as a browser sends it.
    std::string value = http::CookieHeader({*ticket});
    if (std::string own = req.header.Get("Cookie"); !own.empty()) value = own + "; " + value;
    req.header.Set("Cookie", value);
  }
}

}  // namespace

errors::Status Client::Upload(const Context& ctx, Reader r, const gourl::URL& u, const soap::Upload& param) {
  // A handed thumbprint is trusted on a client of this transfer's own; plain http checks none.
  if (!param.Thumbprint.empty() && u.scheme == "https") {
    soap::Upload own = param;
    own.Thumbprint.clear();
    return TransferClient(shared_from_this(), u.host, param.Thumbprint)
        ->Upload(ctx, std::move(r), u, own);
  }
  if (param.ContentLength > 0) r = ExactLength(std::move(r), param.ContentLength);
  Counted body(ctx, param.Progress, std::move(r), param.ContentLength);
  http::Request req;
  req.method = param.Method;
  req.url = URLText(u);
  req.body = body.Source();
  req.close = param.Close;
  if (param.ContentLength > 0) req.content_length = param.ContentLength;
  req.header.Set("Content-Type", param.Type);
  Prepare(req, param.Headers, param.Ticket, *this);
  auto st = http_.Do(ctx, std::move(req), [](http::Response& resp) -> errors::Status {
    if (resp.status_code == 200 || resp.status_code == 201) return {};
    return errors::Fail(errors::New(resp.status));
  });
  return body.Finish(std::move(st));
}

errors::Status Client::UploadFile(const Context& ctx, std::string_view path, const gourl::URL& u, soap::Upload* param) {
  soap::Upload defaults;
  if (!param) param = &defaults;
  // The size is the opened file's: a file replaced or grown after a look-up by name would go
  // under a length that is not its own.
  auto opened = fileio::ReadableFile::Open(::platform::gocompat::CleanPath(path));
  if (!opened) {
    progress::Failed(ctx, param->Progress, opened.error());
    return errors::Fail(opened.error());
  }
  auto file = std::make_shared<fileio::ReadableFile>(std::move(*opened));
  param->ContentLength = file->Size();
  return Upload(
      ctx, [file](char* buf, std::size_t n) { return file->Read(buf, n); }, u, *param);
}

errors::Result<std::unique_ptr<http::Response>> Client::DownloadRequest(const Context& ctx, const gourl::URL& u,
                                                                        const soap::Download& param) {
  if (!param.Thumbprint.empty() && u.scheme == "https") {
    soap::Download own = param;
    own.Thumbprint.clear();
    return TransferClient(shared_from_this(), u.host, param.Thumbprint)
        ->DownloadRequest(ctx, u, own);
  }
  http::Request req;
  req.method = param.Method;
  req.url = URLText(u);
  req.close = param.Close;
  Prepare(req, param.Headers, param.Ticket, *this, param.Pace);
  return http_.Send(ctx, std::move(req));
}

errors::Result<DownloadBody> Client::Download(const Context& ctx, const gourl::URL& u, const soap::Download& param) {
  auto resp = DownloadRequest(ctx, u, param);
  if (!resp) return errors::Fail(resp.error());
  if ((*resp)->status_code != 200) {
    errors::Error err = errors::Errorf("download({}): {}", URLText(u), (*resp)->status);
    (*resp)->Close();
    return errors::Fail(std::move(err));
  }
  DownloadBody out;
  out.ContentLength = (*resp)->content_length;
  out.Body = std::move(*resp);
  return out;
}

namespace {

/// Where WriteFile puts the data: the character device the path names (/dev/null, say), in
/// place, as a file put in its place would take the device away from everyone; anything else a
/// new file that replaces the path's regular file, keeping its mode and owner, or is made there,
/// once whole.
class Target {
 public:
  static errors::Result<Target> Open(const std::string& path) {
    Target t;
    t.path_ = path;
    if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      t.device_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
      if (t.device_ < 0) return errors::Fail(fileio::NewPathError("open", path, errno));
      return t;
    }
    auto file = fileio::CreateReplacement(path, fileio::FileMode::KeepExisting(0666));
    if (!file) return errors::Fail(file.error());
    t.file_.emplace(std::move(*file));
    return t;
  }
  Target(Target&& o) noexcept
      : path_(std::move(o.path_)),
        file_(std::move(o.file_)),
        device_(std::exchange(o.device_, -1)) {}
  ~Target() {
    if (device_ >= 0) ::close(device_);
  }

  errors::Status Write(std::string_view data) {
    return file_ ? file_->Write(data) : fileio::WriteAll(device_, data, path_);
  }
  /// The file in place, or the device closed; checked either way.
  errors::Status Finish() {
    return file_ ? file_->Commit() : fileio::Close(std::exchange(device_, -1), path_);
  }

 private:
  Target() = default;
  std::string path_;
  std::optional<fileio::AtomicFile> file_;
  int device_ = -1;
};

}  // namespace

errors::Status Client::WriteFile(const Context& ctx, std::string_view path, Reader r,
                                 std::int64_t size, const std::shared_ptr<progress::Sinker>& sink,
                                 const soap::Writer& w) {
  Counted source(ctx, sink, std::move(r), size);
  auto target = Target::Open(std::string(path));
  if (!target) return source.Finish(errors::Fail(target.error()));
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    auto n = source.Source()(buf.get(), kCopyBuffer);
    if (!n) return source.Finish(errors::Fail(n.error()));
    if (*n == 0) break;
    const std::string_view data(buf.get(), *n);
    if (w)
      if (auto st = w(data); !st) return source.Finish(st);
    if (auto st = target->Write(data); !st) return source.Finish(st);
  }
  return source.Finish(target->Finish());
}

errors::Status Client::DownloadFile(const Context& ctx, std::string_view path, const gourl::URL& u,
                                    const soap::Download* param) {
  const soap::Download defaults;
  if (!param) param = &defaults;
  auto got = Download(ctx, u, *param);
  if (!got) {
    progress::Failed(ctx, param->Progress, got.error());
    return errors::Fail(got.error());
  }
  std::shared_ptr<http::Response> body = std::move(got->Body);
  // Each read fills the buffer (short only at the end), so that a report stands for a good part
  // of the file rather than for one piece of the network's.
  Reader read = [body](char* buf, std::size_t n) -> errors::Result<std::size_t> {
    std::size_t filled = 0;
    while (filled < n) {
      auto k = body->Read(buf + filled, n - filled);
      if (!k) {
        if (filled > 0) break;  // the error comes again with the next read
        return k;
      }
      if (*k == 0) break;
      filled += *k;
    }
    return filled;
  };
  auto st = WriteFile(ctx, path, std::move(read), got->ContentLength, param->Progress, param->Writer);
  body->Close();
  return st;
}

}  // namespace stratolink::oxla25::soap
