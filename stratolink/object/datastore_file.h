#pragma once
// One file of a datastore read over the server's HTTP file service without downloading it whole:
// reads continue one open download, a seek only notes the position and the next read asks for
// the rest of the file from there with a range request. On top of that: the size (a HEAD
// request), the reader placed at a file's last lines by reading blocks from its end, and a
// follower of a growing file (a log) that polls.
//
//   auto f = ds->Open(ctx, "vm1/vm1.log");
//   if (auto st = f->Tail(10); !st) ...
//   auto log = f->Follow(std::chrono::seconds(1));
//   ... log->Read(buf, sizeof buf) until 0; log->Close() from another thread ends it ...
//
// A 404 of the file service is fileio::ErrNotExist (fileio::IsNotExist), any other refusal an
// error of its status line ("403 Forbidden"). Reads give 0 at the end of the file. What a read
// gives is the file's bytes or an error: an answer in an encoding, a range answered from
// elsewhere, with a Content-Range that contradicts itself, or with fewer or more bytes than it
// declares fails the read, as does a range a server ignored further in than kMaxRangeSkip. A
// range answered with less than was asked is asked again from where it ended, when it brought at
// least kMinPartialAnswer bytes; else the read fails naming both ranges.
//
// A read is one transfer, with the client's least pace, however many requests it takes: the
// rest of a range asked for, the blocks of a tail (and the reads on from where it placed the
// reader), a follower's reads until it finds the end. A server that answers each of them with
// a little within one window of the pace falls below it all the same. A seek elsewhere, a
// close and a follower's next look for more start another.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "stratolink/object/datastore.h"

namespace stratolink::object {

class DatastoreFile;

/// What Stat gives: the file's name and size and the answer's header fields.
class fileStat {
 public:
  fileStat(std::shared_ptr<const DatastoreFile> file, std::string name, std::int64_t size,
           ::platform::http::Header header)
      : file_(std::move(file)), name_(std::move(name)), size_(size), header_(std::move(header)) {}
  /// The last element of the file's path.
  std::string Name() const;
  /// The file's size as its reader knows it now (as the HEAD answer said, for a reader that is
  /// not held by a shared pointer).
  std::int64_t Size() const;
  /// No type or permission bits.
  std::uint32_t Mode() const { return 0; }
  /// The time of the call: the server's modification time is not asked for.
  std::chrono::system_clock::time_point ModTime() const { return std::chrono::system_clock::now(); }
  bool IsDir() const { return false; }
  /// The header fields of the HEAD answer.
  const ::platform::http::Header& Sys() const { return header_; }

 private:
  std::shared_ptr<const DatastoreFile> file_;
  std::string name_;
  std::int64_t size_;
  ::platform::http::Header header_;
};

class followDatastoreFile;

/// Serves one reader at a time (no lock); it may be read again after Close, which opens a new
/// download. Every request is bound to the context given to Open. Made by Datastore::Open: Follow
/// needs the reader held by a shared pointer.
class DatastoreFile : public std::enable_shared_from_this<DatastoreFile> {
 public:
  /// The size of the blocks Tail reads from the end.
  static constexpr std::size_t kTailBlock = 16384;
  /// The most a read passes over of an answer that ignored its range (a whole file from its
  /// start); a range further in fails instead of reading the file up to it.
  static constexpr std::int64_t kMaxRangeSkip = std::int64_t{8} << 20;
  /// The least a range answer that covers less than was asked must bring for the rest to be
  /// asked for; a shorter one fails the read.
  static constexpr std::int64_t kMinPartialAnswer = static_cast<std::int64_t>(kTailBlock);

  DatastoreFile(Datastore d, Context ctx, std::string name);
  ~DatastoreFile();
  DatastoreFile(const DatastoreFile&) = delete;
  DatastoreFile& operator=(const DatastoreFile&) = delete;

  /// Up to n bytes into buf: how many, 0 at the end of the file.
  errors::Result<std::size_t> Read(char* buf, std::size_t n);
  /// The new position from offset and whence (0: the start, 1: the current position, 2: the end,
  /// learnt with Stat when not yet known). No request until the next read.
  errors::Result<std::int64_t> Seek(std::int64_t offset, int whence);
  /// Ends the open download, if any, and drops the bytes Tail kept; the next read is another
  /// transfer.
  errors::Status Close();
  /// The file's size by a HEAD request.
  errors::Result<fileStat> Stat();
  /// Places the reader at the start of the last n lines (the whole file when it has n or fewer;
  /// the end for 0). Lines are counted from the end; a last line without line feed counts.
  errors::Status Tail(int n);
  /// Scans the lines from the end, the last one numbered 0, each given with its line feed, and
  /// places the reader after the first that accept rejects (the start when it rejects none);
  /// n 0 (or less): the end, without a scan.
  errors::Status TailFunc(int n,
                          const std::function<bool(int line, std::string_view text)>& accept);
  /// A reader of the file's bytes from the current position that, at the end, polls every
  /// interval for more until it is closed.
  std::unique_ptr<followDatastoreFile> Follow(std::chrono::milliseconds interval);

  /// The file's size once learnt; -1 before.
  std::int64_t Length() const { return length_; }

 private:
  friend class followDatastoreFile;
  /// Where get stands after asking.
  enum class Opened { kStream, kEnd };
  /// The open download, or a new one from the read offset (to byte last, when given): kEnd for
  /// a start at or past the end of the file.
  errors::Result<Opened> get(std::optional<std::int64_t> last = std::nullopt);
  /// The next bytes of the open download: at the end of an answer that covered less than was
  /// asked, those of a new one from where it ended.
  errors::Result<std::size_t> pull(char* buf, std::size_t n);
  /// Read; open_failed, when given, is set when the error is get's.
  errors::Result<std::size_t> read(char* buf, std::size_t n, bool* open_failed);
  /// Reads the len bytes from p (a download that ends at p + len - 1 unless to_end) into block.
  errors::Status readBlock(std::int64_t p, std::size_t len, bool to_end, std::string& block);
  /// TailFunc; text: accept is given the lines' text (else empty views, and no line is held).
  errors::Status tail(int n, const std::function<bool(int, std::string_view)>& accept, bool text);
  /// Drops the download and the kept bytes; the read goes on with its pace.
  void drop();

  Datastore d_;
  Context ctx_;
  std::string name_;
  /// Bytes delivered before the download's, and how many of them went.
  std::optional<std::string> buf_;
  std::size_t buf_at_ = 0;
  std::unique_ptr<::platform::http::Response> body_;
  /// The pace of the read under way, which each of its requests carries; none before its first.
  std::shared_ptr<::platform::http::PaceMeter> pace_;
  /// The open download covers less than was asked (up to last_ when given, else the end).
  bool partial_ = false;
  std::optional<std::int64_t> last_;
  std::int64_t length_ = -1;
  /// read: the position the open download delivers next; seek: the one asked for.
  struct {
    std::int64_t read = 0;
    std::int64_t seek = 0;
  } offset_;
};

/// The follower of a file: see DatastoreFile::Follow.
class followDatastoreFile {
 public:
  followDatastoreFile(std::shared_ptr<DatastoreFile> r, std::chrono::milliseconds interval)
      : r_(std::move(r)), i_(interval), c_(std::make_shared<Signal>()) {}

  /// The next bytes: at the end of the file it waits an interval (or until Close), asks for the
  /// size and reads again; a truncated file starts again at 0, a removed one ends (0). Once
  /// closed it gives what is left and then 0.
  errors::Result<std::size_t> Read(char* buf, std::size_t n);
  /// Wakes a waiting Read; may be called from any thread, more than once. The file's download
  /// stays open.
  errors::Status Close();

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  /// Waits the interval; true when the signal (or the file's context) ended it.
  bool wait();

  std::shared_ptr<DatastoreFile> r_;
  std::chrono::milliseconds i_;
  std::shared_ptr<Signal> c_;
};

}  // namespace stratolink::object
