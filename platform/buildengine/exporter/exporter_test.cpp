/*
 * Runs Export on small trees under /tmp and inspects what is left on disk, reading one archive
 * back with libarchive. The cases cover entry order and links, the directory export, an unknown
 * type, and the three treatments of an existing "dest": replaced whole, or written in place for a
 * device or a FIFO with a reader. Each test works in its own mkdtemp directory and removes it at
 * the end; a failed ASSERT returns earlier and leaves it behind.
 */
#include "platform/buildengine/exporter/exporter.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform::buildengine::exporter {
namespace {

namespace fs = std::filesystem;

TEST(ExporterTest, TarListsEntriesInPathOrderWithLinks) {
  char tmpl[] = "/tmp/exporter-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string root = dir + "/root";
  fs::create_directories(root + "/a/b");
  // "a.d" is there to test the sort: '.' comes before '/' in ASCII, so comparing whole path
  // strings would put "a.d" ahead of "a/b". The expected order finishes everything under "a"
  // first.
  fs::create_directories(root + "/a.d");
  std::ofstream(root + "/a/b/file") << "content";
  std::ofstream(root + "/a.d/empty");
  // The name sorts after "a/b/file", so the original carries the content and this one must appear
  // as the link.
  ASSERT_EQ(0, link((root + "/a/b/file").c_str(), (root + "/z-link").c_str()));
  ASSERT_EQ(0, mkfifo((root + "/fifo").c_str(), 0600));
  fs::create_symlink("a/b/file", root + "/sym");

  std::string tar = dir + "/out.tar";
  // The -1 means no open descriptor, which makes Export use "dest".
  auto r = Export(root, Entry{"tar", {{"dest", tar}}, -1, ""});
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<std::string> names;
  std::map<std::string, std::string> links, data;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_filename(a, tar.c_str(), 10240));
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    names.push_back(name);
    if (archive_entry_hardlink(e)) links[name] = archive_entry_hardlink(e);
    if (archive_entry_symlink(e)) links[name] = archive_entry_symlink(e);
    // Entries without data, such as the hard link, have size 0 and skip the read.
    std::string buf(static_cast<size_t>(archive_entry_size(e)), '\0');
    if (!buf.empty()) archive_read_data(a, buf.data(), buf.size());
    data[name] = buf;
  }
  archive_read_free(a);
  EXPECT_THAT(names, ::testing::ElementsAre("a/", "a/b/", "a/b/file", "a.d/", "a.d/empty", "fifo", "sym", "z-link"));
  EXPECT_EQ(links["z-link"], "a/b/file");
  EXPECT_EQ(links["sym"], "a/b/file");
  EXPECT_EQ(data["a/b/file"], "content");

  // A directory export fills the directory and leaves its own mode alone.
  std::string out = dir + "/local";
  fs::create_directories(out);
  // Set with chmod, since a mode given at creation would be subject to the umask.
  ASSERT_EQ(0, chmod(out.c_str(), 0750));
  ASSERT_TRUE(Export(root, Entry{"local", {}, -1, out}));
  EXPECT_TRUE(fs::is_regular_file(out + "/a/b/file"));
  struct stat st;
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  auto unknown = Export(root, Entry{"oci", {}, -1, ""});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), ::testing::HasSubstr("unknown exporter type oci"));
  fs::remove_all(dir);
}

TEST(ExporterTest, FailedTarExportKeepsThePreviousArchive) {
  char tmpl[] = "/tmp/exporter-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string tar = dir + "/out.tar";
  std::ofstream(tar) << "previous archive";
  // The missing root is noticed only inside WriteTar, after the atomic file has been created, so
  // this also exercises dropping an uncommitted file.
  auto r = Export(dir + "/no-such-root", Entry{"tar", {{"dest", tar}}, -1, ""});
  ASSERT_FALSE(r);
  std::ifstream in(tar);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "previous archive");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Nothing but the old archive may remain, so a leftover temporary file would fail the test.
  EXPECT_THAT(names, ::testing::ElementsAre("out.tar"));

  // Success replaces it whole; a FIFO in its place is replaced, not opened (no reader: it
  // would block).
  fs::create_directories(dir + "/root");
  std::ofstream(dir + "/root/f") << "x";
  fs::remove(tar);
  ASSERT_EQ(0, mkfifo(tar.c_str(), 0600));
  r = Export(dir + "/root", Entry{"tar", {{"dest", tar}}, -1, ""});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(fs::is_regular_file(tar));
  // A tar header alone takes 512 bytes, so a larger file shows that more than one header was
  // written.
  EXPECT_GT(fs::file_size(tar), 512u);
  fs::remove_all(dir);
}

TEST(ExporterTest, TarExportWritesToADeviceAtDest) {
  char tmpl[] = "/tmp/exporter-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fs::create_directories(dir + "/root");
  std::ofstream(dir + "/root/f") << "x";
  std::string dev = dir + "/null";
  // Creating a device node needs privileges, so the test is skipped where that is refused.
  if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "cannot make a device here";
  }
  auto r = Export(dir + "/root", Entry{"tar", {{"dest", dev}}, -1, ""});
  ASSERT_TRUE(r) << r.error().Message();
  struct stat st;
  // lstat looks at the node itself, so a symbolic link put in its place would not pass.
  ASSERT_EQ(0, lstat(dev.c_str(), &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("null", "root"));
  fs::remove_all(dir);
}

TEST(ExporterTest, TarExportWritesToAFifoThatHasAReader) {
  char tmpl[] = "/tmp/exporter-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  fs::create_directories(dir + "/root");
  std::ofstream(dir + "/root/f") << "x";
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The reader must exist before Export runs, or the FIFO would be replaced. O_NONBLOCK lets this
  // open return without a writer; a blocking open would hang this single thread.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Nothing reads while Export writes, so the archive has to fit in the pipe's buffer; keep this
  // tree tiny.
  auto r = Export(dir + "/root", Entry{"tar", {{"dest", fifo}}, -1, ""});
  ASSERT_TRUE(r) << r.error().Message();
  struct stat st;
  ASSERT_EQ(0, lstat(fifo.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  char buf[512];
  // One full tar block is enough to show that the archive went through the pipe.
  EXPECT_EQ(read(reader, buf, sizeof buf), 512) << "the reader got no archive";
  close(reader);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::buildengine::exporter
