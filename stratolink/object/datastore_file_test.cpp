// The datastore file reader against the stand-in file service: range reads and seeks, the size,
// the statuses, the last lines of a file read in blocks from its end, and the follower of a
// growing file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileio/oserror.h"
#include "platform/testing/testing.h"
#include "stratolink/object/datastore.h"
#include "stratolink/object/datastore_file.h"
#include "stratolink/object/testing/bench.h"
#include "stratolink/oxla25/client.h"
#include "stratolink/oxla25/soap/client.h"
#include "stratolink/oxla25/soap/testing/files.h"

namespace stratolink::object {
namespace {

namespace soap = ::stratolink::oxla25::soap;
namespace standin = ::stratolink::oxla25::soap::testing;
using ::platform::testing::ScopedEnv;
using testing::Bg;
using namespace std::chrono_literals;

const char* const kLog = "/folder/vm1/vm1.log";

/// The file service and a datastore ds1 of /dc1 on a client whose endpoint it is; transfers go
/// without tickets.
struct FileRig {
  FileRig() : files(standin::StartFileService()) {
    client = std::make_shared<oxla25::Client>(*w.client);
    client->Soap = soap::Client::New(*::platform::gourl::Parse(files->URL("/sdk")), true);
    files->AddDatastore("/dc1", "ds1");
    ds = NewDatastore(client, {"Datastore", "datastore-9", ""});
    ds->InventoryPath = "/dc1/datastore/ds1";
    ds->DatacenterPath = "/dc1";
  }
  std::shared_ptr<DatastoreFile> Open(std::string_view path = "vm1/vm1.log", const Context& ctx = Bg()) {
    return ds->Open(ctx, path);
  }
  /// The requests so far, each as "METHOD range status;" ("-" for no range).
  std::string Seen() const {
    std::string out;
    for (const auto& r : files->Requests())
      out += r.method + " " + (r.range.empty() ? "-" : r.range) + " " + std::to_string(r.status) + ";";
    return out;
  }

  ScopedEnv no_ticket{"STRATOLINK_USE_SERVICE_TICKET", nullptr};
  testing::Server w;
  std::unique_ptr<standin::FileService> files;
  ClientRef client;
  std::shared_ptr<Datastore> ds;
};

/// Everything a reader gives until the end, or "error: " and the error.
template <class R>
std::string Drain(R& r, std::size_t chunk = 4096) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return "error: " + n.error().Message();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string Numbered(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(DatastoreFile, RangesFromTheSeekPosition) {
  FileRig rig;
  const std::string text = Numbered(100);
  rig.files->Store(kLog, text);
  auto f = rig.Open();
  EXPECT_EQ(Drain(*f), text);
  EXPECT_EQ(f->Length(), static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(*f->Seek(100, 0), 100);
  EXPECT_EQ(Drain(*f, 7), text.substr(100));
  // Read again after Close: a new download from the position.
  ASSERT_TRUE(f->Close());
  ASSERT_EQ(*f->Seek(-20, 2), static_cast<std::int64_t>(text.size()) - 20);
  EXPECT_EQ(Drain(*f), text.substr(text.size() - 20));
  ASSERT_EQ(*f->Seek(5, 0), 5);
  ASSERT_EQ(*f->Seek(5, 1), 10);
  char two[2];
  ASSERT_EQ(*f->Read(two, 2), 2u);
  EXPECT_EQ(std::string(two, 2), text.substr(10, 2));
  const std::size_t size = text.size();
  // No range on the first read; each seek's range from its position; the end of a download is
  // the end of the file (an answer 416 only once the offset is at the end).
  EXPECT_EQ(rig.Seen(), "GET - 200;GET bytes=100- 206;GET bytes=" + std::to_string(size - 20) + "- 206;GET bytes=10- 206;");
}

TEST(DatastoreFile, SeekRulesAndTheRequestsTheyCost) {
  FileRig rig;
  rig.files->Store(kLog, std::string(100, 'x'));
  auto f = rig.Open();
  EXPECT_EQ(f->Seek(-1, 0).error().Message(), "Seek: invalid offset");
  EXPECT_EQ(f->Seek(0, 3).error().Message(), "Seek: invalid whence");
  EXPECT_EQ(f->Seek(std::numeric_limits<std::int64_t>::max(), 0).value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(f->Seek(1, 1).error().Message(), "Seek: invalid offset");
  ASSERT_EQ(*f->Seek(7, 0), 7);
  EXPECT_EQ(rig.Seen(), "");
  // Before the size is known, from the end costs one HEAD; after it, nothing.
  ASSERT_EQ(*f->Seek(-10, 2), 90);
  EXPECT_EQ(rig.Seen(), "HEAD - 200;");
  ASSERT_EQ(*f->Seek(-10, 2), 90);
  EXPECT_EQ(f->Seek(-101, 2).error().Message(), "Seek: invalid offset");
  EXPECT_EQ(rig.Seen(), "HEAD - 200;");
  // An error leaves the position as it was.
  char c;
  ASSERT_EQ(*f->Read(&c, 1), 1u);
  EXPECT_EQ(rig.Seen(), "HEAD - 200;GET bytes=90- 206;");

  auto st = f->Stat();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Name(), "vm1.log");
  EXPECT_EQ(st->Size(), 100);
  EXPECT_FALSE(st->IsDir());
  EXPECT_EQ(st->Sys().Get("Accept-Ranges"), "bytes");
}

TEST(DatastoreFile, SizesStatusesAndTheEnd) {
  const std::string page = "<html>416 Requested Range Not Satisfiable</html>";
  const struct {
    const char* name;
    standin::FileReply reply;
    std::int64_t seek;
    const char* error;  // of the read; empty: it reads to the end
    std::int64_t length;
  } rows[] = {
      {"a range's total is the size", {.headers = {{"Content-Range", "bytes 100-999/1000"}}, .content = standin::Content{.size = 1000, .seed = 3}},
       100, "", 1000},
      {"a total that is not a number", {.headers = {{"Content-Range", "bytes 100-199/*"}}, .content = standin::Content{.size = 64 << 20, .seed = 3}},
       100, "unable to determine file size: Content-Range \"bytes 100-199/*\" is not of the form bytes <first>-<last>/<total>", -1},
      {"no length on a whole answer", {.content = standin::Content{.size = 64 << 20, .seed = 3}, .chunked = true}, 0,
       "unable to determine file size: the answer declares no length", -1},
      {"a total past 64 bits", {.headers = {{"Content-Range", "bytes 100-199/99999999999999999999"}}, .content = standin::Content{.size = 1000, .seed = 3}},
       100, "unable to determine file size: Content-Range \"bytes 100-199/99999999999999999999\" is not of the form bytes <first>-<last>/<total>", -1},
      {"a negative total", {.headers = {{"Content-Range", "bytes 100-199/-5"}}, .content = standin::Content{.size = 1000, .seed = 3}},
       100, "unable to determine file size: Content-Range \"bytes 100-199/-5\" is not of the form bytes <first>-<last>/<total>", -1},
      {"a range from elsewhere", {.headers = {{"Content-Range", "bytes 0-99/1000"}}, .content = standin::Content{.size = 1000, .seed = 3}},
       100, "range from byte 100 answered from byte 0", -1},
      {"a body shorter than its range", {.headers = {{"Content-Range", "bytes 100-999/1000"}}, .content = standin::Content{.size = 150, .seed = 3}},
       100, "range from byte 100 to 999 answered with 50 bytes", -1},
      {"bytes past the largest offset",
       {.headers = {{"Content-Range", "bytes 9223372036854775806-9223372036854775807/9223372036854775807"}}, .content = standin::Content{.size = 1000, .seed = 3}},
       std::numeric_limits<std::int64_t>::max() - 1,
       "range from byte 9223372036854775806 answered with Content-Range \"bytes 9223372036854775806-9223372036854775807/9223372036854775807\"", -1},
      {"forbidden", {.status = 403}, 0, "403 Forbidden", -1},
      {"at the end: 416 is the end, its page no data", {.content = standin::Content{.size = 1000, .seed = 3}, .body = page}, 1000, "", -1},
      {"past the end", {.content = standin::Content{.size = 1000, .seed = 3}, .body = page}, 5000, "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FileRig rig;
    rig.files->On(kLog, row.reply);
    auto f = rig.Open();
    ASSERT_TRUE(f->Seek(row.seek, 0));
    const std::string got = Drain(*f);
    if (*row.error) {
      EXPECT_EQ(got, std::string("error: ") + row.error);
    } else if (row.reply.content) {
      const std::string whole = row.reply.content->Bytes();
      EXPECT_EQ(got, row.seek < static_cast<std::int64_t>(whole.size()) ? whole.substr(row.seek) : "");
    }
    EXPECT_EQ(f->Length(), row.length);
    // A refused answer's long body is not read: the next request needs a new connection.
    if (row.reply.content && row.reply.content->size > 1000) {
      const int before = rig.files->Accepted();
      EXPECT_EQ(*f->Seek(0, 0), 0);
      (void)Drain(*f);
      EXPECT_EQ(rig.files->Accepted(), before + 1);
    }
  }
}

TEST(DatastoreFile, AMissingFileDoesNotExist) {
  FileRig rig;
  auto f = rig.Open("vm1/gone.log");
  char buf[8];
  auto r = f->Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(::platform::fileio::IsNotExist(r.error())) << r.error().Message();
  auto st = f->Stat();
  ASSERT_FALSE(st);
  EXPECT_TRUE(::platform::fileio::IsNotExist(st.error()));
  EXPECT_EQ(f->Seek(0, 2).error().Message(), "file does not exist");
  rig.files->On("/folder/vm1/locked.log", {.status = 403});
  EXPECT_EQ(rig.Open("vm1/locked.log")->Stat().error().Message(), "403 Forbidden");
  EXPECT_FALSE(::platform::fileio::IsNotExist(rig.Open("vm1/locked.log")->Stat().error()));
}

// --- Tail ---

/// The file's lines, each with its line feed (a last one without).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string LastLines(const std::string& text, int n) {
  auto lines = Lines(text);
  std::string out;
  for (std::size_t i = lines.size() > std::size_t(n) ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i];
  return out;
}

/// A file of size bytes whose last block (the last 16384 bytes) starts with a line, and whose
/// lines are 100 bytes long at most.
std::string BoundaryFile(std::size_t size) {
  const std::size_t boundary = size > DatastoreFile::kTailBlock ? size - DatastoreFile::kTailBlock : 0;
  std::string out;
  auto fill = [&](std::size_t to) {
    while (out.size() < to) {
      std::size_t len = std::min<std::size_t>(100, to - out.size());
      out += std::string(len - 1, char('a' + out.size() % 26)) + "\n";
    }
  };
  fill(boundary);
  fill(size);
  return out;
}

TEST(DatastoreFileTail, ExactlyTheLastLines) {
  const std::string abc = "a\nb\nc\n";
  const std::string long_line = "a\n" + std::string(40000, 'L') + "\nb\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<int> ns;
  } rows[] = {
      {"three lines", abc, {0, 1, 2, 3, 5}},
      {"four lines", "a\nb\nc\nd\n", {2}},
      {"no final line feed", "a\nb\nc", {1, 2, 3, 4}},
      {"blank lines", "\n\na\n\n", {1, 2, 3, 4, 5}},
      {"one line feed", "\n", {1, 2}},
      {"an empty file", "", {0, 1, 3}},
      {"16383 bytes", BoundaryFile(16383), {1, 2, 164, 165, 500}},
      {"16384 bytes", BoundaryFile(16384), {1, 2, 164, 165, 500}},
      {"16385 bytes", BoundaryFile(16385), {1, 2, 164, 165, 166, 500}},
      {"a line over 40 KB", long_line, {1, 2, 3, 4}},
      {"lines across many blocks", Numbered(20000), {1, 3000, 19999, 20000, 20001}},
  };
  for (const auto& row : rows) {
    for (int n : row.ns) {
      SCOPED_TRACE(std::string(row.name) + ", Tail " + std::to_string(n));
      FileRig rig;
      rig.files->Store(kLog, row.text);
      auto f = rig.Open();
      ASSERT_TRUE(f->Tail(n));
      EXPECT_EQ(Drain(*f), LastLines(row.text, n));

      // TailFunc offers the same lines, numbered from the end, with their text.
      auto g = rig.Open();
      std::vector<std::string> offered;
      ASSERT_TRUE(g->TailFunc(n, [&](int line, std::string_view text) {
        EXPECT_EQ(line, static_cast<int>(offered.size()));
        offered.emplace_back(text);
        return line < n;
      }));
      EXPECT_EQ(Drain(*g), LastLines(row.text, n));
      auto lines = Lines(row.text);
      const std::size_t want = n == 0 ? 0 : std::min(lines.size(), std::size_t(n) + 1);
      ASSERT_EQ(offered.size(), want);
      for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(offered[i], lines[lines.size() - 1 - i]);
    }
  }
}

TEST(DatastoreFileTail, BlocksFromTheEndAndTheRejectedLastLine) {
  FileRig rig;
  const std::string text = "a\n" + std::string(40000, 'L') + "\nb\n";
  rig.files->Store(kLog, text);
  // Rejecting the last line leaves the reader at the end.
  auto f = rig.Open();
  ASSERT_TRUE(f->TailFunc(3, [](int, std::string_view) { return false; }));
  EXPECT_EQ(Drain(*f), "");
  // 40005 bytes: the last block from 23621 on, its download left at the end (no second request).
  EXPECT_EQ(rig.Seen(), "HEAD - 200;GET bytes=23621- 206;");
  // The long line is read in blocks, each asked for alone, from the end.
  FileRig two;
  two.files->Store(kLog, text);
  auto g = two.Open();
  ASSERT_TRUE(g->Tail(2));
  EXPECT_EQ(Drain(*g), text.substr(2));
  EXPECT_EQ(two.Seen(), "HEAD - 200;GET bytes=23621- 206;GET bytes=7237-23620 206;GET bytes=0-7236 206;GET bytes=2- 206;");
  for (const auto& r : two.files->Requests()) {
    if (r.method == "GET" && r.range != "bytes=2-") {
      EXPECT_LE(r.sent, DatastoreFile::kTailBlock) << r.range;
    }
  }
  // A small file is served from the one block read.
  FileRig small;
  small.files->Store(kLog, Numbered(10));
  auto h = small.Open();
  ASSERT_TRUE(h->Tail(3));
  EXPECT_EQ(Drain(*h), "line 7\nline 8\nline 9\n");
  EXPECT_EQ(small.Seen(), "HEAD - 200;GET - 200;");
}

TEST(DatastoreFileTail, SeeksAfterTailStartFromTheFirstKeptLine) {
  // Tail of a small file keeps its last lines from the one block read: the position is the
  // start of those lines, not the end of the block.
  const std::string text = Numbered(10);
  const std::int64_t at = static_cast<std::int64_t>(text.find("line 7\n"));
  const std::int64_t size = static_cast<std::int64_t>(text.size());
  const struct {
    const char* name;
    std::int64_t offset;
    int whence;
    std::int64_t want;
  } rows[] = {
      {"where it stands", 0, 1, at},
      {"back one line", -7, 1, at - 7},
      {"forward one line", 7, 1, at + 7},
      {"to the end", 0, 2, size},
      {"to the end from the start", size, 0, size},
      {"to the start", 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FileRig rig;
    rig.files->Store(kLog, text);
    auto f = rig.Open();
    ASSERT_TRUE(f->Tail(3));
    ASSERT_EQ(*f->Seek(row.offset, row.whence), row.want);
    EXPECT_EQ(Drain(*f), text.substr(static_cast<std::size_t>(row.want)));
  }
}

TEST(DatastoreFileTail, OfAGibibyteFetchesOneBlockFromTheEnd) {
  FileRig rig;
  const std::string tail = Numbered(50);
  const std::uint64_t size = std::uint64_t{1} << 30;
  rig.files->On(kLog, {.content = standin::Content{.size = size, .seed = 0, .tail = tail}});
  auto f = rig.Open();
  ASSERT_TRUE(f->Tail(10));
  EXPECT_EQ(Drain(*f), LastLines(tail, 10));
  auto reqs = rig.files->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(size - DatastoreFile::kTailBlock) + "-");
  EXPECT_EQ(reqs[1].sent, DatastoreFile::kTailBlock);
}

// --- Follow ---

/// Reads f on a thread of its own into what it keeps, until the end or an error.
struct Follower {
  explicit Follower(std::unique_ptr<followDatastoreFile> f) : f(std::move(f)) {
    t = std::thread([this] {
      std::string buf(4096, '\0');
      for (;;) {
        auto n = this->f->Read(buf.data(), buf.size());
        std::lock_guard lock(mu);
        if (!n) {
          end = "error: " + n.error().Message();
          return;
        }
        if (*n == 0) {
          end = "end";
          return;
        }
        got.append(buf.data(), *n);
      }
    });
  }
  ~Follower() {
    (void)f->Close();
    if (t.joinable()) t.join();
  }
  /// Waits up to 10 s until pred holds of what was read and how it ended.
  bool Await(const std::function<bool(const std::string&, const std::string&)>& pred) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (pred(got, end)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::string End() {
    std::lock_guard lock(mu);
    return end;
  }

  std::unique_ptr<followDatastoreFile> f;
  std::mutex mu;
  std::string got, end;
  std::thread t;
};

TEST(DatastoreFileFollow, GrowthTruncationRemovalAndClose) {
  FileRig rig;
  rig.files->Store(kLog, "one\n");
  auto file = rig.Open();
  Follower fl(file->Follow(20ms));
  ASSERT_TRUE(fl.Await([](const std::string& got, const std::string&) { return got == "one\n"; })) << fl.Got();
  // Growth shows within about an interval.
  const auto t0 = std::chrono::steady_clock::now();
  rig.files->Append(kLog, "two\n");
  ASSERT_TRUE(fl.Await([](const std::string& got, const std::string&) { return got == "one\ntwo\n"; })) << fl.Got();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A truncation below the position starts again at 0.
  rig.files->Store(kLog, "new\n");
  ASSERT_TRUE(fl.Await([](const std::string& got, const std::string&) { return got == "one\ntwo\nnew\n"; })) << fl.Got();
  // A removed file ends the reader.
  rig.files->Remove(kLog);
  ASSERT_TRUE(fl.Await([](const std::string&, const std::string& end) { return !end.empty(); }));
  EXPECT_EQ(fl.End(), "end");
  EXPECT_EQ(fl.Got(), "one\ntwo\nnew\n");
}

TEST(DatastoreFileFollow, CloseFromAnotherThreadGivesTheRestThenTheEnd) {
  FileRig rig;
  rig.files->Store(kLog, "a\n");
  auto file = rig.Open();
  // An interval far longer than the test: only Close wakes the waiting Read.
  Follower fl(file->Follow(1h));
  ASSERT_TRUE(fl.Await([](const std::string& got, const std::string&) { return got == "a\n"; }));
  std::this_thread::sleep_for(50ms);
  rig.files->Append(kLog, "b\n");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(fl.f->Close());
  ASSERT_TRUE(fl.f->Close());
  ASSERT_TRUE(fl.Await([](const std::string&, const std::string& end) { return !end.empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(fl.End(), "end");
  EXPECT_EQ(fl.Got(), "a\nb\n");
}

TEST(DatastoreFileFollow, ABrokenDownloadIsOpenedAgainAndItsErrorReturned) {
  FileRig rig;
  const std::string text = Numbered(2000);
  rig.files->Store(kLog, text);
  // Every answer breaks after 1000 bytes: each pass opens the download again at the position.
  rig.files->On(kLog, {.drop_after = 1000});
  auto file = rig.Open();
  Follower fl(file->Follow(10ms));
  ASSERT_TRUE(fl.Await([&](const std::string& got, const std::string&) { return got == text; })) << fl.Got().size();
  EXPECT_EQ(fl.End(), "");
  // A download that cannot be opened again ends the reader with its error, never a poll forever.
  rig.files->Append(kLog, std::string(3000, 'x'));
  rig.files->On(kLog, {.status = 403});
  ASSERT_TRUE(fl.Await([](const std::string&, const std::string& end) { return !end.empty(); }));
  EXPECT_EQ(fl.End(), "error: 403 Forbidden");

  // A fresh download that breaks before its first byte is an error too.
  FileRig other;
  other.files->Store(kLog, "abc\n");
  other.files->On(kLog, {.drop_after = 0});
  Follower broken(other.Open()->Follow(10ms));
  ASSERT_TRUE(broken.Await([](const std::string&, const std::string& end) { return !end.empty(); }));
  EXPECT_NE(broken.End().find("error: "), std::string::npos);
  EXPECT_EQ(broken.Got(), "");
}

TEST(DatastoreFileFollow, ACancelledContextEndsTheWait) {
  FileRig rig;
  rig.files->Store(kLog, "a\n");
  auto [ctx, cancel] = Bg().WithCancel();
  auto file = rig.Open("vm1/vm1.log", ctx);
  Follower fl(file->Follow(1h));
  ASSERT_TRUE(fl.Await([](const std::string& got, const std::string&) { return got == "a\n"; }));
  cancel();
  ASSERT_TRUE(fl.Await([](const std::string&, const std::string& end) { return !end.empty(); }));
  EXPECT_TRUE(fl.End().starts_with("error: ") && fl.End().ends_with(": context canceled")) << fl.End();
}

/// A file of 1 MiB of zeros (no line feed: a tail reads every block of it), and a read of it
/// through the reader, its tail and its follower, as "error: " and the error or the bytes read.
const char* const kZeros = "/folder/vm1/zeros.bin";
const standin::Content kMiBOfZeros{.size = 1 << 20, .seed = 0};
const struct PacedRead {
  const char* name;
  std::function<std::string(FileRig&)> read;
} kPacedReads[] = {
    {"Read", [](FileRig& rig) { return Drain(*rig.Open("vm1/zeros.bin"), 1 << 16); }},
    {"Tail", [](FileRig& rig) {
       auto f = rig.Open("vm1/zeros.bin");
       auto st = f->Tail(1);
       return st ? Drain(*f, 1 << 16) : "error: " + st.error().Message();
     }},
    {"Follow", [](FileRig& rig) {
       auto follower = rig.Open("vm1/zeros.bin")->Follow(10ms);
       std::string out, buf(1 << 16, '\0');
       while (out.size() < kMiBOfZeros.size) {
         auto n = follower->Read(buf.data(), buf.size());
         if (!n) return "error: " + n.error().Message();
         out.append(buf.data(), *n);
       }
       return out;
     }},
};

// A read is one transfer however many requests it takes: a server that answers every range with
// 16 KiB, its head each time 150 ms late, falls below a pace of 160 KiB a second (whose windows
// would never close on one request of it) within a window or two, and the error names the pace;
// one that answers each range at once reads the whole file at the same pace.
TEST(DatastoreFilePace, AReadIsOneTransferHoweverManyRequestsItTakes) {
  for (const auto& read : kPacedReads) {
    for (bool late : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", read.name, late ? "each head late" : "each answer at once"));
      FileRig rig;
      rig.client->Soap->TransferPace = {.window = 300ms, .min_rate = 160 << 10};
      rig.files->On(kZeros, {.content = kMiBOfZeros, .delay = late ? 150ms : 0ms, .range_limit = 16384});
      const auto t0 = std::chrono::steady_clock::now();
      const std::string got = read.read(rig);
      const auto took = std::chrono::steady_clock::now() - t0;
      if (!late) {
        EXPECT_TRUE(got == kMiBOfZeros.Bytes()) << got.substr(0, 300);
        continue;
      }
      EXPECT_TRUE(got.starts_with("error: Get \"") && got.find("\": the transfer moved ") != std::string::npos &&
                  got.ends_with(" bytes in 300ms, less than 163840 bytes a second"))
          << got.substr(0, 300);
      EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
  }
}

// With the default pace (a KiB a second over windows of 60 s): a server that answers every range
// with 16 KiB spread over 57 s, just under a window each, ends the read, the tail and the
// follower at the pace after a window, naming it, instead of reading at under 300 bytes a
// second for ever. The three go side by side, a file service each.
TEST(DatastoreFilePace, SixteenKiBPiecesJustUnderAWindowEachEndAtTheDefaultPace) {
  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> running;
  for (const auto& read : kPacedReads)
    running.push_back(std::async(std::launch::async, [&read] {
      FileRig rig;
      // 16365 bytes at once, then 19 at 3 s each.
      rig.files->On(kZeros, {.content = kMiBOfZeros, .drip = 3s, .drip_after = 16384 - 19, .range_limit = 16384});
      const auto t0 = std::chrono::steady_clock::now();
      std::string got = read.read(rig);
      return std::pair{std::move(got), std::chrono::steady_clock::now() - t0};
    }));
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(kPacedReads[i].name);
    const auto [got, took] = running[i].get();
    std::printf("%s: %s after %.1f s\n", kPacedReads[i].name, got.substr(0, 200).c_str(),
                std::chrono::duration<double>(took).count());
    EXPECT_TRUE(got.starts_with("error: Get \"") && got.find("\": the transfer moved ") != std::string::npos &&
                got.ends_with(" bytes in 60s, less than 1024 bytes a second"))
        << got.substr(0, 300);
    EXPECT_GE(took, 60s);
    EXPECT_LT(took, 65s);
  }
}

}  // namespace
}  // namespace stratolink::object
