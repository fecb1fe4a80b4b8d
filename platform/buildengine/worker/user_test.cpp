/*
 * Checks user and owner resolution against small passwd and group files in a fresh directory under
 * /tmp. The first test covers names, numbers and the fallbacks for missing entries; the second
 * covers tables that ReadTable must refuse, and the inputs that get by without reading them.
 */
#include "platform/buildengine/worker/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace platform::buildengine::worker {
namespace {

namespace fs = std::filesystem;

TEST(UserTest, NamesAndNumbersResolveAgainstTheTree) {
  char tmpl[] = "/tmp/user-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/etc");
  // The group of builder differs from its id, so a result of 1001 can only come from the passwd
  // entry, not from copying the user number.
  std::ofstream(root + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\nbuilder:x:1000:1001::/h:/bin/sh\n";
  std::ofstream(root + "/etc/group") << "root:x:0:\nstaff:x:50:\n";
  struct Case {
    std::string spec;
    uint32_t uid, gid;
  };
  // "1000" has an entry and takes its group 1001, "2000" has none and gets 0; an explicit group
  // replaces either.
  const Case users[] = {{"", 0, 0}, {"root", 0, 0}, {"builder", 1000, 1001}, {"1000", 1000, 1001},
                        {"2000", 2000, 0}, {"builder:staff", 1000, 50}, {"2000:7", 2000, 7}};
  for (const auto& c : users) {
    auto id = ResolveUser(root, c.spec);
    ASSERT_TRUE(id) << c.spec;
    EXPECT_EQ(id->uid, c.uid) << c.spec;
    EXPECT_EQ(id->gid, c.gid) << c.spec;
  }
  // Names other than root need an entry, and a user that resolves does not make up for a missing
  // group.
  EXPECT_THAT(ResolveUser(root, "nobody").error().Message(), ::testing::HasSubstr("unable to find user nobody"));
  EXPECT_THAT(ResolveUser(root, "builder:nogroup").error().Message(), ::testing::HasSubstr("unable to find group"));

  using definition::ChownOpt;
  using definition::UserOpt;
  struct Owner {
    std::optional<ChownOpt> owner;
    uint32_t uid, gid;
  };
  // The bare 55 becomes its own group, unlike "2000" above, while builder by name still gets 1001
  // from passwd.
  const Owner owners[] = {{std::nullopt, 0, 0},
                          {ChownOpt{UserOpt{uint32_t{55}}, std::nullopt}, 55, 55},
                          {ChownOpt{UserOpt{std::string("builder")}, std::nullopt}, 1000, 1001},
                          {ChownOpt{UserOpt{std::string("root")}, UserOpt{std::string("staff")}}, 0, 50}};
  for (const auto& c : owners) {
    auto id = ResolveChown(root, c.owner);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->uid, c.uid);
    EXPECT_EQ(id->gid, c.gid);
  }
  fs::remove_all(root);
}

TEST(UserTest, TablesThatAreNotRegularFilesAreErrors) {
  char tmpl[] = "/tmp/user-test-XXXXXX";
  std::string root = mkdtemp(tmpl);
  fs::create_directories(root + "/etc");
  // An image decides what its tables are: a FIFO without writer would block the step for good,
  // a huge file would be read whole.
  ASSERT_EQ(0, mkfifo((root + "/etc/passwd").c_str(), 0644));
  std::ofstream(root + "/etc/group").close();
  // One byte over the limit in ReadTable; resizing reaches that size without writing the data.
  fs::resize_file(root + "/etc/group", (std::size_t{16} << 20) + 1);
  EXPECT_THAT(ResolveUser(root, "builder").error().Message(),
              ::testing::HasSubstr("unable to find user builder: /etc/passwd: open " + root +
                                   "/etc/passwd: not a regular file"));
  // User 0 is given as a number, so the FIFO at passwd is not opened and the error can only come
  // from the group table.
  EXPECT_THAT(ResolveChown(root, definition::ChownOpt{definition::UserOpt{uint32_t{0}},
                                                      definition::UserOpt{std::string("staff")}})
                  .error()
                  .Message(),
              ::testing::HasSubstr("unable to find group staff: /etc/group: read " + root +
                                   "/etc/group: file too large"));
  // The default user and numeric owners need no table.
  EXPECT_TRUE(ResolveUser(root, ""));
  auto id = ResolveChown(root, definition::ChownOpt{definition::UserOpt{uint32_t{1000}},
                                                     definition::UserOpt{uint32_t{50}}});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->uid, 1000u);
  EXPECT_EQ(id->gid, 50u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace platform::buildengine::worker
