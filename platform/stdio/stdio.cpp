#include "platform/stdio/stdio.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::stdio {

using Clock = std::chrono::steady_clock;

struct SideOutput::Stream {
  Stream(int fd, std::string name, bool owned);
  ~Stream();

  /// A write's bytes, with whether they may be dropped unwritten (a write at Pace::kDrop).
  struct Piece {
    std::string data;
    bool droppable;
    uint64_t start;  // where it starts in the count of bytes taken by Write
  };

  /// Bytes taken by Write and not yet handed to write().
  size_t Behind() const { return behind; }
  /// Nothing on its way to the reader.
  bool Idle() const { return behind == 0 && !writing_since; }
  /// Where the first byte taken by Write that is still on its way to the reader starts (queued
  /// when none is): every byte before it was taken by the reader, or dropped.
  uint64_t OutTo() const {
    if (writing_since) return writing_from;
    if (!pending.empty()) return pending.front().start + head;
    return queued;
  }
  /// Forgets every byte not yet handed to write().
  void Clear() {
    pending.clear();
    head = 0;
    behind = 0;
  }
  /// Forgets what the pieces that may be dropped still held, the one being written included:
  /// what of it went out ends at a line's end when its lines are short enough.
  void DropDroppable() {
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->droppable) {
        ++it;
        continue;
      }
      const size_t from = it == pending.begin() ? head : 0;
      behind -= it->data.size() - from;
      if (it == pending.begin()) head = 0;
      it = pending.erase(it);
    }
  }

  std::mutex mu;
  // Data to write, a piece written, the stream lost, closing, StopWaiting. A forked child, whose
  // copy may count its parent's waiters, makes a new one.
  std::unique_ptr<std::condition_variable> cv = std::make_unique<std::condition_variable>();
  const int fd;
  const std::string name;
  const bool owned;
  std::deque<Piece> pending;  // the first from head on
  size_t head = 0;
  size_t behind = 0;                               // the bytes of pending from head on
  uint64_t queued = 0;                             // bytes taken by Write, ever
  uint64_t written = 0;                            // bytes the reader took, ever
  std::optional<Clock::time_point> writing_since;  // the writing thread is in write() since then
  uint64_t writing_from = 0;                       // of bytes that start there
  std::optional<std::string> lost;
  bool told = false;    // a Write returned kLost
  uint64_t writer = 0;  // the process (its Generation()) whose thread writes it; 0: none yet
  bool closing = false;
  // Of a pipe: where each of the writing thread's writes still (partly) unread ends, in the count
  // of bytes handed to write(), to tell how many of the pipe's pages they may hold.
  // The pages as the kernel fills them: a write that fits in what the last one has left joins
  // it, any other starts a page of its own; a page goes once the reader took all of it.
  struct Page {
    uint64_t end;  // in the count of bytes handed to write()
    size_t fill;   // bytes put in it, read or not
  };
  bool pipe = false;
  uint64_t handed = 0;
  std::deque<Page> pages;
};

namespace {

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_failing{false};

// Which process this is, counted by forks: a child's first write to a stream sees that the
// stream's writing thread is its parent's, without asking the kernel on every write.
std::atomic<uint64_t> g_generation{1};

uint64_t Generation() { return g_generation.load(std::memory_order_relaxed); }

// The live streams, for StopWaiting, the settling at exit and a fork.
struct Registry {
  std::mutex mu;
  std::vector<SideOutput::Stream*> streams;
};

Registry& Streams();

// A fork while a writing thread holds its stream's lock would leave the child's copy locked: the
// locks are taken around it. The child has no writing threads; its first write starts its own.
void LockAll() {
  Streams().mu.lock();
  for (auto* s : Streams().streams) s->mu.lock();
}

void UnlockAll() {
  for (auto* s : Streams().streams) s->mu.unlock();
  Streams().mu.unlock();
}

void UnlockAllInChild() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  UnlockAll();
}

// Never destroyed: writing threads and the settling at exit outlive every static.
Registry& Streams() {
  static Registry* registry = [] {
    auto* r = new Registry;
    ::pthread_atfork(LockAll, UnlockAll, UnlockAllInChild);
    return r;
  }();
  return *registry;
}

// Writes all of data to fd; why it could not.
std::optional<std::string> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? std::strerror(errno) : "nothing written";
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// A lost stream's outcome: the first write to learn of it is told, every later one is quiet.
Outcome Tell(SideOutput::Stream& s) {
  if (s.told) return Outcome::kQuiet;
  s.told = true;
  return Outcome::kLost;
}

// The next bytes for one write(): as many whole writes as fit in PIPE_BUF, or a first part of a
// longer one, ending at its last line's end that fits where it has one. A pipe takes such a piece
// whole or not at all, so that a reader sees no write of at most PIPE_BUF bytes cut short (a
// program that ends while its writing thread is held drops the piece whole), and a write dropped
// after its start leaves no line cut short.
std::string NextPiece(SideOutput::Stream& s, size_t drop_limit) {
  std::string piece;
  if (s.pending.empty()) return piece;
  s.writing_from = s.pending.front().start + s.head;
  const bool droppable = s.pending.front().droppable;
  const size_t limit = droppable ? drop_limit : PIPE_BUF;
  while (!s.pending.empty() && s.pending.front().droppable == droppable) {
    auto& front = s.pending.front();
    const std::string_view rest = std::string_view(front.data).substr(s.head);
    if (piece.empty() && rest.size() > limit) {
      const size_t line_end = rest.substr(0, limit).rfind('\n');
      const size_t n = line_end == std::string_view::npos ? limit : line_end + 1;
      piece = rest.substr(0, n);
      s.head += n;
      break;
    }
    if (piece.size() + rest.size() > limit) break;
    piece += rest;
    s.pending.pop_front();
    s.head = 0;
  }
  s.behind -= piece.size();
  return piece;
}

// A pipe keeps room for the writes that wait (the failure's report, a log's record): a write that
// may be dropped goes in only while, after it, the pipe still takes a write of PIPE_BUF bytes at
// once. A pipe is pages, and a write that does not fit in what its last page has left takes a
// page of its own: so after it, one of the pipe's pages stays free, counting the pages our writes
// still unread fill as the kernel fills them (and the bytes of other writers by pages, one more
// for the page they may have started). A pipe of one page
// has none to keep free: there, such a write goes in only while the pipe is empty, and at most
// half of it, so that a report of up to PIPE_BUF / 2 bytes still fits behind it. Where the room
// cannot be told (not a pipe), such a write goes in as any other.
struct Room {
  bool known = false;  // when not, everything goes in
  bool takes = true;   // a write that may be dropped goes in now
  size_t limit = PIPE_BUF;
};

Room RoomFor(SideOutput::Stream& s) {
  Room room;
  if (!s.pipe) return room;
  const int capacity = ::fcntl(s.fd, F_GETPIPE_SZ);
  int unread = 0;
  if (capacity <= 0 || ::ioctl(s.fd, FIONREAD, &unread) != 0 || unread < 0) return room;
  room.known = true;
  const uint64_t taken = s.handed >= static_cast<uint64_t>(unread) ? s.handed - unread : 0;
  while (!s.pages.empty() && s.pages.front().end <= taken) s.pages.pop_front();
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = std::max<size_t>(1, static_cast<size_t>(capacity) / page);
  if (pages == 1) {
    room.limit = static_cast<size_t>(capacity) / 2;
    room.takes = unread == 0;
    return room;
  }
  const uint64_t ours = s.handed - taken;
  const size_t others = static_cast<uint64_t>(unread) > ours
                            ? (static_cast<uint64_t>(unread) - ours + page - 1) / page + 1
                            : 0;
  const size_t used =
      std::max<size_t>(s.pages.size() + others, (static_cast<size_t>(unread) + page - 1) / page);
  room.takes = used + 2 <= pages &&
               static_cast<size_t>(unread) + 2 * PIPE_BUF <= static_cast<size_t>(capacity);
  return room;
}

// How often the writing thread looks again at a pipe that keeps no room for what may be dropped.
constexpr auto kRoomPoll = std::chrono::milliseconds(10);

// The writing thread of a stream: hands its bytes to write() in order, in pieces that a pipe
// takes whole (NextPiece), without the stream's lock. It ends once the stream is closing and
// nothing is left for it, or the stream is lost; until then it holds the stream.
void WriteOut(std::shared_ptr<SideOutput::Stream> keep) {
  auto& s = *keep;
  std::unique_lock lock(s.mu);
  struct stat st {};
  s.pipe = ::fstat(s.fd, &st) == 0 && S_ISFIFO(st.st_mode);
  for (;;) {
    s.cv->wait(lock, [&] { return s.Behind() > 0 || s.closing; });
    if (s.Behind() == 0) return;
    size_t drop_limit = PIPE_BUF;
    if (s.pending.front().droppable) {
      const Room room = RoomFor(s);
      if (!room.takes) {
        // Looked at again once the reader may have taken some, or other writes came (Failing
        // drops what waits here).
        s.cv->wait_for(lock, kRoomPoll);
        continue;
      }
      drop_limit = room.limit;
    }
    const std::string piece = NextPiece(s, drop_limit);
    const size_t n = piece.size();
    s.writing_since = Clock::now();
    lock.unlock();
    const auto why = WriteAll(s.fd, piece);
    lock.lock();
    s.writing_since.reset();
    if (why) {
      s.lost = s.name + ": " + *why;
      s.Clear();
    } else {
      s.written += n;
      if (s.pipe) {
        s.handed += n;
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        if (!s.pages.empty() && s.pages.back().fill + n <= page) {
          s.pages.back().end = s.handed;
          s.pages.back().fill += n;
        } else {
          s.pages.push_back({s.handed, n});
        }
      }
    }
    s.cv->notify_all();
    if (s.lost) return;
  }
}

void SettleAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(SettleSideOutputs); });
}

// Whether this process has a thread writing the stream, started now when it had none; false
// when none can be started. A forked child starts its own, without what its parent still held.
bool HasWriter(const std::shared_ptr<SideOutput::Stream>& keep) {
  auto& s = *keep;
  const uint64_t self = Generation();
  if (s.writer == self) return true;
  if (s.writer != 0) {
    (void)s.cv.release();
    s.cv = std::make_unique<std::condition_variable>();
    s.Clear();
    s.written = s.queued;
    s.pages.clear();
    s.writing_since.reset();
    s.writer = 0;
  }
  try {
    std::thread(WriteOut, keep).detach();
  } catch (const std::system_error&) {
    return false;
  }
  s.writer = self;
  SettleAtExit();
  return true;
}

// Waits until done() while the reader takes something at least every kStallGrace, for at most
// 4 kStallGrace in all (or until StopWaiting, when stoppable); whether done() came.
template <typename Done>
bool WaitWhileTaken(SideOutput::Stream& s, std::unique_lock<std::mutex>& lock, Done done,
                    bool stoppable) {
  const auto until = Clock::now() + 4 * kStallGrace;
  while (!done() && !s.lost && !(stoppable && g_stopping) && Clock::now() < until) {
    const uint64_t before = s.written;
    const auto by = std::min(until, Clock::now() + kStallGrace);
    if (!s.cv->wait_until(lock, by, [&] {
          return done() || s.lost || (stoppable && g_stopping) || s.written != before;
        }))
      break;
  }
  return done();
}

void Settle(SideOutput::Stream& s) {
  std::unique_lock lock(s.mu);
  if (s.writer != Generation()) return;
  (void)WaitWhileTaken(
      s, lock, [&] { return s.Idle(); }, false);
}

}  // namespace

SideOutput::Stream::Stream(int fd, std::string name, bool owned)
    : fd(fd), name(std::move(name)), owned(owned) {
  auto& r = Streams();
  std::lock_guard lock(r.mu);
  r.streams.push_back(this);
}

SideOutput::Stream::~Stream() {
  {
    auto& r = Streams();
    std::lock_guard lock(r.mu);
    std::erase(r.streams, this);
  }
  if (owned && fd >= 0) ::close(fd);
}

SideOutput::SideOutput(int fd, std::string name, Descriptor descriptor)
    : stream_(std::make_shared<Stream>(fd, std::move(name), descriptor == Descriptor::kOwned)) {}

SideOutput::~SideOutput() {
  Settle();
  std::lock_guard lock(stream_->mu);
  // What the reader did not take is dropped: a borrowed descriptor may be closed, and its number
  // taken by another file, once this is gone.
  stream_->Clear();
  stream_->closing = true;
  if (stream_->writer == Generation()) stream_->cv->notify_all();
}

Outcome SideOutput::Write(std::string_view data, Pace pace) {
  Stream& s = *stream_;
  std::unique_lock lock(s.mu);
  if (s.lost) return Tell(s);
  if (data.empty()) return Outcome::kWritten;
  if (!HasWriter(stream_)) {
    // No thread to write it: written here, as long as it takes.
    if (auto why = WriteAll(s.fd, data)) {
      s.lost = s.name + ": " + *why;
      return Tell(s);
    }
    return Outcome::kWritten;
  }
  const bool waits = pace == Pace::kWait && !g_stopping;
  const auto now = Clock::now();
  const auto queue = [&] {
    s.pending.push_back({std::string(data), pace == Pace::kDrop, s.queued});
    s.behind += data.size();
    s.queued += data.size();
    s.cv->notify_all();
  };
  // A reader that is behind on earlier writes: only queued, as long as it is not too far behind.
  if (!waits && (s.Behind() > 0 || (s.writing_since && now - *s.writing_since >= kStallGrace))) {
    if (s.Behind() + data.size() > kMaxBehind) return Outcome::kDropped;
    queue();
    return Outcome::kQueued;
  }
  queue();
  const uint64_t end = s.queued;
  const auto done = [&] { return s.OutTo() >= end || s.lost.has_value(); };
  if (waits && g_failing)
    (void)WaitWhileTaken(s, lock, done, true);
  else if (waits)
    s.cv->wait(lock, [&] { return done() || g_stopping; });
  else
    s.cv->wait_until(lock, now + kStallGrace, done);
  if (s.lost) return Tell(s);
  if (s.OutTo() >= end) return Outcome::kWritten;
  return Outcome::kQueued;
}

std::optional<std::string> SideOutput::Lost() const {
  std::lock_guard lock(stream_->mu);
  return stream_->lost;
}

void SideOutput::Settle() { stdio::Settle(*stream_); }

SideOutput& SideOutput::StandardOutput() {
  static SideOutput* out = new SideOutput(STDOUT_FILENO, "standard output");
  return *out;
}

SideOutput& SideOutput::StandardError() {
  static SideOutput* err = new SideOutput(STDERR_FILENO, "standard error");
  return *err;
}

void StopWaiting() {
  g_stopping = true;
  auto& r = Streams();
  std::lock_guard lock(r.mu);
  const uint64_t self = Generation();
  for (auto* s : r.streams) {
    std::lock_guard stream_lock(s->mu);
    if (s->writer == self) s->cv->notify_all();
  }
}

void Failing() {
  g_failing = true;
  auto& r = Streams();
  std::lock_guard lock(r.mu);
  const uint64_t self = Generation();
  for (auto* s : r.streams) {
    std::lock_guard stream_lock(s->mu);
    if (s->writer != self) continue;
    s->DropDroppable();
    s->cv->notify_all();
  }
}

void SettleSideOutputs() {
  auto& r = Streams();
  std::lock_guard lock(r.mu);
  for (auto* s : r.streams) {
    {
      // A stream whose side output is gone dropped what it held.
      std::lock_guard stream_lock(s->mu);
      if (s->closing) continue;
    }
    Settle(*s);
  }
}

namespace {

// std::cout's buffer: descriptor 1, keeping the reason of the first write that failed (the C
// library keeps only that one did). Buffered as the C library buffers stdout, but written at
// once on a terminal.
class OutputBuffer final : public std::streambuf {
 public:
  OutputBuffer() : tty_(::isatty(STDOUT_FILENO) == 1) { Reset(); }
  const std::optional<std::string>& Failed() const { return failed_; }
  /// Drops what is held and the failure.
  void Forget() {
    Reset();
    failed_.reset();
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Out()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (tty_) return Out({&ch, 1}) ? c : traits_type::eof();
    *pptr() = ch;
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (tty_) return Out() && Out({s, static_cast<size_t>(n)}) ? n : 0;
    return std::streambuf::xsputn(s, n);
  }
  int sync() override { return Out() ? 0 : -1; }

 private:
  void Reset() {
    if (tty_)
      setp(nullptr, nullptr);
    else
      setp(buf_, buf_ + sizeof buf_);
  }
  // Writes what is held, and then more; false once a write failed.
  bool Out(std::string_view more = {}) {
    const std::string_view held(pbase(), static_cast<size_t>(pptr() - pbase()));
    Reset();
    if (failed_) return false;
    for (const auto data : {held, more})
      if (auto why = WriteAll(STDOUT_FILENO, data)) {
        failed_ = std::move(why);
        return false;
      }
    return true;
  }

  char buf_[BUFSIZ];
  const bool tty_;
  std::optional<std::string> failed_;
};

// std::cerr's buffer: none; each piece through SideOutput::StandardError().
class ErrorBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return Put({&ch, 1}) ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return Put({s, static_cast<size_t>(n)}) ? n : 0;
  }

 private:
  static bool Put(std::string_view data) {
    const auto o = SideOutput::StandardError().Write(data);
    return o != Outcome::kLost && o != Outcome::kQuiet;
  }
};

OutputBuffer* g_output = nullptr;

}  // namespace

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (null < 0 || null == fd) continue;
    ::dup2(null, fd);
    ::close(null);
  }
}

void TakeStandardStreams() {
  static OutputBuffer* out = new OutputBuffer;
  static ErrorBuffer* err = new ErrorBuffer;
  g_output = out;
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

bool Print(std::FILE* f, std::string_view data) {
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fflush(f) == 0 && written;
}

namespace {

// Why standard output took nothing more, asked of the descriptor itself: the C library forgets
// the error of a write that failed inside the program's printing (it keeps only that one did).
// Nothing when it cannot tell.
std::optional<std::string> WhyOutputFails() {
  errno = 0;
  if (::write(STDOUT_FILENO, "", 0) < 0)
    return std::strerror(errno);  // a full disk, a hung-up terminal
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) == 1 && (out.revents & POLLERR))
    return std::strerror(EPIPE);  // a pipe's reader gone
  return std::nullopt;
}

// Flushes both streams; the reason standard output lost data, if it did.
std::optional<std::string> Flush() {
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  std::optional<std::string> why;
  if (flush_failed && errno) why = std::strerror(errno);
  std::cout.flush();
  if (g_output && g_output->Failed()) why = g_output->Failed();
  if (!flush_failed && std::cout && !std::ferror(stdout)) return std::nullopt;
  if (!why) why = WhyOutputFails();
  return why.value_or("a write failed");
}

}  // namespace

errors::Status FinishStandardOutput() {
  if (auto why = Flush())
    return errors::Fail(errors::Errorf("error writing to standard output: {}", *why));
  return {};
}

std::optional<std::string> FlushSideStandardOutput() {
  auto why = Flush();
  if (!why) return std::nullopt;
  // What did not get out is dropped with the error: flushed again at the end, it would fail again.
  if (g_output) g_output->Forget();
  std::cout.clear();
  __fpurge(stdout);
  std::clearerr(stdout);
  return "standard output: " + *why;
}

}  // namespace platform::stdio
