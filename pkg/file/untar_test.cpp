/*
 * Runs UntarWithOptions against real archives and a real directory. A background thread builds
 * each stream with libarchive and writes it into a pipe, FdReader hands the other end to the
 * extraction, and the tests then compare the exact error text and the files left on disk. The
 * target sits one level below a scratch folder, so the listing covers both what was extracted and
 * anything that strayed beside the target. The pipe object has to stay alive until the extraction
 * returns, and its teardown relies on SIGPIPE being ignored for the whole process.
 */
#include "pkg/file/untar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/gocompat/strconv.h"
#include "platform/testing/testing.h"

namespace pkg::file {
namespace {

namespace fs = std::filesystem;

// A writer whose reader stopped early must see EPIPE, not die of SIGPIPE.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// Describes one archive member; the defaults give an empty regular file with mode 0644. Designated
// initializers must follow the declaration order, so moving a field breaks the brace lists in the
// tests.
struct TarEntry {
  std::string name = {};
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' directory, '6' FIFO
  std::string body = {};
  mode_t perm = 0644;
  std::optional<time_t> mtime = {};
  std::string link = {};
};

// Results of the library calls are not checked: when the extraction stops early the pipe has no
// reader and these writes fail, which is expected. The test judges the outcome from the extraction
// side.
void AddEntry(struct archive* a, const TarEntry& e) {
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.name.c_str());
  archive_entry_set_perm(entry, e.perm);
  if (e.mtime) archive_entry_set_mtime(entry, *e.mtime, 0);
  switch (e.type) {
    case '1':
      archive_entry_set_filetype(entry, AE_IFREG);
      // The file type stays regular; it is the hard link field that makes the library write a link
      // entry.
      archive_entry_set_hardlink(entry, e.link.c_str());
      break;
    case '2':
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      break;
    case '5':
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case '6':
      archive_entry_set_filetype(entry, AE_IFIFO);
      break;
    default:
      archive_entry_set_filetype(entry, AE_IFREG);
      // A tar header carries the size ahead of the data, so it must be set before the header is
      // written; the library drops data beyond it. Only regular files get a size here, so a body
      // is meaningful only for them.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
  }
  archive_write_header(a, entry);
  if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
  archive_entry_free(entry);
}

// A tar stream written by the archive library on a thread into a pipe; the test reads the
// other end, so archives of any size need no memory or disk.
class TarPipe {
 public:
  using Producer = std::function<void(const std::function<void(const TarEntry&)>&)>;

  // The producer runs once, on the writer thread, and gets a function that appends one entry. A
  // pipe buffers only a little, so the writer blocks until the test reads; producing on the test's
  // own thread would hang with a large archive. Whatever the producer captures must be usable from
  // that thread, and it is moved into the thread so that it outlives this constructor.
  TarPipe(Producer produce, bool gzip = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    writer_ = std::thread([produce = std::move(produce), gzip, wfd = fds[1]] {
      struct archive* a = archive_write_new();
      archive_write_set_format_pax_restricted(a);
      if (gzip) archive_write_add_filter_gzip(a);
      // Stops the library from padding the last block to its full size, so the stream ends right
      // after the end-of-archive marker.
      archive_write_set_bytes_in_last_block(a, 1);
      archive_write_open_fd(a, wfd);
      produce([a](const TarEntry& e) { AddEntry(a, e); });
      archive_write_close(a);
      archive_write_free(a);
      // The reader sees the end of the stream only when the write end is closed. Without this, a
      // read past the last byte would wait forever.
      close(wfd);
    });
  }
  // The list is moved into the producer, so the thread owns its entries and the caller's vector
  // may go away at once.
  explicit TarPipe(std::vector<TarEntry> entries, bool gzip = false)
      : TarPipe(
            [entries = std::move(entries)](const auto& add) {
              for (const auto& e : entries) add(e);
            },
            gzip) {}
  // The order matters. After a refused archive the writer may still be blocked on a full pipe;
  // closing the read end makes its write fail with EPIPE, so the thread can finish. Joining first
  // would deadlock.
  ~TarPipe() {
    close(read_fd_);
    writer_.join();
  }

  // The descriptor still belongs to this object; callers must not close it.
  int fd() const { return read_fd_; }

 private:
  int read_fd_;
  std::thread writer_;
};

// A scratch folder holding the extraction target "target", so anything written beside the
// target shows up in the folder.
class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(target_); }

  // Limits left at 0 select the defaults, so a test sets just the limit it is about. This overload
  // also allows a pipe whose compression differs from what the extraction is told.
  platform::errors::Status Extract(TarPipe& tar, bool gzipped = false, int64_t total = 0,
                                   int64_t per_file = 0, int64_t entries = 0) {
    FdReader reader(tar.fd());
    return UntarWithOptions(reader, target_, gzipped, total, per_file, entries);
  }
  // Here the one flag both compresses the archive and announces it as compressed, so the two
  // agree. The local pipe is destroyed after the extraction returns, which also ends the writer
  // thread.
  platform::errors::Status Extract(std::vector<TarEntry> entries, bool gzipped = false,
                                   int64_t total = 0, int64_t per_file = 0) {
    TarPipe tar(std::move(entries), gzipped);
    return Extract(tar, gzipped, total, per_file);
  }

  // Every path under the scratch folder, relative to it, directories with a trailing slash.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string rel = fs::relative(e.path(), root_).string();
      // is_directory() follows links, so the second check keeps a link to a directory from being
      // marked as a directory. The iterator itself does not descend through such links.
      if (e.is_directory() && !e.is_symlink()) rel += "/";
      out.insert(rel);
    }
    return out;
  }

  // A missing file reads as an empty string, so comparing with non-empty content also proves that
  // the file exists.
  std::string Read(const std::string& rel) const {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are initialized in declaration order, and each of these three builds on the one
  // before; reordering them would use a string before it exists.
  platform::testing::TempDir tmp_{"untar"};
  const std::string root_ = tmp_.path();
  const std::string target_ = root_ + "/target";
};

TEST_F(UntarTest, EntryNames) {
  struct Case {
    std::string name;
    bool accepted;
    std::string written;  // where an accepted entry lands, relative to the scratch folder
  };
  // Names are judged by where they lead, not by whether they contain "..". In "a/../../b" the
  // depth goes 1, 0, -1 and so leaves the target, while "./a/../b" goes 1, 0, 1 and lands at "b".
  const std::vector<Case> cases = {
      {"../x", false, ""},           {"a/../../b", false, ""}, {"..", false, ""},
      {"a\\b", false, ""},           {"", false, ""},          {"./a/../b", true, "target/b"},
      {"c/./d", true, "target/c/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty target, so files of an accepted case cannot show up in the
    // listing of a refused one.
    fs::remove_all(target_);
    fs::create_directory(target_);
    auto st = Extract({{.name = c.name, .body = "data"}});
    if (c.accepted) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(Read(c.written), "data");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                "tar contained invalid name error " + platform::gocompat::Quote(c.name));
      // A refused name leaves nothing behind, neither in the target nor beside it.
      EXPECT_EQ(Tree(), std::set<std::string>{"target/"});
    }
  }
}

TEST_F(UntarTest, AbsoluteNameIsRefused) {
  // The absolute name points into the scratch folder, so a write there would be seen.
  std::string abs = root_ + "/abs";
  auto st = Extract({{.name = "ok", .body = "1"}, {.name = abs, .body = "2"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "tar contained invalid name error " + platform::gocompat::Quote(abs));
  // Entries are handled as they arrive, so "ok" was already written when the second name ended the
  // extraction, and it stays.
  EXPECT_EQ(Tree(), (std::set<std::string>{"target/", "target/ok"}));
}

TEST_F(UntarTest, LinksAndDevicesAreRefused) {
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The hard link case first writes the file it points to, so the refusal cannot be put down to a
  // missing link target.
  const std::vector<Case> cases = {
      {"symlink",
       {{.name = "l", .type = '2', .link = "/etc/passwd"}},
       R"(tar entry "l": symlinks and hardlinks are not permitted)"},
      {"hardlink",
       {{.name = "f", .body = "x"}, {.name = "h", .type = '1', .link = "f"}},
       R"(tar entry "h": symlinks and hardlinks are not permitted)"},
      {"fifo",
       {{.name = "p", .type = '6'}},
       R"(tar entry "p": device and fifo entries are not permitted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(target_);
    fs::create_directory(target_);
    auto st = Extract(c.entries);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    for (const auto& p : Tree()) EXPECT_FALSE(fs::is_symlink(root_ + "/" + p)) << p;
  }
}

TEST_F(UntarTest, FileOverExistingSymlinkIsRefused) {
  // The link leads to an existing file outside the target. Opening it for writing would truncate
  // that file, so its content is checked as well as the error.
  std::ofstream(root_ + "/outside") << "keep";
  fs::create_symlink(root_ + "/outside", target_ + "/f");
  auto st = Extract({{.name = "f", .body = "overwrite"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "tar extraction refused: " + target_ + "/f is a symbolic link");
  EXPECT_EQ(Read("outside"), "keep");
}

// Links already in the target tree cannot lead entries out of it, however deep they sit, and a
// file cannot take the place of the target directory itself. The scratch folder around the
// target shows that nothing outside changed.
TEST_F(UntarTest, NothingIsWrittenThroughLinksOrOverTheTarget) {
  struct Case {
    std::string label;
    // Runs after the scratch folder has been rebuilt, because the rebuild would wipe anything
    // planted earlier.
    std::function<void()> plant;  // what the target holds before the extraction
    std::vector<TarEntry> entries;
    std::string error;
  };
  const std::string outside = root_ + "/outside";
  const std::vector<Case> cases = {
      {"file through a linked directory",
       [&] { fs::create_symlink(outside, target_ + "/sub"); },
       {{.name = "sub/pwned.txt", .body = "x"}},
       "tar extraction refused: " + target_ + "/sub is a symbolic link"},
      {"file through a deeper linked directory",
       [&] {
         fs::create_directories(target_ + "/a/b");
         // The link is the third of five path components. The expected error names the link
         // itself, not the entry's full path, which shows that parents are checked one by one.
         fs::create_symlink(outside, target_ + "/a/b/c");
       },
       {{.name = "a/b/c/d/pwned.txt", .body = "x"}},
       "tar extraction refused: " + target_ + "/a/b/c is a symbolic link"},
      {"directory through a linked directory",
       [&] { fs::create_symlink(outside, target_ + "/sub"); },
       {{.name = "sub/new/", .type = '5'}},
       "tar extraction refused: " + target_ + "/sub is a symbolic link"},
      {"link to a directory named as a directory",
       [&] { fs::create_symlink(outside, target_ + "/sub"); },
       {{.name = "sub/", .type = '5'}},
       "tar extraction refused: " + target_ + "/sub is a symbolic link"},
      {"relative link up",
       [&] { fs::create_symlink("..", target_ + "/up"); },
       {{.name = "up/pwned.txt", .body = "x"}},
       "tar extraction refused: " + target_ + "/up is a symbolic link"},
      {"file named dot", [] {}, {{.name = ".", .body = "x"}},
       R"(tar contained invalid name error ".")"},
      {"file named back to the target", [] {}, {{.name = "a/..", .body = "x"}},
       R"(tar contained invalid name error "a/..")"},
      {"file where a file stands as a directory",
       [&] { std::ofstream(target_ + "/plain") << "p"; },
       {{.name = "plain/f", .body = "x"}},
       "mkdir " + target_ + "/plain: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // This removes the scratch folder itself, links included; creating "outside" with its parents
    // brings it back.
    fs::remove_all(root_);
    fs::create_directories(outside);
    std::ofstream(outside + "/keep") << "keep";
    fs::create_directory(target_);
    c.plant();
    // Taken after planting, so any difference later comes from the extraction, even a stray parent
    // directory.
    const auto before = Tree();
    auto st = Extract(c.entries);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(Tree(), before);
    // The listing alone is not enough for the "." and "a/.." cases: the target must still be a
    // directory and not a file put in its place.
    EXPECT_TRUE(fs::is_directory(target_));
    EXPECT_EQ(Read("outside/keep"), "keep");
  }
}

// A directory replaced by a file in the same archive is not written into afterwards: the entry
// below it meets the file, not the removed directory.
TEST_F(UntarTest, DirectoryReplacedByAFileIsNotWrittenInto) {
  // The first three entries are the permitted counterpart: a file written twice keeps the later
  // content. Then "e" turns from an empty directory into a file, and "e/g" needs it as a directory
  // again. An extraction that remembered "e" as already created would miss the change.
  auto st = Extract({{.name = "d/", .type = '5'},
                     {.name = "d/f", .body = "one"},
                     {.name = "d/f", .body = "two"},
                     {.name = "e/", .type = '5'},
                     {.name = "e", .body = "file"},
                     {.name = "e/g", .body = "lost"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + target_ + "/e: not a directory");
  EXPECT_EQ(Read("target/d/f"), "two");
  EXPECT_EQ(Read("target/e"), "file");
}

// "." as a directory entry names the target itself, which is fine.
TEST_F(UntarTest, DotDirectoryEntryIsTheTarget) {
  ASSERT_TRUE(Extract({{.name = "./", .type = '5'}, {.name = "./f", .body = "x"}}));
  EXPECT_EQ(Read("target/f"), "x");
}

TEST_F(UntarTest, WritesFilesAndDirectories) {
  // Longer than the new content on purpose: without truncation the file would read "newvious
  // content that is longer".
  std::ofstream(target_ + "/old") << "previous content that is longer";
  const time_t past = 1700000000;
  // No entry announces "deep" or "deep/er", so the extraction has to create missing parents
  // itself. The last entry has no data and must still produce a file.
  auto st = Extract({
      {.name = "dir/", .type = '5', .perm = 0700},
      {.name = "dir/tool", .body = "#!/bin/sh\n", .perm = 0750, .mtime = past},
      {.name = "deep/er/file", .body = "nested", .perm = 0600},
      {.name = "old", .body = "new"},
      {.name = "empty"},
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Tree(), (std::set<std::string>{"target/", "target/dir/", "target/dir/tool",
                                           "target/deep/", "target/deep/er/", "target/deep/er/file",
                                           "target/old", "target/empty"}));
  EXPECT_EQ(Read("target/old"), "new");
  EXPECT_EQ(Read("target/deep/er/file"), "nested");

  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  struct stat s;
  ASSERT_EQ(stat((target_ + "/dir").c_str(), &s), 0);
  // Archive modes are not copied. The directory asked for 0700 and gets 0755, the tool's 0750
  // becomes 0755 and the plain file's 0600 becomes 0644, each less the umask. With a umask of 027
  // that gives 0750, 0750 and 0640.
  EXPECT_EQ(s.st_mode & 07777, 0755 & ~mask);
  ASSERT_EQ(stat((target_ + "/dir/tool").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755 & ~mask);
  EXPECT_EQ(s.st_mtime, past);
  ASSERT_EQ(stat((target_ + "/deep/er/file").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644 & ~mask);
}

TEST_F(UntarTest, FutureModificationTimeIsClampedToStart) {
  // Read before the extraction starts, so it is a lower bound for the clamped time. The entry asks
  // for a time 31,536,000 seconds later, far above the upper bound checked below.
  const time_t before = time(nullptr);
  auto st = Extract({{.name = "f", .body = "x", .mtime = before + 365 * 24 * 3600}});
  ASSERT_TRUE(st) << st.error().Message();
  struct stat s;
  ASSERT_EQ(stat((target_ + "/f").c_str(), &s), 0);
  EXPECT_GE(s.st_mtime, before);
  // The precise clock, as the extraction's start is: time() reads a coarse one, which can still
  // say the second before.
  EXPECT_LE(s.st_mtime, std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

TEST_F(UntarTest, PerFileLimit) {
  // The limit is inclusive: 1000 bytes pass and 1001 fail. The total stays at its default, so it
  // cannot be what stops the second file.
  const int64_t limit = 1000;
  auto at = Extract({{.name = "at", .body = std::string(limit, 'a')}}, false, 0, limit);
  ASSERT_TRUE(at) << at.error().Message();
  EXPECT_EQ(Read("target/at").size(), static_cast<size_t>(limit));

  auto over = Extract({{.name = "over", .body = std::string(limit + 1, 'o')}}, false, 0, limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "entry over exceeds per-file size limit of 1000 bytes");
}

TEST_F(UntarTest, TotalLimit) {
  // The limit ends the stream inside the file's data.
  auto st = Extract({{.name = "big", .body = std::string(64 * 1024, 'b')}}, false, 16 * 1024);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "tar extraction aborted: total uncompressed size exceeds 16384 bytes limit");

  // A limit that ends the stream inside a header.
  auto header = Extract({{.name = "a", .body = "1"}, {.name = "b", .body = "2"}}, false, 700);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Message(),
            "tar extraction aborted: total uncompressed size exceeds 700 bytes limit");
}

TEST_F(UntarTest, EntryCountLimitDefault) {
  // Every entry counts, whatever its type; the same directory again and again keeps the
  // archive cheap to write and to extract. Limits of 0 and -1 both mean the default.
  struct Case {
    int64_t entries;
    int64_t limit_arg;
    bool ok;
  };
  // The two cases sit on either side of the boundary: entry 500,000 is still accepted and entry
  // 500,001 is not. The argument is passed for all three limits, and about 256 MB of 512-byte
  // headers stays well below the default total.
  for (const auto& c : {Case{500000, 0, true}, Case{500001, -1, false}}) {
    SCOPED_TRACE(c.entries);
    // The count is copied into the producer because it runs on another thread. One entry is reused
    // for all rounds, so memory use does not grow with the count.
    TarPipe tar([n = c.entries](const auto& add) {
      TarEntry dir{.name = "d/", .type = '5'};
      for (int64_t i = 0; i < n; ++i) add(dir);
    });
    auto st = Extract(tar, false, c.limit_arg, c.limit_arg, c.limit_arg);
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                "tar extraction aborted: entry count exceeds limit of 500000");
    }
  }
}

TEST_F(UntarTest, Gzip) {
  auto st = Extract({{.name = "z", .body = "zipped"}}, true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Read("target/z"), "zipped");

  // Removes the first half's result, so the listing at the end shows just what the refused stream
  // left.
  fs::remove(target_ + "/z");
  // Built by hand because the list overload of Extract would compress the archive; here a plain
  // tar has to meet an extraction that expects gzip.
  TarPipe plain(std::vector<TarEntry>{{.name = "p", .body = "plain"}});
  auto refused = Extract(plain, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "requires gzip-compressed body: gzip: invalid header");
  EXPECT_EQ(Tree(), std::set<std::string>{"target/"});
}

TEST_F(UntarTest, TruncatedStream) {
  // Half an archive: the file's data ends early.
  std::string path = root_ + "/half.tar";
  {
    TarPipe tar(std::vector<TarEntry>{{.name = "f", .body = std::string(4096, 'f')}});
    std::string all;
    char buf[4096];
    // Reads until the writer closes its end, so the whole archive is in memory before it is cut.
    for (ssize_t n; (n = read(tar.fd(), buf, sizeof buf)) > 0;) all.append(buf, n);
    // Keeps the 512-byte header and 1000 of the 4096 data bytes. The header is intact and promises
    // more than follows, so the failure comes while the file's content is being copied.
    std::ofstream(path, std::ios::binary) << all.substr(0, 512 + 1000);
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FdReader reader(fd);
  auto st = UntarWithOptions(reader, target_, false, 0, 0, 0);
  // FdReader does not close the descriptor, so the test has to.
  close(fd);
  ASSERT_FALSE(st);
  // Only the prefix is compared; the reason after it is left open.
  EXPECT_TRUE(st.error().Message().starts_with("error writing to " + target_ + "/f: "))
      << st.error().Message();
}

}  // namespace
}  // namespace pkg::file
