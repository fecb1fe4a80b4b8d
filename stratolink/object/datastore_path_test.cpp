/*
 * Table tests for the bracket form: reading it, writing it, reading back what was written, and the
 * extension test on the path.
 */
#include "stratolink/object/datastore_path.h"

#include <gtest/gtest.h>

namespace stratolink::object {
namespace {

TEST(DatastorePathTest, FromStringReadsTheBracketFormAndLeavesOtherTextAlone) {
  const struct {
    const char* text;
    bool ok;
    const char* datastore;
    const char* path;
  } cases[] = {
      {"", false, "old", "kept"},
      {"ds1/a.log", false, "old", "kept"},
      {"[ds1", false, "old", "kept"},
      {"  ", false, "old", "kept"},
      {"x [ds1] a", false, "old", "kept"},
      {"[ds1]", true, "ds1", ""},
      {"  [ds 1]   dir/a b.vmdk  ", true, "ds 1", "dir/a b.vmdk"},
      {"[]x", true, "", "x"},
      {"[a]b]c", true, "a", "b]c"},
      {"[ ds1 ] vm", true, " ds1 ", "vm"},
      {"[ds1] vm1/vm1.log", true, "ds1", "vm1/vm1.log"},
      {"\t[ds1]\n", true, "ds1", ""},
      {"\xc2\xa0[ds1] a\xe3\x80\x80", true, "ds1", "a"},
  };
  for (const auto& c : cases) {
    // Both fields start with values that no row's text contains, so a failed read that cleared or
    // half filled the record would show up.
    DatastorePath p{"old", "kept"};
    EXPECT_EQ(p.FromString(c.text), c.ok) << c.text;
    EXPECT_EQ(p.Datastore, c.datastore) << c.text;
    EXPECT_EQ(p.Path, c.path) << c.text;
  }
}

TEST(DatastorePathTest, StringWritesTheBlankOnlyBeforeAPath) {
  EXPECT_EQ((DatastorePath{"ds1", "vm1/vm1.log"}.String()), "[ds1] vm1/vm1.log");
  EXPECT_EQ((DatastorePath{"ds1", ""}.String()), "[ds1]");
  EXPECT_EQ((DatastorePath{"", "x"}.String()), "[] x");
  EXPECT_EQ((DatastorePath{"", ""}.String()), "[]");
  // What String writes reads back as the same record.
  for (const DatastorePath& p :
       {DatastorePath{"ds 1", "a b/c.vmdk"}, DatastorePath{"ds1", ""}, DatastorePath{"", "x"}}) {
    // The round trip covers a name with a blank, an empty path and an empty name, the cases where
    // the separating blank or the brackets matter.
    DatastorePath back;
    ASSERT_TRUE(back.FromString(p.String()));
    EXPECT_EQ(back.Datastore, p.Datastore);
    EXPECT_EQ(back.Path, p.Path);
  }
}

TEST(DatastorePathTest, IsVMDKLooksAtTheLastElementsExtensionInLowerCase) {
  // Only the part from the last dot of the last element counts: "dir.vmdk/notes" has no extension
  // there, "disk.vmdk.bak" ends in ".bak", and ".vmdk" is extension from its first character. The
  // comparison is case-sensitive, so "disk.VMDK" does not match.
  const struct {
    const char* path;
    bool want;
  } cases[] = {{"disk.vmdk", true},      {"disk.VMDK", false}, {"dir.vmdk/notes", false},
               {"disk-flat.vmdk", true}, {"", false},          {"vm/disk.vmdk", true},
               {"disk.vmdk.bak", false}, {".vmdk", true}};
  for (const auto& c : cases) EXPECT_EQ((DatastorePath{"ds1", c.path}.IsVMDK()), c.want) << c.path;
}

}  // namespace
}  // namespace stratolink::object
