#include "stratolink/object/datastore_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/fileio/oserror.h"
#include "platform/gocompat/mime.h"
#include "platform/gocompat/path.h"
#include "platform/gocompat/strconv.h"
#include "platform/gocompat/strings.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"

namespace stratolink::object {

namespace http = ::platform::http;
namespace fileio = ::platform::fileio;
namespace soap = ::stratolink::oxla25::soap;

namespace {

struct ContentRange {
  std::int64_t first = 0, last = 0, total = 0;
};

/// A decimal number with an optional sign at the start of s, which it then leaves.
std::optional<std::int64_t> Number(std::string_view& s) {
  std::int64_t v = 0;
  const char* begin = s.data();
  if (!s.empty() && s.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

/// "bytes <first>-<last>/<total>"; none for another form ("bytes 0-9/*", a negative number).
std::optional<ContentRange> ParseContentRange(std::string_view s) {
  if (!s.starts_with("bytes")) return std::nullopt;
  s.remove_prefix(5);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  ContentRange r;
  auto first = Number(s);
  if (!first || !s.starts_with('-')) return std::nullopt;
  s.remove_prefix(1);
  auto last = Number(s);
  if (!last || !s.starts_with('/')) return std::nullopt;
  s.remove_prefix(1);
  auto total = Number(s);
  // Nothing may follow the total: "bytes 0-99/1000, more" is no range of this form.
  if (!total || !s.empty() || *first < 0 || *last < 0 || *total < 0) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

/// A header value of the server's as an error shows it: quoted and bounded.
std::string ShownField(std::string_view value) {
  return ::platform::gocompat::Quote(value, http::kMaxShownHeaderValue);
}

/// What a refused request gives: the not-exist error for 404, else the status line.
errors::Error StatusError(const http::Response& r) {
  if (r.status_code == 404) return fileio::ErrNotExist();
  if (r.status.empty()) return errors::New(std::to_string(r.status_code));
  return errors::New(r.status);
}

errors::Error SizeUnknown(std::string_view why) {
  return errors::Errorf("unable to determine file size: {}", why);
}

/// Why a 206 answer tells no size: it holds several ranges, none, or one of another form.
std::string NoRange(const http::Response& r) {
  if (auto media = ::platform::gocompat::ParseMediaType(r.header.Get("Content-Type"));
      media && media->type == "multipart/byteranges")
    return "the answer is multipart/byteranges, several ranges instead of the one asked for";
  if (!r.header.Has("Content-Range")) return "the partial answer has no Content-Range";
  return fmt::format("Content-Range {} is not of the form bytes <first>-<last>/<total>",
                     ShownField(r.header.Get("Content-Range")));
}

/// The file's bytes are asked for as they are, never encoded.
void AskForTheBytes(soap::Download& param) { param.Headers["Accept-Encoding"] = "identity"; }

/// An answer in an encoding (gzip of a range, say) is not taken for the file's bytes: its error,
/// none for an answer without encoding.
std::optional<errors::Error> Encoded(const http::Response& r, std::string_view name) {
  const std::string enc(::platform::gocompat::TrimSpace(r.header.Get("Content-Encoding")));
  if (enc.empty() || ::platform::gocompat::EqualFold(enc, "identity")) return std::nullopt;
  return errors::Errorf("{}: answered with Content-Encoding {}, not the file's bytes", name,
                        ::platform::gocompat::QuoteIfUnprintable(enc, 64));
}

/// Counts the bytes of a range answer as they are read: one that ends before the range does, or
/// goes on past it, fails the read that finds it.
void CountRange(http::Response& r, std::int64_t first, std::int64_t last) {
  const std::int64_t size = last - first + 1;
  r.reader = [&r, first, last, size, left = size](char* buf, std::size_t n) mutable -> errors::Result<std::size_t> {
    auto got = r.ReadTransport(buf, n);
    if (!got) return got;
    if (*got == 0 && left > 0)
      return errors::Fail(errors::Errorf("range from byte {} to {} answered with {} bytes", first, last, size - left));
    if (static_cast<std::int64_t>(*got) > left)
      return errors::Fail(errors::Errorf("range from byte {} to {} answered with more than {} bytes", first, last, size));
    left -= static_cast<std::int64_t>(*got);
    return got;
  };
}

/// The length a HEAD answer declares: the transport gives none for an answer without body, so
/// it is read from the field itself; -1 for none or one that is not plain digits.
std::int64_t DeclaredLength(const http::Response& r) {
  if (r.content_length >= 0) return r.content_length;
  const std::string field = r.header.Get("Content-Length");
  std::string_view text = ::platform::gocompat::TrimSpace(field);
  std::int64_t n = -1;
  if (text.empty() || text.front() < '0' || text.front() > '9') return -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return n;
}

}  // namespace

std::shared_ptr<DatastoreFile> Datastore::Open(const Context& ctx, std::string_view path) const {
  return std::make_shared<DatastoreFile>(*this, ctx, std::string(path));
}

std::string fileStat::Name() const { return ::platform::gocompat::PathBase(name_); }

std::int64_t fileStat::Size() const { return file_ ? file_->Length() : size_; }

DatastoreFile::DatastoreFile(Datastore d, Context ctx, std::string name)
    : d_(std::move(d)), ctx_(std::move(ctx)), name_(std::move(name)) {}

DatastoreFile::~DatastoreFile() { drop(); }

void DatastoreFile::drop() {
  if (body_) body_->Close();
  body_.reset();
  buf_.reset();
  buf_at_ = 0;
}

errors::Result<DatastoreFile::Opened> DatastoreFile::get(std::optional<std::int64_t> last) {
  if (body_) return Opened::kStream;
  auto t = d_.DownloadTicket(ctx_, name_, nullptr);
  if (!t) return errors::Fail(std::move(t.error()));
  auto& [u, param] = *t;
  // Every request of the read goes on with its pace.
  if (!pace_) pace_ = http::PaceMeter::For(d_.Client()->Soap->TransferPace);
  param.Pace = pace_;
  if (last) {
    param.Headers["Range"] = fmt::format("bytes={}-{}", offset_.read, *last);
  } else if (offset_.read != 0) {
    param.Headers["Range"] = fmt::format("bytes={}-", offset_.read);
  }
  AskForTheBytes(param);
  auto res = d_.Client()->Soap->DownloadRequest(ctx_, u, param);
  if (!res) return errors::Fail(std::move(res.error()));
  http::Response& r = **res;
  auto refuse = [&r](errors::Error err) -> errors::Result<Opened> {
    r.Close();
    return errors::Fail(std::move(err));
  };
  std::int64_t skip = 0;
  bool short_answer = false;
  if (r.status_code == 200 || r.status_code == 206)
    if (auto enc = Encoded(r, name_)) return refuse(std::move(*enc));
  switch (r.status_code) {
    case 200:
      if (r.content_length < 0) return refuse(SizeUnknown("the answer declares no length"));
      length_ = r.content_length;
      // A server that does not do ranges sends the whole file: what lies before the read offset
      // is passed over, never taken for the bytes asked for, and never far.
      skip = offset_.read;
      if (skip > kMaxRangeSkip)
        return refuse(
            errors::Errorf("{}: the server ignored the range from byte {}; passing over more than "
                           "{} bytes to it is refused",
                           name_, offset_.read, kMaxRangeSkip));
      break;
    case 206: {
      auto cr = ParseContentRange(r.header.Get("Content-Range"));
      if (!cr) return refuse(SizeUnknown(NoRange(r)));
      if (cr->first != offset_.read)
        return refuse(
            errors::Errorf("range from byte {} answered from byte {}", offset_.read, cr->first));
      // A range that contradicts itself: ends before it starts, or past the file's end.
      if (cr->last < cr->first || cr->last >= cr->total)
        return refuse(errors::Errorf("range from byte {} answered with Content-Range {}",
                                     offset_.read, ShownField(r.header.Get("Content-Range"))));
      // A body of another length than its range would end the file early, or shift it, without a
      // word: a declared one is checked now, and the bytes of any as they are read.
      if (r.content_length >= 0 && r.content_length != cr->last - cr->first + 1)
        return refuse(errors::Errorf("range from byte {} to {} answered with {} bytes", cr->first,
                                     cr->last, r.content_length));
      // An answer that covers less than was asked is taken when it brings enough to go on, and
      // the rest asked for when it ends; one that brings little would have the file read in as
      // many requests as it has pieces.
      const std::int64_t wanted = last ? std::min(*last, cr->total - 1) : cr->total - 1;
      if (cr->last < wanted) {
        if (cr->last - cr->first + 1 < kMinPartialAnswer)
          return refuse(
              errors::Errorf("range from byte {} to {} answered with only bytes {}-{} of it",
                             offset_.read, wanted, cr->first, cr->last));
        short_answer = true;
      }
      CountRange(r, cr->first, cr->last);
      length_ = cr->total;
      break;
    }
    case 416:
      // The read offset is at or past the end: the answer's body is an error page, not data.
      r.Close();
      return Opened::kEnd;
    default:
      return refuse(StatusError(r));
  }
  std::string scratch;
  while (skip > 0) {
    scratch.resize(std::min<std::int64_t>(skip, 1 << 16));
    auto n = r.Read(scratch.data(), scratch.size());
    if (!n) return refuse(std::move(n.error()));
    if (*n == 0) {
      r.Close();
      return Opened::kEnd;
    }
    skip -= static_cast<std::int64_t>(*n);
  }
  body_ = std::move(*res);
  partial_ = short_answer;
  last_ = last;
  return Opened::kStream;
}

errors::Result<std::size_t> DatastoreFile::pull(char* buf, std::size_t n) {
  for (;;) {
    auto got = body_->Read(buf, n);
    if (!got || *got > 0 || n == 0 || !partial_) return got;
    // The answer ended where its range did, short of what was asked: the rest is asked for.
    body_->Close();
    body_.reset();
    auto opened = get(last_);
    if (!opened) return errors::Fail(std::move(opened.error()));
    if (*opened == Opened::kEnd) return std::size_t{0};
  }
}

errors::Result<std::size_t> DatastoreFile::Read(char* buf, std::size_t n) {
  return read(buf, n, nullptr);
}

errors::Result<std::size_t> DatastoreFile::read(char* buf, std::size_t n, bool* open_failed) {
  if (offset_.seek != offset_.read) {
    (void)Close();
    offset_.read = offset_.seek;
  } else if (buf_) {
    const std::size_t k = std::min(n, buf_->size() - buf_at_);
    std::memcpy(buf, buf_->data() + buf_at_, k);
    buf_at_ += k;
    if (buf_at_ == buf_->size()) {
      buf_.reset();
      buf_at_ = 0;
    }
    // The kept bytes lie before the read offset: the offsets stay.
    if (k > 0) return k;
  }
  if (n == 0) return std::size_t{0};
  auto opened = get();
  if (!opened) {
    if (open_failed != nullptr) *open_failed = true;
    return errors::Fail(std::move(opened.error()));
  }
  if (*opened == Opened::kEnd) return std::size_t{0};
  // No file reaches past the largest offset: an answer that goes on there is broken.
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - offset_.read;
  if (room == 0)
    return errors::Fail(
        errors::Errorf("{}: the answer goes on past byte {}", name_, offset_.read));
  auto got = pull(
      buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(room))));
  if (!got) return errors::Fail(std::move(got.error()));
  offset_.read += static_cast<std::int64_t>(*got);
  offset_.seek += static_cast<std::int64_t>(*got);
  return *got;
}

errors::Result<std::int64_t> DatastoreFile::Seek(std::int64_t offset, int whence) {
  // Bytes kept by Tail lie before the read offset: the position is where they start.
  const std::int64_t at =
      offset_.seek - (buf_ ? static_cast<std::int64_t>(buf_->size() - buf_at_) : 0);
  std::int64_t base = 0;
  switch (whence) {
    case 0:
      break;
    case 1:
      base = at;
      break;
    case 2:
      if (length_ < 0) {
        if (auto st = Stat(); !st) return errors::Fail(std::move(st.error()));
      }
      base = length_;
      break;
    default:
      return errors::Fail(errors::New("Seek: invalid whence"));
  }
  std::int64_t pos = 0;
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0)
    return errors::Fail(errors::New("Seek: invalid offset"));
  if (pos == at) return pos;
  // The kept bytes are not at the new position, and a read from there is another transfer.
  buf_.reset();
  buf_at_ = 0;
  pace_.reset();
  offset_.seek = pos;
  return pos;
}

errors::Status DatastoreFile::Close() {
  drop();
  pace_.reset();
  return {};
}

errors::Result<fileStat> DatastoreFile::Stat() {
  soap::Download head;
  head.Method = "HEAD";
  auto t = d_.DownloadTicket(ctx_, name_, &head);
  if (!t) return errors::Fail(std::move(t.error()));
  AskForTheBytes(t->second);
  auto res = d_.Client()->Soap->DownloadRequest(ctx_, t->first, t->second);
  if (!res) return errors::Fail(std::move(res.error()));
  http::Response& r = **res;
  r.Close();
  if (r.status_code != 200) return errors::Fail(StatusError(r));
  // The length of an encoded answer is not the file's.
  if (auto enc = Encoded(r, name_)) return errors::Fail(std::move(*enc));
  // A size that is not declared is not taken for -1: a seek from the end would land before it.
  const std::int64_t declared = DeclaredLength(r);
  if (declared < 0) return errors::Fail(SizeUnknown("the answer declares no length"));
  length_ = declared;
  return fileStat(weak_from_this().lock(), name_, length_, r.header);
}

errors::Status DatastoreFile::readBlock(std::int64_t p, std::size_t len, bool to_end,
                                        std::string& block) {
  drop();
  offset_.read = offset_.seek = p;
  auto opened = get(to_end ? std::nullopt
                           : std::optional<std::int64_t>(p + static_cast<std::int64_t>(len) - 1));
  if (!opened) return errors::Fail(std::move(opened.error()));
  block.resize(len);
  std::size_t have = 0;
  while (*opened == Opened::kStream && have < len) {
    auto n = pull(block.data() + have, len - have);
    if (!n) return errors::Fail(std::move(n.error()));
    if (*n == 0) break;
    have += *n;
    // Where the download stands, should the rest have to be asked for.
    offset_.read = offset_.seek = p + static_cast<std::int64_t>(have);
  }
  // A download that ends with the block serves no later read.
  if (!to_end) drop();
  if (have < len)
    return errors::Fail(errors::Errorf("{}: the file ended at byte {} of a block of {} from {}",
                                       name_, have, len, p));
  return {};
}

errors::Status DatastoreFile::Tail(int n) {
  return tail(
      n, [n](int line, std::string_view) { return line < n; }, false);
}

errors::Status DatastoreFile::TailFunc(int n,
                                       const std::function<bool(int, std::string_view)>& accept) {
  return tail(n, accept, true);
}

errors::Status DatastoreFile::tail(int n, const std::function<bool(int, std::string_view)>& accept,
                                   bool text) {
  // The blocks read from the end are one transfer.
  pace_.reset();
  auto size = Seek(0, 2);
  if (!size) return errors::Fail(std::move(size.error()));
  if (n <= 0) return {};

  // Lines are scanned from the end: each ends with its line feed (the last one may have none)
  // and starts after the line feed before it, or at the start of the file. A line that crosses
  // blocks is carried over to the earlier block, as its text (when asked for) and its end.
  std::int64_t end = *size;  // the end of the line being looked for
  std::string carried;       // its text from the start of the later block on
  std::string block;
  int counted = 0;
  // Places the reader after the rejected line that ends at stop, from the kept last block when
  // it lies there.
  auto place = [&](std::int64_t stop, int k, std::int64_t p) -> errors::Status {
    if (k == 1) {
      // The last block's download stands at the end of the file, the bytes from stop kept.
      block.erase(0, static_cast<std::size_t>(stop - p));
      if (!block.empty()) {
        buf_ = std::move(block);
        buf_at_ = 0;
      }
      return {};
    }
    auto st = Seek(stop, 0);
    if (!st) return errors::Fail(std::move(st.error()));
    return {};
  };
  std::int64_t q = *size;  // the end of the next block
  for (int k = 1;; ++k) {
    const std::int64_t p = std::max<std::int64_t>(0, q - static_cast<std::int64_t>(kTailBlock));
    if (q == 0) return place(0, k, 0);
    if (auto st = readBlock(p, static_cast<std::size_t>(q - p), k == 1, block); !st) return st;
    // A line feed at the line's own last byte is its end, not a separator.
    std::int64_t limit = std::min(q, end - 1);
    while (limit > p) {
      const std::size_t j = block.rfind('\n', static_cast<std::size_t>(limit - p - 1));
      if (j == std::string::npos) break;
      const std::int64_t start = p + static_cast<std::int64_t>(j) + 1;
      std::string line;
      if (text)
        line = block.substr(j + 1, static_cast<std::size_t>(std::min(q, end) - start)) + carried;
      if (!accept(counted, line)) return place(end, k, p);
      ++counted;
      end = start;
      carried.clear();
      limit = p + static_cast<std::int64_t>(j);
    }
    if (text) carried.insert(0, block, 0, static_cast<std::size_t>(std::min(q, end) - p));
    if (p == 0) {
      // The file's first line.
      if (end > 0 && !accept(counted, carried)) return place(end, k, p);
      return place(0, k, p);
    }
    q = p;
  }
}

std::unique_ptr<followDatastoreFile> DatastoreFile::Follow(std::chrono::milliseconds interval) {
  return std::make_unique<followDatastoreFile>(shared_from_this(), interval);
}

bool followDatastoreFile::wait() {
  // A cancelled context wakes the wait too; the Stat after it then fails with its error.
  auto s = c_;
  ::platform::buildengine::session::CancelCallback on_cancel(r_->ctx_.Token(), [s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait_for(lock, i_, [&] { return s->closed || r_->ctx_.Cancelled(); });
  return s->closed;
}

errors::Result<std::size_t> followDatastoreFile::Read(char* buf, std::size_t n) {
  DatastoreFile& f = *r_;
  std::int64_t ref = f.offset_.seek;
  bool stop = false;
  for (;;) {
    const bool fresh = !f.buf_ && (!f.body_ || f.offset_.seek != f.offset_.read);
    bool open_failed = false;
    auto got = f.read(buf, n, &open_failed);
    if (!got) {
      // The download could not be opened again, broke before giving anything, or moved too
      // little to go on: the error is the caller's. An older download that broke is dropped and
      // opened again next pass.
      if (open_failed || fresh || errors::As<http::TooSlowError>(got.error())) return got;
      (void)f.Close();
    } else if (*got == 0) {
      // The end for now: the next pass asks the server again from the position, another
      // transfer.
      (void)f.Close();
      if (stop) return std::size_t{0};
    } else {
      return got;
    }
    if (wait()) stop = true;
    auto st = f.Stat();
    if (!st) {
      if (fileio::IsNotExist(st.error())) {
        f.drop();
        return std::size_t{0};
      }
      return errors::Fail(std::move(st.error()));
    }
    if (f.length_ < ref) {
      if (auto sk = f.Seek(0, 0); !sk) return errors::Fail(std::move(sk.error()));
      ref = 0;
    }
  }
}

errors::Status followDatastoreFile::Close() {
  {
    std::lock_guard lock(c_->mu);
    c_->closed = true;
  }
  c_->cv.notify_all();
  return {};
}

}  // namespace stratolink::object
