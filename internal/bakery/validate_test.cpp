/*
 * Runs the bake validation over tables of cases and compares the whole error text, so a change in
 * wording, order or joining shows up as a failure. Most cases take a variant's defaults, cast them
 * to a concrete type, overwrite a few fields and call Validate; some call a single check directly.
 * The fixture starts each test without RHEL credentials, so results do not depend on the caller's
 * environment. Success is turned into an empty string, which lets one comparison serve passing and
 * failing cases.
 */
#include "internal/bakery/validate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "pkg/types/errors.h"
#include "pkg/types/variants.h"
#include "platform/testing/log.h"
#include "platform/testing/testing.h"

namespace internal::bakery {
namespace {

namespace errors = platform::errors;
namespace types = pkg::types;

// Validate puts this once before the first problem, however many follow. Errors from a single
// check called directly do not have it.
constexpr char kFailed[] = "bakery/bake_specs: validation failed: ";
// Distinctive values, so that finding one in a message or the log can only mean that the
// credential was printed.
constexpr char kSecretUser[] = "rh-user-7f3a";
constexpr char kSecretPassword[] = "rh-pass-9c1e";

std::string Text(const errors::Status& st) { return st ? "" : st.error().Message(); }

// Moves the specification out of the result, so each caller owns an object it can edit.
std::unique_ptr<types::AnyBakeSpecs> Defaults(const char* variant) {
  auto s = types::NewSpecs(variant);
  EXPECT_TRUE(s) << variant;
  return std::move(*s);
}

// With nullopt there is no /usr at all, which is valid; a /usr with empty fields is a different
// case and is refused for its mode.
std::shared_ptr<types::DiskLayout> Layout(std::string root,
                                          std::optional<types::PartitionSpecs> usr) {
  auto layout = std::make_shared<types::DiskLayout>();
  layout->Root = std::move(root);
  if (usr) layout->Usr = std::make_shared<types::PartitionSpecs>(*usr);
  return layout;
}

// Clears the RHEL credentials for one test and restores them afterwards; captures the default
// logger.
class BakeryValidateTest : public ::testing::Test {
 protected:
  // As members, these act before the test body and are undone after it, so a body can call setenv
  // without cleaning up.
  platform::testing::ScopedEnv user_{"RH_USERNAME", nullptr};
  platform::testing::ScopedEnv password_{"RH_PASSWORD", nullptr};
  platform::testing::CapturedLog log_;
};

// The cases go through Validate rather than ValidateDiskLayout, which also shows that the layout
// reaches the check and that the prefix is added.
TEST_F(BakeryValidateTest, DiskLayouts) {
  using types::PartitionSpecs;
  struct Case {
    std::string name;
    // The variant also settles the OS name, on which the /usr rules depend.
    const char* variant;
    std::shared_ptr<types::DiskLayout> layout;
    std::string want;          // the problem; empty: passes
    std::string mode_after{};  // the /usr mode afterwards, when there is a /usr
  };
  // PartitionSpecs takes the mode first and then the file system: {"", "Erofs"} is an Erofs
  // partition without a mode.
  const Case cases[] = {
      {"no layout", types::VariantLumora5, nullptr, ""},
      {"empty root", types::VariantUbuntu2404, Layout("", std::nullopt), ""},
      {"root Xfs", types::VariantUbuntu2404, Layout("Xfs", std::nullopt), ""},
      {"root Vfat", types::VariantUbuntu2404, Layout("Vfat", std::nullopt),
       R"(diskLayout.root must be "Xfs", "Ext4", or empty, got: "Vfat")"},
      {"root in lower case", types::VariantLumora5, Layout("xfs", PartitionSpecs{"ReadOnly", ""}),
       R"(diskLayout.root must be "Xfs", "Ext4", or empty, got: "xfs")", "ReadOnly"},
      {"usr on ubuntu", types::VariantUbuntu2204, Layout("", PartitionSpecs{"ReadOnly", "Ext4"}),
       "diskLayout.usr is only supported for lumora OS, got: ubuntu", "ReadOnly"},
      {"usr ReadOnly", types::VariantLumora5Immutable, Layout("", PartitionSpecs{"ReadOnly", ""}),
       "", "ReadOnly"},
      {"usr Erofs without mode", types::VariantLumora5, Layout("Ext4", PartitionSpecs{"", "Erofs"}),
       "", "ReadOnly"},
      {"usr Erofs ReadWrite", types::VariantLumora5,
       Layout("", PartitionSpecs{"ReadWrite", "Erofs"}),
       R"(diskLayout.usr.filesystem=Erofs requires diskLayout.usr.mode=ReadOnly, got mode: "ReadWrite")",
       "ReadWrite"},
      {"usr Ext4 without mode", types::VariantLumora5, Layout("", PartitionSpecs{"", "Ext4"}),
       R"(diskLayout.usr.mode must be ReadOnly or ReadWrite, got: "")", ""},
      {"usr without file system or mode", types::VariantLumora5, Layout("", PartitionSpecs{"", ""}),
       R"(diskLayout.usr.mode must be ReadOnly or ReadWrite, got: "")", ""},
      {"usr Xfs", types::VariantLumora5, Layout("", PartitionSpecs{"ReadOnly", "Xfs"}),
       R"(diskLayout.usr.filesystem must be Ext4 or Erofs, got: "Xfs")", "ReadOnly"},
      {"usr mode in lower case", types::VariantLumora5,
       Layout("", PartitionSpecs{"readonly", "Erofs"}),
       R"(diskLayout.usr.mode must be ReadOnly or ReadWrite, got: "readonly")", "readonly"},
  };
  for (const auto& c : cases) {
    auto specs = Defaults(c.variant);
    // The pointer is shared with the table, so a mode filled in by Validate changes the case's own
    // layout. Each case therefore builds a separate one.
    dynamic_cast<types::BaseBakeSpecs&>(*specs).DiskSpec.Layout = c.layout;
    auto st = Validate(specs.get());
    EXPECT_EQ(Text(st), c.want.empty() ? "" : kFailed + c.want) << c.name;
    // Equal text does not prove that the sentinel is wrapped inside the error, so that is tested
    // separately.
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), types::ErrValidationFailed)) << c.name;
    }
    // Looked at after failures too: a refused mode such as "readonly" has to stay as written,
    // while the empty mode of an Erofs /usr becomes ReadOnly.
    if (c.layout && c.layout->Usr) {
      EXPECT_EQ(specs->Disk().Layout->Usr->Mode, c.mode_after) << c.name;
    }
  }
}

TEST_F(BakeryValidateTest, RHELCredentialsArePresentAndNeverShown) {
  struct Case {
    const char* os;
    const char* user;  // nullptr: unset
    const char* password;
    std::string want;
  };
  const std::string no_user =
      "RH_USERNAME environment variable is required for RHEL builds but is not set";
  const std::string no_password =
      "RH_PASSWORD environment variable is required for RHEL builds but is not set";
  // The first row lacks both values and expects just the user name's message, since the check
  // stops there. "RHEL" passes without credentials because the OS name is compared exactly.
  const Case cases[] = {
      {"rhel", nullptr, nullptr, no_user},
      {"rhel", "", kSecretPassword, no_user},
      {"rhel", kSecretUser, nullptr, no_password},
      {"rhel", kSecretUser, "", no_password},
      {"rhel", kSecretUser, kSecretPassword, ""},
      {"ubuntu", nullptr, nullptr, ""},
      {"RHEL", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset for every row, so nothing carries over from the row before.
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("RH_USERNAME", c.user);
    set("RH_PASSWORD", c.password);
    // Called directly, so the expected text has no kFailed prefix.
    EXPECT_EQ(Text(ValidateRHELCredentials(c.os)), c.want) << c.os;
  }

  // Through the whole validation, with the password missing: the user name shows up nowhere.
  setenv("RH_USERNAME", kSecretUser, 1);
  // Set but empty, which has to count as missing.
  setenv("RH_PASSWORD", "", 1);
  auto specs = Defaults(types::VariantRHEL9);
  const std::string text = Text(Validate(specs.get()));
  EXPECT_EQ(text, kFailed + no_password);
  // The same specification now passes, so the password was its only problem. Both values are in
  // the environment during this run, whose log output is searched below as well.
  setenv("RH_PASSWORD", kSecretPassword, 1);
  EXPECT_TRUE(Validate(specs.get()));
  for (const std::string& shown : {text, log_.str()}) {
    EXPECT_EQ(shown.find(kSecretUser), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kSecretPassword), std::string::npos) << shown;
  }
}

TEST_F(BakeryValidateTest, WindowsLimits) {
  struct Case {
    std::string path, vswitch;
    std::string want;
  };
  // "C:\" is 3 bytes: with 253 more the path is exactly 256 and passes, leaving only the switch
  // name of 65 to report. With 297 more it is 300, and both problems appear, path first, separated
  // by a newline.
  const Case cases[] = {
      {"", "", ""},
      {"C:\\tools\\guest.msi", std::string(64, 's'), ""},
      {"\\\\server\\share\\guest.msi", "External", ""},
      {"https://tools.example.com/guest.msi", "", ""},
      {"http://tools.example.com/guest.msi", "", ""},
      {"C:/tools/guest.msi", "", "gandrelPath must be a valid Windows path or URL"},
      {"tools\\guest.msi", "", "gandrelPath must be a valid Windows path or URL"},
      {"ftp://tools.example.com/guest.msi", "", "gandrelPath must be a valid Windows path or URL"},
      {"C:\\" + std::string(253, 'p'), std::string(65, 's'),
       "virtualSwitch name must be between 1 and 64 characters, got length: 65"},
      {"C:\\" + std::string(297, 'p'), std::string(70, 's'),
       "gandrelPath must be between 1 and 256 characters, got length: 300\n"
       "virtualSwitch name must be between 1 and 64 characters, got length: 70"},
  };
  for (const auto& c : cases) {
    auto specs = Defaults(types::VariantWindows2022);
    auto& windows = dynamic_cast<types::WindowsBakeSpecs&>(*specs);
    windows.WindowsSpec.GandrelPath = c.path;
    windows.WindowsSpec.VirtualSwitch = c.vswitch;
    EXPECT_EQ(Text(Validate(specs.get())), c.want.empty() ? "" : kFailed + c.want) << c.path;
  }
  // Only a Windows OS is held to these limits.
  EXPECT_TRUE(ValidateGandrelPath("relative", "lumora"));
  // The capital letter keeps this from matching "windows", so 70 bytes pass.
  EXPECT_TRUE(ValidateVirtualSwitch(std::string(70, 's'), "Windows"));
}

// The standard OVA names its release after the suffix that ends the image name, so a name without
// one is refused here, with the other problems, rather than after the disk; the custom OVA does
// not need one. The suffix rule itself is pkg::imagename's.
TEST_F(BakeryValidateTest, ImageNameForTheStandardOVA) {
  // The placeholder takes the image name. The pattern is not a compile-time constant, hence
  // fmt::runtime where it is used.
  const std::string no_suffix =
      "metadata name {} is not specified in correct format: the standard OVA takes its "
      "release suffix from the end of the name (a letter, letters or digits, a dot and "
      "digits, as in ubuntu-2204-amd64-v1.36.0-rel.1)";
  struct Case {
    std::string name, mode;
    bool refused;
  };
  // "node-rel." has the letters and the dot but no digits after it, so it is refused. The last row
  // ends in "dev.1", and the dotted part before that does no harm.
  const Case cases[] = {
      {"my-node-image", "", true},
      {"my-node-image", "standard", true},
      {"my-node-image", "custom", false},
      {"node-rel.", "", true},
      {"lumora-5-amd64-v1.36.0-rel.1", "", false},
      {"lumora-5-amd64-v1.36.0---corvan.1-dev.1", "standard", false},
  };
  for (const auto& c : cases) {
    // One name occurs in several rows, so the trace adds the mode to tell them apart.
    SCOPED_TRACE(c.name + " " + c.mode);
    auto specs = Defaults(types::VariantLumora5);
    auto& lumora = dynamic_cast<types::LumoraBakeSpecs&>(*specs);
    lumora.MetadataSpec.Name = c.name;
    lumora.BakeModeValue = c.mode;
    EXPECT_EQ(Text(Validate(specs.get())),
              c.refused ? kFailed + fmt::format(fmt::runtime(no_suffix), c.name) : "");
  }

  // With the driver's other problems, in step order: variant, name, disk layout.
  auto specs = Defaults(types::VariantLumora5);
  auto& lumora = dynamic_cast<types::LumoraBakeSpecs&>(*specs);
  // Only the identifier changes; the rest stays as in the Lumora 5 defaults. The lookup fails
  // while the specification's own rules still pass, which is what lets the driver's checks run.
  lumora.VariantID = "lumora-6";
  lumora.MetadataSpec.Name = "okname";
  lumora.DiskSpec.Layout = Layout("Vfat", std::nullopt);
  // Three problems share one prefix and are separated by newlines.
  EXPECT_EQ(Text(Validate(specs.get())),
            kFailed + std::string("bakery/bake_specs: variant is not registered: \"lumora-6\"\n") +
                fmt::format(fmt::runtime(no_suffix), "okname") + "\n" +
                R"(diskLayout.root must be "Xfs", "Ext4", or empty, got: "Vfat")");
}

TEST_F(BakeryValidateTest, VariantsAndTheSpecificationsOwnRules) {
  EXPECT_EQ(Text(Validate(nullptr)), "bakery/bake_specs: validation failed: specs must not be nil");

  // Every registered variant's defaults pass (the RHEL credentials set).
  setenv("RH_USERNAME", kSecretUser, 1);
  setenv("RH_PASSWORD", kSecretPassword, 1);
  // Walks the registered list itself, so a new variant is covered without a change here. A default
  // in standard bake mode also needs an image name with a release suffix to pass.
  for (const auto& entry : types::ListVariants())
    EXPECT_TRUE(Validate(Defaults(entry.ID.String().c_str()).get())) << entry.ID.String();

  // An unregistered variant is reported with the disk-layout problem, in that order.
  auto specs = Defaults(types::VariantLumora5);
  auto& lumora = dynamic_cast<types::LumoraBakeSpecs&>(*specs);
  lumora.VariantID = "lumora-6";
  lumora.DiskSpec.Layout = Layout("Vfat", std::nullopt);
  auto st = Validate(specs.get());
  EXPECT_EQ(Text(st),
            kFailed + std::string("bakery/bake_specs: variant is not registered: \"lumora-6\"\n") +
                R"(diskLayout.root must be "Xfs", "Ext4", or empty, got: "Vfat")");
  // Stops the test on success, since the lines below read the error.
  ASSERT_FALSE(st);
  // Both sentinels have to remain findable: one sits inside a joined problem, the other in the
  // wrapping around the list.
  EXPECT_TRUE(errors::Is(st.error(), types::ErrVariantNotRegistered));
  EXPECT_TRUE(errors::Is(st.error(), types::ErrValidationFailed));

  // An empty variant is not looked up.
  lumora.VariantID = "";
  // The layout has to go as well, or its Vfat root would still be refused.
  lumora.DiskSpec.Layout = nullptr;
  EXPECT_TRUE(Validate(specs.get()));

  // When the specification's own rules fail, only they are reported and the layout is untouched.
  lumora.MetadataSpec.Name = "";
  // The unregistered variant and the Vfat root would each add a message if the driver's checks
  // ran, so the single message expected below shows that they did not.
  lumora.VariantID = "lumora-6";
  lumora.DiskSpec.Layout = Layout("Vfat", types::PartitionSpecs{"", "Erofs"});
  // The prefix here is part of the specification's own error, which Validate passes on without
  // adding anything.
  EXPECT_EQ(Text(Validate(specs.get())),
            kFailed + std::string("bakery/bake_specs: metadata.name is required"));
  EXPECT_EQ(lumora.DiskSpec.Layout->Usr->Mode, "");
}

}  // namespace
}  // namespace internal::bakery
