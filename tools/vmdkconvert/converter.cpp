/*
 * Turns a raw disk into a stream-optimised VMDK. Convert checks the target name and the source,
 * asks DataGrains which grains hold data, and hands those ranges to WriteStreamOptimized with a
 * new output file that gets its name through Publish at the end. The ranges are cut into batches,
 * and each batch is read, encoded and appended, either in a plain loop or through Pipeline, whose
 * threads pass batches between free_, work_ and done_ under one mutex. The writer needs Begin
 * first, then the batches in disk order, then Finish.
 */
#include "tools/vmdkconvert/converter.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "tools/vmdkconvert/data_ranges.h"
#include "tools/vmdkconvert/grain_encoder.h"
#include "tools/vmdkconvert/output_file.h"
#include "tools/vmdkconvert/stream_writer.h"
#include "tools/vmdkconvert/vmdk_format.h"

namespace tools::vmdkconvert {

namespace errors = platform::errors;

namespace {

// Grains read and compressed as one unit of work.
constexpr uint64_t kBatchGrains = 16;
// Batches in flight (read, compressing or waiting for the writer) per compressing thread.
constexpr size_t kBatchesPerThread = 4;

// In Pipeline a batch belongs to the thread that holds its pointer, so its contents are used
// without the lock. Only the first count grains of data are meaningful; the rest may hold bytes of
// an earlier use.
struct Batch {
  uint64_t seq = 0;
  uint64_t first = 0;  ///< first grain
  uint64_t count = 0;  ///< grains
  std::unique_ptr<uint8_t[]> data;
  EncodedBatch encoded;
};

// The batches of the data ranges in disk order, each within one range.
std::vector<std::pair<uint64_t, uint64_t>> Batches(const std::vector<GrainRange>& ranges) {
  // r.end is exclusive. With first 10 and end 45 the range gives (10, 16), (26, 16) and (42, 3): a
  // short batch closes it rather than running on into the next range.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const GrainRange& r : ranges) {
    for (uint64_t g = r.first; g < r.end; g += kBatchGrains) {
      out.emplace_back(g, std::min(kBatchGrains, r.end - g));
    }
  }
  return out;
}

// Reads grains [first, first+count) into buf; the part past the end of the disk reads as zero.
errors::Status ReadGrains(const RawDisk& disk, uint64_t first, uint64_t count, uint8_t* buf) {
  uint64_t offset = first * kGrainSize;
  // The offset must not lie past the end of the disk, or the subtraction wraps. For a disk of
  // 1000003 bytes and 16 grains of 65536 bytes from grain 0, want is 1000003 and 48573 bytes are
  // left to clear.
  uint64_t want = std::min(count * kGrainSize, disk.size - offset);
  uint64_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(disk.fd, buf + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("read {} at offset {}: {}", platform::gocompat::QuoteIfUnprintable(disk.name), offset + got,
                                         std::strerror(errno)));
    }
    // End of file although disk.size promised more. Without this exit got would stop growing and
    // the loop would not end.
    if (n == 0) {
      return errors::Fail(
          errors::Errorf("short read from {}: offset {} is past its end", platform::gocompat::QuoteIfUnprintable(disk.name), offset + got));
    }
    got += static_cast<uint64_t>(n);
  }
  // Buffers start uninitialised and are reused, so the padding would otherwise carry stale bytes
  // into the image.
  std::memset(buf + want, 0, count * kGrainSize - want);
  return {};
}

std::unique_ptr<Batch> NewBatch() {
  auto b = std::make_unique<Batch>();
  b->data = std::make_unique_for_overwrite<uint8_t[]>(kBatchGrains * kGrainSize);
  return b;
}

errors::Status RunSequential(const RawDisk& disk,
                             const std::vector<std::pair<uint64_t, uint64_t>>& batches,
                             GrainEncoder& encoder, StreamWriter& writer) {
  // One batch is enough, since its encoded form is appended before the next read overwrites it.
  auto b = NewBatch();
  for (auto [first, count] : batches) {
    if (auto st = ReadGrains(disk, first, count, b->data.get()); !st) return st;
    if (auto st = encoder.Encode(first, std::span(b->data.get(), count * kGrainSize), b->encoded);
        !st) {
      return st;
    }
    if (auto st = writer.Append(b->encoded); !st) return st;
  }
  return {};
}

// The calling thread reads, the encoders' threads compress, one thread writes in disk order.
// A fixed set of batches circulates between them, which bounds the memory in use. On the first
// failure every stage stops taking new work and drains what is in flight.
class Pipeline {
 public:
  Pipeline(const RawDisk& disk, std::vector<GrainEncoder>& encoders, StreamWriter& writer)
      : disk_(disk), encoders_(encoders), writer_(writer) {
    // With 8 encoders and grains of 64 KiB this makes 32 batches, or 32 MiB of raw data.
    for (size_t i = 0; i < encoders.size() * kBatchesPerThread; ++i) {
      free_.push_back(NewBatch());
    }
  }

  // Serves one run per Pipeline, because total_ and error_ are not reset.
  errors::Status Run(const std::vector<std::pair<uint64_t, uint64_t>>& batches) {
    std::vector<std::jthread> threads;
    for (GrainEncoder& e : encoders_) threads.emplace_back([this, &e] { Compress(e); });
    threads.emplace_back([this] { Write(); });

    uint64_t seq = 0;
    for (auto [first, count] : batches) {
      std::unique_ptr<Batch> b;
      {
        std::unique_lock lock(mu_);
        // Waiting here holds the reader back when the writer is slow. It cannot lock up: batches
        // are handed out in seq order, so the one the writer needs next is already in flight when
        // none is free.
        room_.wait(lock, [&] { return !free_.empty() || error_; });
        if (error_) break;
        b = std::move(free_.back());
        free_.pop_back();
      }
      b->seq = seq;
      b->first = first;
      b->count = count;
      if (auto st = ReadGrains(disk_, first, count, b->data.get()); !st) {
        std::lock_guard lock(mu_);
        Fail(st.error());
        // The batch is dropped before seq is raised, so total_ does not count it and the writer
        // does not wait for it.
        break;
      }
      {
        std::lock_guard lock(mu_);
        work_.push_back(std::move(b));
      }
      work_ready_.notify_one();
      ++seq;
    }
    {
      std::lock_guard lock(mu_);
      // Set on every way out of the loop, failures included; without it the threads would wait for
      // ever and the join would hang. With no batches it is 0 and the writer ends at once.
      total_ = seq;
    }
    work_ready_.notify_all();
    done_ready_.notify_all();
    threads.clear();  // joins

    // Read without mu_, as the threads that could set it have been joined.
    if (error_) return errors::Fail(*error_);
    return {};
  }

 private:
  // Called with mu_ held.
  void Fail(const errors::Error& e) {
    // The first failure is the one reported. Only the reader has to be woken, since the other
    // stages check error_ when they take a batch.
    if (!error_) error_ = e;
    room_.notify_all();
  }

  void Compress(GrainEncoder& encoder) {
    for (;;) {
      std::unique_ptr<Batch> b;
      bool skip = false;
      {
        std::unique_lock lock(mu_);
        work_ready_.wait(lock, [&] { return !work_.empty() || total_; });
        // Empty here means total_ is set and nothing more will come. Work still queued at that
        // point is taken first.
        if (work_.empty()) return;
        b = std::move(work_.front());
        work_.pop_front();
        skip = error_.has_value();
      }
      if (!skip) {
        auto st =
            encoder.Encode(b->first, std::span(b->data.get(), b->count * kGrainSize), b->encoded);
        if (!st) {
          std::lock_guard lock(mu_);
          // Recorded before the batch enters done_, so the writer sees the failure when it takes
          // this batch and does not append a bad encoding.
          Fail(st.error());
        }
      }
      {
        std::lock_guard lock(mu_);
        // Skipped batches go on as well, because the writer waits for each seq in turn.
        done_.emplace(b->seq, std::move(b));
      }
      done_ready_.notify_one();
    }
  }

  void Write() {
    for (uint64_t next = 0;; ++next) {
      std::unique_ptr<Batch> b;
      bool skip = false;
      {
        std::unique_lock lock(mu_);
        // Batches may finish out of order: if 1 is done before 0, it stays in done_ until 0 is
        // written. With total_ at 5 the writer handles 0 to 4 and leaves at 5.
        done_ready_.wait(lock, [&] { return done_.contains(next) || (total_ && next == *total_); });
        auto it = done_.find(next);
        if (it == done_.end()) return;
        b = std::move(it->second);
        done_.erase(it);
        skip = error_.has_value();
      }
      if (!skip) {
        if (auto st = writer_.Append(b->encoded); !st) {
          std::lock_guard lock(mu_);
          Fail(st.error());
        }
      }
      {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(b));
      }
      room_.notify_one();
    }
  }

  const RawDisk& disk_;
  std::vector<GrainEncoder>& encoders_;
  StreamWriter& writer_;

  // Guards the containers, total_ and error_. Reading, encoding and appending run outside it, so
  // the stages overlap.
  std::mutex mu_;
  std::condition_variable room_;        // a batch came back to free_, or a failure
  std::condition_variable work_ready_;  // work_ grew, or reading ended
  std::condition_variable done_ready_;  // done_ grew, or reading ended
  std::vector<std::unique_ptr<Batch>> free_;
  std::deque<std::unique_ptr<Batch>> work_;
  std::map<uint64_t, std::unique_ptr<Batch>> done_;
  std::optional<uint64_t> total_;  // set when reading has ended: the batches handed out
  std::optional<errors::Error> error_;
};

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

errors::Status WriteStreamOptimized(const RawDisk& disk, const std::vector<GrainRange>& data,
                                    int out_fd, const std::string& out_name,
                                    const std::string& extent_name, const ConvertOptions& options) {
  unsigned threads = std::max(1u, options.threads);
  std::vector<GrainEncoder> encoders;
  // Each thread gets its own encoder. They are all made before the writer begins, so a failure
  // here comes before any output.
  for (unsigned i = 0; i < threads; ++i) {
    auto e = GrainEncoder::New(options.level);
    if (!e) return errors::Fail(e.error());
    encoders.push_back(std::move(*e));
  }

  auto batches = Batches(data);

  // The capacity is rounded up to whole sectors: 1000003 bytes become 1954 sectors of 512, and the
  // zeros ReadGrains adds fill the last one.
  StreamWriter writer(out_fd, out_name, (disk.size + kSectorSize - 1) / kSectorSize);
  if (auto st = writer.Begin(); !st) return st;
  if (threads == 1) {
    if (auto st = RunSequential(disk, batches, encoders[0], writer); !st) return st;
  } else {
    Pipeline pipeline(disk, encoders, writer);
    if (auto st = pipeline.Run(batches); !st) return st;
  }
  return writer.Finish(extent_name);
}

namespace {

const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISDIR(mode)) return "a directory";
  return "a special file";
}

errors::Status CheckSourceKind(const std::string& src, mode_t mode) {
  if (S_ISREG(mode) || S_ISBLK(mode)) return {};
  return errors::Fail(
      errors::Errorf("{}: {}, not a regular file or block device", platform::gocompat::QuoteIfUnprintable(src), FileKind(mode)));
}

// Opens the raw disk for reading. Anything but a regular file or a block device is refused
// before it is opened: opening a FIFO waits for a writer, and opening some devices acts.
errors::Result<RawDisk> OpenSource(const std::string& src) {
  struct stat st {};
  // stat follows links, so a link is judged by what it points to.
  if (::stat(src.c_str(), &st) != 0) {
    return errors::Fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(src), ErrnoText()));
  }
  if (auto ok = CheckSourceKind(src, st.st_mode); !ok) return errors::Fail(ok.error());
  // Not blocking, in case the name was swapped for a FIFO since.
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errors::Fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(src), ErrnoText()));
  RawDisk disk{.fd = fd, .size = 0, .name = src};
  // The message is built before this runs, so close cannot change the errno it reports.
  auto fail = [&](errors::Error e) -> errors::Result<RawDisk> {
    ::close(fd);
    return errors::Fail(std::move(e));
  };
  // The name may lead to another file by now, so the kind and size are taken from the descriptor
  // actually opened.
  if (::fstat(fd, &st) != 0) return fail(errors::Errorf("stat {}: {}", platform::gocompat::QuoteIfUnprintable(src), ErrnoText()));
  if (auto ok = CheckSourceKind(src, st.st_mode); !ok) return fail(ok.error());
  // Clears O_NONBLOCK so that reads block normally. F_SETFL leaves the access mode and
  // close-on-exec as they are.
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail(errors::Errorf("open {}: {}", platform::gocompat::QuoteIfUnprintable(src), ErrnoText()));
  if (S_ISREG(st.st_mode)) {
    disk.size = static_cast<uint64_t>(st.st_size);
  } else {
    // st_size does not give a block device's size, so the end is found by seeking. ReadGrains uses
    // pread and does not depend on the position this leaves.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return fail(errors::Errorf("seek in {}: {}", platform::gocompat::QuoteIfUnprintable(src), ErrnoText()));
    disk.size = static_cast<uint64_t>(end);
  }
  if (disk.size == 0) return fail(errors::Errorf("{}: empty disk image", platform::gocompat::QuoteIfUnprintable(src)));
  if (disk.size > kMaxCapacityBytes) {
    return fail(errors::Errorf("{}: a disk of {} bytes is larger than the {} bytes (62 TiB) a VMDK "
                               "may hold",
                               platform::gocompat::QuoteIfUnprintable(src), disk.size, kMaxCapacityBytes));
  }
  // The caller now owns the descriptor; RawDisk does not close it.
  return disk;
}

}  // namespace

errors::Status Convert(const std::string& src, const std::string& dst,
                       const ConvertOptions& options) {
  // The descriptor names the target's file, so a name it cannot hold is refused before any work.
  std::string extent_name = std::filesystem::path(dst).filename().string();
  // A dst that ends in a slash has an empty file name and is refused here.
  if (auto ok = CheckExtentName(extent_name); !ok) return ok;

  auto disk = OpenSource(src);
  if (!disk) return errors::Fail(disk.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in_closer{disk->fd};

  auto data = DataGrains(disk->fd, disk->size, disk->name);
  if (!data) return errors::Fail(data.error());

  struct stat dst_st {};
  // lstat does not follow links, so even a dangling link counts as existing. A missing folder also
  // gives ENOENT and is left for Create to report.
  if (::lstat(dst.c_str(), &dst_st) == 0) {
    return errors::Fail(errors::Errorf("{} already exists", platform::gocompat::QuoteIfUnprintable(dst)));
  } else if (errno != ENOENT) {
    return errors::Fail(errors::Errorf("stat {}: {}", platform::gocompat::QuoteIfUnprintable(dst), ErrnoText()));
  }

  auto out = OutputFile::Create(dst);
  if (!out) return errors::Fail(out.error());
  if (auto st = WriteStreamOptimized(*disk, *data, out->fd(), dst, extent_name, options); !st) {
    return st;
  }
  return out->Publish();
}

unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in the affinity mask, so a process bound to 2 of 16 gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the minimum of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tools::vmdkconvert
