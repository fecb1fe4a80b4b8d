#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileio/unixsocket.h"
#include "platform/fileio/walk.h"
#include "platform/testing/full_fs.h"
#include "platform/testing/standing.h"
#include "platform/testing/testing.h"

namespace platform::fileio {
namespace {

namespace fs = std::filesystem;

using platform::testing::AclEntry;
using platform::testing::AclValue;
using platform::testing::kNobodyMayWrite;
using platform::testing::Attribute;

class FileIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fileio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Put(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
    return Path(name);
  }
  // A socket bound at name, which the caller closes; -1 when it cannot be made.
  int BoundSocket(const std::string& name) const {
    const std::string path = Path(name);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s >= 0 && BindUnix(s, path)) return s;
    if (s >= 0) ::close(s);
    return -1;
  }

  fs::path dir_;
};

TEST_F(FileIOTest, ReadFileReadsRegularFilesWithinTheLimit) {
  // Several read chunks, each byte telling where it belongs.
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string path = Put("f", content);
  auto all = ReadFile(path);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(all->size(), 200000u);
  EXPECT_TRUE(*all == content);
  EXPECT_TRUE(ReadFile(path, 200000).has_value());
  EXPECT_TRUE(ReadFile(Put("empty", ""), 0).has_value());
  // Pseudo files report no size but read as regular files.
  EXPECT_TRUE(ReadFile("/proc/self/status", 1 << 20).has_value());

  // An open file reads the same bytes, and its size is the one it had when opened.
  auto f = ReadableFile::Open(path);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  std::ofstream(path, std::ios::app) << "more";
  EXPECT_EQ(f->Size(), 200000);
  std::string read;
  char buf[4096];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    read.append(buf, *n);
  }
  EXPECT_TRUE(read == content + "more");
}

// Nothing that is not a regular file is read, and nothing blocks: a FIFO without a writer and
// an endless device are refused before any read.
TEST_F(FileIOTest, ReadFileRefusesWhatIsNotARegularFile) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = Path("sock");
  const int s = BoundSocket("sock");
  ASSERT_GE(s, 0);
  const std::string big = Put("big", std::string(100, 'x'));
  ::symlink(fifo.c_str(), Path("to-fifo").c_str());

  struct Case {
    std::string path;
    std::size_t max;
    std::string want;
    const errors::Error* sentinel;
  } cases[] = {
      {fifo, kNoLimit, "open " + fifo + ": not a regular file", &ErrNotRegularFile},
      {Path("to-fifo"), kNoLimit, "open " + Path("to-fifo") + ": not a regular file",
       &ErrNotRegularFile},
      {"/dev/zero", 1024, "open /dev/zero: not a regular file", &ErrNotRegularFile},
      {"/dev/null", kNoLimit, "open /dev/null: not a regular file", &ErrNotRegularFile},
      {sock, kNoLimit, "open " + sock + ": not a regular file", &ErrNotRegularFile},
      {dir_.string(), kNoLimit, "read " + dir_.string() + ": is a directory", nullptr},
      {Path("missing"), kNoLimit, "open " + Path("missing") + ": no such file or directory",
       nullptr},
      {big, 99, "read " + big + ": file too large (more than 99 bytes)", &ErrFileTooLarge},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, c.max);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.path;
    }
    // An open file refuses the same, with the same error; only the limit is ReadFile's.
    if (c.sentinel != &ErrFileTooLarge) {
      auto opened = ReadableFile::Open(c.path);
      ASSERT_FALSE(opened.has_value()) << c.path;
      EXPECT_EQ(opened.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(IsNotExist(ReadFile(Path("missing")).error()));
  // The not-exist error of no path is one too, also wrapped; other errors are not.
  EXPECT_TRUE(IsNotExist(ErrNotExist()));
  EXPECT_TRUE(IsNotExist(errors::Wrap(ErrNotExist(), "stat vm1/vm1.log")));
  EXPECT_FALSE(IsNotExist(errors::New("file does not exist")));
  EXPECT_FALSE(IsNotExist(ReadFile(big, 99).error()));
  ::close(s);
}

// What a message that names the path itself shows of a failure on it.
TEST(TextWithoutPath, DropsTheCallAndThePath) {
  const struct {
    errors::Error err;
    std::string path;
    std::string want;
  } cases[] = {
      {NewPathError("open", "/x/a.yaml", ENOENT), "/x/a.yaml", "no such file or directory"},
      {NewPathError("read", ".", EISDIR), ".", "is a directory"},
      {errors::Errorf("read {}: {} (more than 9 bytes)", "b", ErrFileTooLarge), "b",
       "file too large (more than 9 bytes)"},
      // Another path, a path that only begins alike, or no call before it: the whole text.
      {NewPathError("open", "/x/b.yaml", ENOENT), "/x/a.yaml",
       "open /x/b.yaml: no such file or directory"},
      {NewPathError("open", "/x/a.yaml.d", ENOENT), "/x/a.yaml",
       "open /x/a.yaml.d: no such file or directory"},
      {errors::New("/x/a.yaml: odd"), "/x/a.yaml", "/x/a.yaml: odd"},
      {NewPathError("open", "", ENOENT), "", "open : no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextWithoutPath(c.err, c.path), c.want) << c.err.Message();
}

TEST_F(FileIOTest, ReadLinesHandsOverEachLineAndStopsAtOneTooLong) {
  const std::string across(70000, 'w');  // longer than one read: lines span reads
  struct Case {
    std::string name, content;
    std::size_t max_line;
    std::vector<std::string> want;
    bool too_long = false;
  } cases[] = {
      {"plain and CRLF lines", "a b\r\n\nc\n", 10, {"a b", "", "c"}},
      {"the last line without its line feed", "a\nlast", 10, {"a", "last"}},
      {"an empty file", "", 10, {}},
      {"a lone carriage return stays inside a line", "a\rb\n", 10, {"a\rb"}},
      {"a line at the limit", "12345\nx\n", 5, {"12345", "x"}},
      {"a line past the limit stops the reading", "ok\n123456\nnever\n", 5, {"ok"}, true},
      {"the last line past the limit", "ok\n123456", 5, {"ok"}, true},
      {"lines across reads", "x\n" + across + "\ny", 70000, {"x", across, "y"}},
      {"a line across reads past the limit", "x\n" + across + "\ny", 65535, {"x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    auto st = ReadLines(Put("lines", c.content), c.max_line,
                        [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.want);
    if (c.too_long) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), ErrLineTooLong()));
      EXPECT_EQ(st.error().Message(), "bufio.Scanner: token too long");
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
  // What ReadFile refuses, ReadLines refuses, without waiting for a FIFO's writer.
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto none = [](std::string_view) { ADD_FAILURE() << "no line expected"; };
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir_.string(), Path("missing")}) {
    auto st = ReadLines(path, 10, none);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().Message(), ReadFile(path).error().Message());
  }
}

TEST_F(FileIOTest, WriteFileReplacesAtomicallyAndLeavesNoTemporaryFile) {
  const std::string path = Path("out.json");
  ASSERT_TRUE(WriteFile(path, "first", FileMode::Exactly(0640)).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);

  // An existing file is replaced.
  ASSERT_TRUE(WriteFile(path, "second", FileMode::Exactly(0644)).has_value());
  EXPECT_EQ(*ReadFile(path), "second");

  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

// A name as long as a file system takes is written and replaced like any other: the temporary
// a writer puts beside it must fit too.
TEST_F(FileIOTest, WritersTakeTheLongestNameAFileCanHave) {
  const std::string name(NAME_MAX, 'n');
  const std::string path = Path(name);
  using Writer = std::function<errors::Status(std::string_view)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"WriteFile",
       [&](std::string_view d) { return WriteFile(path, d, FileMode::Exactly(0600)); }},
      {"WriteFile unsynced",
       [&](std::string_view d) {
         return WriteFile(path, d, FileMode::Exactly(0600), Sync::kNone);
       }},
      {"WriteFile keeping what stands",
       [&](std::string_view d) { return WriteFile(path, d, FileMode::KeepExisting(0600)); }},
      {"WriteRegularFile", [&](std::string_view d) { return WriteRegularFile(path, d, 0644); }},
      {"AtomicFile piece by piece",
       [&](std::string_view d) -> errors::Status {
         auto file = CreateReplacement(path, FileMode::Exactly(0644));
         if (!file) return errors::Fail(file.error());
         if (auto st = file->Write(d); !st) return st;
         return file->Commit();
       }},
  };
  for (const auto& [writer, write] : writers) {
    SCOPED_TRACE(writer);
    for (const std::string text : {"new", "replaced"}) {
      auto got = write(text);
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
      EXPECT_EQ(*ReadFile(path), text);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name});
    fs::remove(path);
  }
}

// Where a file or folder of ours is expected, the writers and the emptier refuse a link (to a
// file, a folder or nothing) and any other node, before anything is written or removed: the
// link's target, the FIFO and the device stay as they were, and no FIFO is waited on.
TEST_F(FileIOTest, WritersRefuseLinksAndSpecialFiles) {
  const std::string target_file = Put("target-file", "keep");
  fs::create_directory(Path("target-dir"));
  Put("target-dir/inside", "keep");
  fs::create_symlink(target_file, Path("link-to-file"));
  fs::create_directory_symlink(Path("target-dir"), Path("link-to-dir"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  Put("folder/x", "x");
  const std::string file = Put("file", "old");

  using Writer = std::function<errors::Status(const std::string&)>;
  const std::vector<std::pair<std::string, Writer>> file_writers = {
      {"WriteFile",
       [](const std::string& p) { return WriteFile(p, "new", FileMode::Exactly(0644)); }},
      {"WriteFile keeping what stands",
       [](const std::string& p) { return WriteFile(p, "new", FileMode::KeepExisting(0644)); }},
      {"WriteRegularFile", [](const std::string& p) { return WriteRegularFile(p, "new", 0644); }},
  };
  const std::vector<std::pair<std::string, Writer>> folder_writers = {
      {"MkdirAll", [](const std::string& p) { return MkdirAll(p, 0755, FinalLink::kRefuse); }},
      {"RemoveContents", [](const std::string& p) { return RemoveContents(p); }},
  };
  struct Row {
    std::string path, file_error, folder_error;  // for the file writers and the folder ones
    std::string in_place_error = "";             // WriteRegularFile's, when not file_error
  };
  const std::vector<Row> rows = {
      {Path("link-to-file"), "open {}: is a symbolic link", "{}: is a symbolic link"},
      {Path("link-to-dir"), "open {}: is a symbolic link", "{}: is a symbolic link"},
      {Path("link-to-dir/"), "", "{}: is a symbolic link"},
      {Path("dangling"), "open {}: is a symbolic link", "{}: is a symbolic link"},
      {Path("fifo"), "open {}: not a regular file", "{}: not a directory"},
      {"/dev/null", "open {}: not a regular file", "{}: not a directory"},
      {Path("folder"), "open {}: not a regular file", "", "open {}: is a directory"},
      {file, "", "{}: not a directory"},
  };
  for (const auto& row : rows) {
    for (const auto& [name, write] : file_writers) {
      if (row.file_error.empty()) continue;
      SCOPED_TRACE(name + " " + row.path);
      auto got = write(row.path);
      ASSERT_FALSE(got.has_value());
      const std::string& want = name == "WriteRegularFile" && !row.in_place_error.empty()
                                    ? row.in_place_error
                                    : row.file_error;
      EXPECT_EQ(got.error().Message(), fmt::format(fmt::runtime(want), row.path));
    }
    for (const auto& [name, write] : folder_writers) {
      if (row.folder_error.empty()) continue;
      SCOPED_TRACE(name + " " + row.path);
      auto got = write(row.path);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), (name == "MkdirAll" ? "mkdir " : "open ") +
                                           fmt::format(fmt::runtime(row.folder_error), row.path));
    }
  }
  EXPECT_TRUE(
      errors::Is(WriteFile(Path("dangling"), "x", FileMode::Exactly(0644)).error(), ErrSymlink));
  EXPECT_TRUE(errors::Is(RemoveContents(Path("link-to-dir")).error(), ErrSymlink));
  EXPECT_EQ(*ReadFile(target_file), "keep");
  EXPECT_EQ(*ReadFile(Path("target-dir/inside")), "keep");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_TRUE(fs::is_symlink(Path("link-to-file")) && fs::is_symlink(Path("link-to-dir")) &&
              fs::is_symlink(Path("dangling")));
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // What they take: a regular file is written, a folder made or emptied (links in it go, their
  // targets stay), links among the parents followed.
  for (const auto& [name, write] : file_writers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write(file).has_value());
    EXPECT_EQ(*ReadFile(file), "new");
    ASSERT_TRUE(write(Path("link-to-dir/" + name)).has_value());
    EXPECT_EQ(*ReadFile(Path("target-dir/" + name)), "new");
  }
  ASSERT_TRUE(MkdirAll(Path("link-to-dir/made/deeper"), 0755, FinalLink::kRefuse).has_value());
  EXPECT_TRUE(fs::is_directory(Path("target-dir/made/deeper")));
  ASSERT_TRUE(MkdirAll(Path("folder"), 0755, FinalLink::kRefuse).has_value());
  ASSERT_TRUE(MkdirAll(Path("link-to-dir"), 0755).has_value());  // followed unless refused
  fs::create_symlink(target_file, Path("folder/link"));
  ASSERT_TRUE(RemoveContents(Path("folder")).has_value());
  EXPECT_TRUE(fs::is_empty(Path("folder")));
  EXPECT_EQ(*ReadFile(target_file), "keep");
  auto missing = RemoveContents(Path("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + Path("absent") + ": no such file or directory");
}

// A log the user names is appended to wherever it leads, a link to a file or a device too, but a
// new one is made only where nothing stands: never through a link, so that a link left in a
// shared folder cannot make a file of ours where it points.
TEST_F(FileIOTest, OpenAppendingMakesANewFileOnlyWhereNothingStands) {
  const std::string existing = Put("existing", "earlier\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  fs::create_symlink(existing, Path("link-to-file"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));

  struct Row {
    std::string path, error;  // error empty: opened, and "x\n" appended
  };
  const std::vector<Row> rows = {
      {Path("new"), ""},
      {existing, ""},
      {Path("link-to-file"), ""},
      {"/dev/null", ""},
      {Path("dangling"), "open {}: is a symbolic link"},
      {Path("fifo"), "open {}: no such device or address"},
      {Path("folder"), "open {}: is a directory"},
      {Path("absent/new"), "open {}: no such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto fd = OpenAppending(row.path, 0600);
    if (!row.error.empty()) {
      ASSERT_FALSE(fd.has_value());
      EXPECT_EQ(fd.error().Message(), fmt::format(fmt::runtime(row.error), row.path));
      continue;
    }
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    EXPECT_EQ(::fcntl(*fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_TRUE(WriteAll(*fd, "x\n", row.path).has_value());
    ASSERT_TRUE(Close(*fd, row.path).has_value());
  }
  EXPECT_TRUE(errors::Is(OpenAppending(Path("dangling"), 0600).error(), ErrSymlink));
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(*ReadFile(Path("new")), "x\n");
  EXPECT_EQ(*ReadFile(existing), "earlier\nx\nx\n");  // once itself, once through its link
  struct stat st {};
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a file that is there keeps its mode";
}

// A file of ours taken as it stands is a regular file or nothing: a link (to a file, a folder or
// nothing) and every other node are told apart from both, and none is opened or followed.
TEST_F(FileIOTest, RegularFileExistsTakesARegularFileOrNothing) {
  const std::string file = Put("file", "x");
  fs::create_symlink(file, Path("link-to-file"));
  fs::create_directory_symlink(dir_, Path("link-to-dir"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  const std::string sock = Path("sock");
  const int s = BoundSocket("sock");
  ASSERT_GE(s, 0);
  const struct {
    std::string path;
    std::string error;  // "" when it is taken
    bool exists;
    const errors::Error* sentinel;
  } rows[] = {
      {file, "", true, nullptr},
      {Path("missing"), "", false, nullptr},
      {Path("link-to-file"), Path("link-to-file") + ": is a symbolic link", false, &ErrSymlink},
      {Path("link-to-dir"), Path("link-to-dir") + ": is a symbolic link", false, &ErrSymlink},
      {Path("dangling"), Path("dangling") + ": is a symbolic link", false, &ErrSymlink},
      {dir_.string(), dir_.string() + ": not a regular file", false, &ErrNotRegularFile},
      {Path("fifo"), Path("fifo") + ": not a regular file", false, &ErrNotRegularFile},
      {sock, sock + ": not a regular file", false, &ErrNotRegularFile},
      {"/dev/null", "/dev/null: not a regular file", false, &ErrNotRegularFile},
      {Path("file/x"), "lstat " + Path("file/x") + ": not a directory", false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto got = RegularFileExists(row.path);
    if (row.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, row.exists);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.error);
    if (row.sentinel) {
      EXPECT_TRUE(errors::Is(got.error(), *row.sentinel));
    }
  }
  EXPECT_FALSE(fs::exists(Path("nowhere")));
  ::close(s);
}

TEST_F(FileIOTest, WriteFileFailuresNameThePathAndCleanUp) {
  fs::create_directory(Path("sub"));
  auto got = WriteFile(Path("missing/out"), "data", FileMode::Exactly(0644));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "open " + Path("missing/out") + ": no such file or directory");
  // Renaming over a directory fails after the data was written: the temporary goes.
  auto file = AtomicFile::Create(Path("sub"), FileMode::Exactly(0644));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Write("data").has_value());
  auto committed = file->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().Message(), "rename " + Path("sub") + ": is a directory");
  EXPECT_TRUE(fs::is_empty(Path("sub")));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// On a file system without room every writer fails with the file system's reason and leaves
// nothing new at its path: no empty or cut file where there was none, the old content where
// there was one, and no temporary file.
TEST_F(FileIOTest, WritersOnAFullFileSystemFailAndLeaveNothingNew) {
  platform::testing::FullFileSystem full(dir_.string());
  if (!full.mounted()) GTEST_SKIP() << "needs a mount namespace of its own";
  const std::string fresh = full.path() + "/fresh", kept = full.path() + "/kept";
  const std::string small = "a text much smaller than any buffer\n";
  using Writer = std::function<errors::Status(const std::string&)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"WriteFile",
       [&](const std::string& p) { return WriteFile(p, small, FileMode::Exactly(0600)); }},
      {"WriteFile unsynced",
       [&](const std::string& p) {
         return WriteFile(p, small, FileMode::Exactly(0600), Sync::kNone);
       }},
      {"WriteFile keeping what stands",
       [&](const std::string& p) { return WriteFile(p, small, FileMode::KeepExisting(0600)); }},
      {"WriteRegularFile", [&](const std::string& p) { return WriteRegularFile(p, small, 0644); }},
      {"AtomicFile piece by piece",
       [&](const std::string& p) -> errors::Status {
         auto file = CreateReplacement(p, FileMode::Exactly(0644));
         if (!file) return errors::Fail(file.error());
         for (int i = 0; i < 3; ++i)
           if (auto st = file->Write(small); !st) return st;
         return file->Commit();
       }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(full.LeaveRoom(full.page()));
    ASSERT_TRUE(WriteFile(kept, "old", FileMode::Exactly(0644)));
    ASSERT_TRUE(full.LeaveRoom(0));
    for (const std::string& path : {fresh, kept}) {
      auto got = write(path);
      ASSERT_FALSE(got.has_value()) << path;
      EXPECT_EQ(got.error().Message(), "write " + path + ": no space left on device");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(full.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    EXPECT_EQ(*ReadFile(kept), "old");
    // With room again the same writer puts its whole text there.
    ASSERT_TRUE(full.LeaveRoom(4 * full.page()));
    ASSERT_TRUE(write(fresh).has_value());
    EXPECT_TRUE(ReadFile(fresh)->starts_with(small));
    fs::remove(fresh);
    fs::remove(kept);
  }
}

// WriteRegularFile's file has the mode it is given, whatever the umask and whatever the file it
// replaces had.
TEST_F(FileIOTest, WriteRegularFileGivesItsModeWhateverTheUmask) {
  const std::string path = Put("wide", "old");
  fs::permissions(path, fs::perms::all);
  const mode_t umask = ::umask(0077);
  auto written = WriteRegularFile(path, "new", 0644);
  auto fresh = WriteRegularFile(Path("fresh"), "new", 0640);
  ::umask(umask);
  ASSERT_TRUE(written.has_value() && fresh.has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(Path("fresh")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(*ReadFile(path), "new");
}

// New content is no program anyone vouched for: set-user-ID and set-group-ID go whoever the
// owner is. Where the old file's ACL cannot be given, no class gets more than it had.
TEST(KeptMode, DropsTheSetIdBitsAndNarrowsToALostAcl) {
  struct Row {
    std::string name;
    std::uint32_t old;
    std::vector<AclEntry> lost;  // none: the ACL was kept, or there was none
    std::uint32_t want;
  };
  const std::vector<Row> rows = {
      {"plain", 0100640, {}, 0640},
      {"set-user-ID", 0104755, {}, 0755},
      {"set-group-ID", 0102755, {}, 0755},
      {"both, sticky kept", 0107775, {}, 01775},
      {"named user rw, owning group none", 0100660, kNobodyMayWrite, 0600},
      {"owning group r under a mask rw",
       0100664,
       {{0x01, 6}, {0x02, 6, 65534}, {0x04, 4}, {0x10, 6}, {0x20, 4}},
       0644},
      {"the mask limits the owning group",
       0100640,
       {{0x01, 6}, {0x04, 6}, {0x08, 4, 100}, {0x10, 4}, {0x20, 0}},
       0640},
      {"a named user denied takes others' read away",
       0100604,
       {{0x01, 6}, {0x02, 0, 65534}, {0x04, 0}, {0x10, 0}, {0x20, 4}},
       0600},
      {"a minimal ACL changes nothing", 0100644, {{0x01, 6}, {0x04, 4}, {0x20, 4}}, 0644},
  };
  for (const auto& row : rows) {
    const std::string acl = row.lost.empty() ? "" : AclValue(row.lost);
    EXPECT_EQ(KeptMode(row.old, acl), row.want) << row.name << ": " << std::oct << KeptMode(row.old, acl);
  }
  // A value that is no ACL is not read as one.
  EXPECT_EQ(KeptMode(0100660, "\x02\0\0\0\x01"), 0660u);
}

// A file replaced under FileMode::KeepExisting keeps the mode less set-user-ID and set-group-ID,
// the access ACL and user.* attributes, and (where this process may give it) the owner and
// group, of the regular file that stood there; where nothing stood it is made as before, under
// the umask. FileMode::Exactly gives its own mode and this process's owner whatever stood there.
// Every writer that takes a FileMode does alike.
TEST_F(FileIOTest, AReplacementKeepsTheModeAndOwnerOfWhatStood) {
  const bool root = ::geteuid() == 0;
  const uid_t other = 12345;
  using Writer = std::function<errors::Status(const std::string&, FileMode)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"WriteFile", [](const std::string& p, FileMode m) { return WriteFile(p, "new", m); }},
      {"WriteFile unsynced",
       [](const std::string& p, FileMode m) { return WriteFile(p, "new", m, Sync::kNone); }},
      {"AtomicFile piece by piece",
       [](const std::string& p, FileMode m) -> errors::Status {
         auto file = CreateReplacement(p, m);
         if (!file) return errors::Fail(file.error());
         // Until it is in place the new file is its owner's alone, whatever it will be given.
         struct stat st {};
         if (::fstat(file->fd(), &st) != 0 ||
             (m.keeps_existing() && fs::exists(p) && (st.st_mode & 077) != 0))
           return errors::Fail(errors::New("the unfinished file is open to others"));
         if (auto w = file->Write("ne"); !w) return w;
         if (auto w = file->Write("w"); !w) return w;
         return file->Commit();
       }},
  };
  struct Row {
    std::string name;
    std::optional<mode_t> stood;  // the mode of the file there, none for nothing
    bool other_owner;             // the file there is another user's (root only)
    FileMode mode;
    mode_t want;
    bool want_other_owner;
    std::vector<AclEntry> acl = {};  // the access ACL of the file there
    bool want_acl = false;           // the replacement has that ACL
  };
  const std::vector<Row> rows = {
      {"0600 kept", 0600, false, FileMode::KeepExisting(0666), 0600, false},
      {"0640 kept", 0640, false, FileMode::KeepExisting(0666), 0640, false},
      {"0755 kept", 0755, false, FileMode::KeepExisting(0644), 0755, false},
      {"nothing stood: under the umask", std::nullopt, false, FileMode::KeepExisting(0666), 0644,
       false},
      {"nothing stood, a private mode", std::nullopt, false, FileMode::KeepExisting(0600), 0600,
       false},
      {"exactly 0600 over 0644", 0644, false, FileMode::Exactly(0600), 0600, false},
      {"exactly 0644 over 0600", 0600, false, FileMode::Exactly(0644), 0644, false},
      {"another's 0600 kept with its owner", 0600, true, FileMode::KeepExisting(0666), 0600, true},
      {"own set-user-ID file: the bit goes", 04755, false, FileMode::KeepExisting(0644), 0755,
       false},
      {"own set-group-ID file: the bit goes", 02750, false, FileMode::KeepExisting(0644), 0750,
       false},
      {"another's set-user-ID file: owner kept, the bits go", 06755, true,
       FileMode::KeepExisting(0644), 0755, true},
      {"another's file replaced exactly", 0644, true, FileMode::Exactly(0600), 0600, false},
      {"a named user's ACL kept", 0600, false, FileMode::KeepExisting(0644), 0660, false,
       kNobodyMayWrite, true},
      {"another's file with an ACL: owner and ACL kept", 0600, true, FileMode::KeepExisting(0644),
       0660, true, kNobodyMayWrite, true},
      {"an ACL replaced exactly goes", 0600, false, FileMode::Exactly(0640), 0640, false,
       kNobodyMayWrite, false},
  };
  // Whether this file system keeps ACLs and attributes of the user namespace at all.
  const std::string probe = Put("probe", "");
  const std::string acl_probe = AclValue(kNobodyMayWrite);
  const bool acls = ::setxattr(probe.c_str(), "system.posix_acl_access", acl_probe.data(),
                               acl_probe.size(), 0) == 0;
  const bool user_attrs = ::setxattr(probe.c_str(), "user.origin", "kept", 4, 0) == 0;
  fs::remove(probe);
  const mode_t umask = ::umask(022);
  for (const auto& [writer, write] : writers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(writer + ": " + row.name);
      if (row.other_owner && !root) continue;  // only root can give a file away
      if (!row.acl.empty() && !acls) continue;
      const std::string path = Path("target");
      std::string acl_stood;
      if (row.stood) {
        Put("target", "old");
        if (row.other_owner) {
          ASSERT_EQ(::chown(path.c_str(), other, other), 0);
        }
        // After the owner, whose change clears set-user-ID.
        ASSERT_EQ(::chmod(path.c_str(), *row.stood), 0);
        if (!row.acl.empty()) {
          const std::string acl = AclValue(row.acl);
          ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                    0);
          acl_stood = Attribute(path, "system.posix_acl_access");
        }
        if (user_attrs) {
          ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "kept", 4, 0), 0);
        }
      }
      auto got = write(path, row.mode);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, row.want) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_uid, row.want_other_owner ? other : ::geteuid());
      EXPECT_EQ(st.st_gid, row.want_other_owner ? other : ::getegid());
      EXPECT_EQ(Attribute(path, "system.posix_acl_access"), row.want_acl ? acl_stood : "");
      if (user_attrs && row.stood) {
        EXPECT_EQ(Attribute(path, "user.origin"), row.mode.keeps_existing() ? "kept" : "");
      }
      EXPECT_EQ(*ReadFile(path), "new");
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
      EXPECT_EQ(entries, 1u);
      fs::remove(path);
    }
  }
  ::umask(umask);
  if (!root) GTEST_SKIP() << "the rows of another user's file need root";
  if (!acls) GTEST_SKIP() << "the rows with an ACL need a file system that keeps ACLs";
}

// Root only: an unprivileged child replaces files in folders of others. Where it may not give
// the new file the old one's owner, the new file is its own and loses set-user-ID and
// set-group-ID; where the folder takes no new file from it, although the file is writable, the
// folder is named and the file stays as it was.
TEST_F(FileIOTest, AnUnprivilegedReplacementLosesSetIdBitsAndNamesAFolderItCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const uid_t owner = 12345, user = 65534;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string open_dir = Path("open"), closed_dir = Path("closed");
  fs::create_directory(open_dir);
  fs::create_directory(closed_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(closed_dir.c_str(), 0755), 0);
  const std::string setid = open_dir + "/setid", mine = closed_dir + "/mine";
  Put("open/setid", "old");
  ASSERT_EQ(::chown(setid.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(setid.c_str(), 06777), 0);
  Put("closed/mine", "old");
  ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
  ASSERT_EQ(::chmod(mine.c_str(), 0640), 0);

  const auto run = platform::testing::RunInChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
        ::setresuid(user, user, user) != 0)
      return false;
    for (const auto& mode : {FileMode::KeepExisting(0644), FileMode::Exactly(0644)}) {
      auto got = WriteFile(mine, "new", mode);
      const std::string want =
          "open " + mine + ": cannot make a file in " + closed_dir + ": permission denied";
      if (got || got.error().Message() != want) return false;
      auto piece = CreateReplacement(mine, mode);
      if (piece || piece.error().Message() != want) return false;
    }
    return WriteFile(setid, "new", FileMode::KeepExisting(0644)).has_value();
  });
  ASSERT_TRUE(run.ok);
  struct stat st {};
  ASSERT_EQ(::lstat(setid.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_EQ(st.st_gid, user);
  EXPECT_EQ(*ReadFile(setid), "new");
  EXPECT_EQ(*ReadFile(mine), "old");
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(closed_dir), fs::directory_iterator()), 1);
}

// A folder's default ACL is the kernel's to give a file made new; a file that stood without an
// ACL keeps standing without one when it is replaced there.
TEST_F(FileIOTest, AFolderDefaultAclGoesToNewFilesOnly) {
  const std::string acl = AclValue(kNobodyMayWrite);
  if (::setxattr(dir_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the file system keeps no ACLs";
  const std::string fresh = Path("fresh");
  ASSERT_TRUE(WriteFile(fresh, "new", FileMode::KeepExisting(0644)).has_value());
  EXPECT_NE(Attribute(fresh, "system.posix_acl_access"), "");

  const std::string stood = Path("stood");
  ASSERT_EQ(::removexattr(dir_.c_str(), "system.posix_acl_default"), 0);
  Put("stood", "old");
  ASSERT_EQ(::chmod(stood.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(dir_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  ASSERT_TRUE(WriteFile(stood, "new", FileMode::KeepExisting(0644)).has_value());
  EXPECT_EQ(Attribute(stood, "system.posix_acl_access"), "");
  EXPECT_EQ(fs::status(stood).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Under FileMode::KeepExisting a rename does not override what the file forbids: a file this
// process could not have opened for writing is refused and kept, whatever the folder allows.
// What root may write (a 0444 file) it may replace; FileMode::Exactly stands whatever stood.
TEST_F(FileIOTest, AReplacementKeepingWhatStandsRefusesAFileItCouldNotWrite) {
  const bool root = ::geteuid() == 0;
  const uid_t owner = 12345, user = 65534;
  struct Row {
    std::string name;
    bool unprivileged;  // written by the user nobody (a child of root's)
    bool others;        // the file is owner's, else the writer's own
    mode_t stood;
    std::vector<AclEntry> acl;
    FileMode mode;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"own 0444 file", true, false, 0444, {}, FileMode::KeepExisting(0644), true},
      {"own 0444 file, exactly", true, false, 0444, {}, FileMode::Exactly(0644), false},
      {"another's 0644 file in a folder open to all", true, true, 0644, {},
       FileMode::KeepExisting(0644), true},
      {"another's 0600 file an ACL lets us write", true, true, 0600,
       {{0x01, 6}, {0x02, 6, user}, {0x04, 0}, {0x10, 6}, {0x20, 0}},
       FileMode::KeepExisting(0644), false},
      {"another's file an ACL forbids us, open to others", true, true, 0666,
       {{0x01, 6}, {0x02, 4, user}, {0x04, 6}, {0x10, 6}, {0x20, 6}},
       FileMode::KeepExisting(0644), true},
      {"root: own 0444 file", false, false, 0444, {}, FileMode::KeepExisting(0644), false},
      {"root: another's 0400 file", false, true, 0400, {}, FileMode::KeepExisting(0644), false},
  };
  using Writer = std::function<errors::Status(const std::string&, FileMode)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"WriteFile", [](const std::string& p, FileMode m) { return WriteFile(p, "new", m); }},
      {"CreateReplacement",
       [](const std::string& p, FileMode m) -> errors::Status {
         auto file = CreateReplacement(p, m);
         if (!file) return errors::Fail(file.error());
         if (auto w = file->Write("new"); !w) return w;
         return file->Commit();
       }},
      {"AtomicFile",
       [](const std::string& p, FileMode m) -> errors::Status {
         auto file = AtomicFile::Create(p, m);
         if (!file) return errors::Fail(file.error());
         if (auto w = file->Write("new"); !w) return w;
         return file->Commit();
       }},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);  // no sticky bit: anyone may rename over anything
  const std::string path = Path("target");
  for (const auto& [writer, write] : writers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(writer + ": " + row.name);
      if (!root && (row.others || !row.unprivileged)) continue;
      Put("target", "old");
      const uid_t uid = row.others ? owner : (row.unprivileged && root ? user : ::geteuid());
      if (root) {
        ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
      }
      ASSERT_EQ(::chmod(path.c_str(), row.stood), 0);
      if (!row.acl.empty()) {
        const std::string acl = AclValue(row.acl);
        if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
          continue;  // no ACLs on this file system
      }
      struct stat before {};
      ASSERT_EQ(::lstat(path.c_str(), &before), 0);
      const std::string want = "open " + path + ": permission denied";
      auto attempt = [&] {
        auto got = write(path, row.mode);
        return row.refused ? !got && got.error().Message() == want : got.has_value();
      };
      if (row.unprivileged && root) {
        const auto run = platform::testing::RunInChild([&] {
          return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                 ::setresuid(user, user, user) == 0 && attempt();
        });
        EXPECT_TRUE(run.ok);
      } else {
        EXPECT_TRUE(attempt());
      }
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
      EXPECT_EQ(*ReadFile(path), row.refused ? "old" : "new");
      if (row.refused) {
        EXPECT_EQ(st.st_mode, before.st_mode);
        EXPECT_EQ(st.st_ino, before.st_ino);
        EXPECT_EQ(st.st_uid, uid);
      }
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
      fs::remove(path);
    }
  }
  if (!root) GTEST_SKIP() << "the rows of another user's file and of root need root";
}

TEST_F(FileIOTest, ReadFileCanRefuseALinkAsTheLastElement) {
  const std::string target = Put("target", "secret");
  fs::create_symlink(target, Path("link"));
  EXPECT_EQ(*ReadFile(Path("link")), "secret");
  auto refused = ReadFile(Path("link"), kNoLimit, FinalLink::kRefuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "open " + Path("link") + ": too many levels of symbolic links");
  // Links of the parents are followed all the same.
  fs::create_directory_symlink(dir_, Path("parent"));
  EXPECT_EQ(*ReadFile(Path("parent") + "/target", kNoLimit, FinalLink::kRefuse), "secret");
}

TEST(IsTemporaryName, MatchesOnlyTheWritersOwnNames) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {".out.json.tmp-0123456789abcdef", true},
      {"..tmp-0123456789abcdef", false},           // no name between the dot and the mark
      {"out.json.tmp-0123456789abcdef", false},    // not hidden
      {".out.json.tmp-0123456789ABCDEF", false},   // upper-case digits are not ours
      {".out.json.tmp-0123456789abcde", false},    // one digit short
      {".out.json.tmp-0123456789abcdefa", false},  // one digit long
      {".out.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.want) << c.name;
}

TEST_F(FileIOTest, AKilledWriterLeavesNothingBehind) {
  const std::string kept = Put("kept.json", "old");
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {{"new file", Path("new.json")}, {"replacement", kept}};
  for (const auto& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto file = AtomicFile::Create(c.path, FileMode::Exactly(0644));
      if (!file || !file->Write(std::string(1 << 20, 'x'))) ::_exit(2);
      ::kill(::getpid(), SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": " << status;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kept.json"}) << c.name;
    EXPECT_EQ(*ReadFile(kept), "old") << c.name;
  }
}

TEST_F(FileIOTest, AtomicFileAppearsOnlyWhenCommitted) {
  const std::string path = Path("out.tar");
  {
    auto file = AtomicFile::Create(path, FileMode::Exactly(0600));
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Write("part").has_value());
    EXPECT_FALSE(fs::exists(path));
  }  // discarded
  EXPECT_TRUE(fs::is_empty(dir_));

  // A FIFO at the path is replaced without ever being opened (a writer would block on it).
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto file = AtomicFile::Create(path, FileMode::Exactly(0600));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Write("whole").has_value());
  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_EQ(*ReadFile(path), "whole");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace platform::fileio
