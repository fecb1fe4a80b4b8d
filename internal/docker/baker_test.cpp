// The flavour factory and the check of its basic input.

#include "internal/docker/baker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/docker/tables.h"
#include "platform/testing/log.h"

namespace internal::docker {
namespace {

using ::testing::HasSubstr;

// A difference in case is enough to miss: "Lumora" fails although "lumora" is a known name. The
// error carries the image reference while the log line carries the OS name, so the two are
// compared separately and in full.
TEST(FactoryTest, PicksTheFlavourByExactNameAndRefusesOthersWithTheImage) {
  struct Case {
    std::string os;
    std::string want_error;  // the whole message
    std::string want_log;
  };
  const Case cases[] = {
      {"Lumora", "unsupported os image by image baker: registry.example/base/os:1",
       "level=INFO msg=\"Image Baker does not bake this Kubernetes Release Image...yet\" os=Lumora\n"},
      {"UBUNTU", "unsupported os image by image baker: registry.example/base/os:1",
       "level=INFO msg=\"Image Baker does not bake this Kubernetes Release Image...yet\" os=UBUNTU\n"},
      {"windows", "unsupported os image by image baker: registry.example/base/os:1",
       "level=INFO msg=\"Image Baker does not bake this Kubernetes Release Image...yet\" os=windows\n"},
  };
  for (const auto& c : cases) {
    LinuxBakerInput in;
    in.OSName = c.os;
    in.OSVersion = "1";
    in.OSImage = "registry.example/base/os:1";
    in.SnapshotPin = "20250101T000000Z";
    auto factory = NewLinuxBakerFactory(in);
    in.OSName = "changed after";  // the factory keeps its own copy
    platform::testing::CapturedLog log;
    auto baker = factory.CreateLinuxBaker(Context::Background());
    ASSERT_FALSE(baker) << c.os;
    EXPECT_EQ(baker.error().Message(), c.want_error);
    EXPECT_EQ(log.str(), c.want_log);
  }
}

// Rows with several empty fields fix the order: with all three empty only OSName is reported, and
// with OSVersion and OSImage empty only OSVersion.
TEST(FactoryTest, BasicInputChecksNameVersionImageInThatOrder) {
  struct Case {
    std::string name, version, image, want;
  };
  const Case cases[] = {
      {"", "", "", "docker/baker: OSName is required"},
      {"", "9", "img", "docker/baker: OSName is required"},
      {"rhel", "", "", "docker/baker: OSVersion is required"},
      {"rhel", "9", "", "docker/baker: OSImage is required"},
      {"rhel", "9", "img", ""},
  };
  for (const auto& c : cases) {
    BasicBakerInput in;
    in.OSName = c.name;
    in.OSVersion = c.version;
    in.OSImage = c.image;
    auto st = validateBasicBakerInput(in);
    // An empty want marks the row that must pass.
    if (c.want.empty())
      EXPECT_TRUE(st);
    else
      EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

TEST(TablesTest, StartUpTables) {
  EXPECT_EQ(ErrNoOfflineBuilder.Message(), "docker: ingraph: no offline builder for filesystem");
  EXPECT_EQ(ErrNoBuildRecipe.Message(), "docker: ingraph: no build recipe for OS");
  // Wrapping puts text in front of the message but must keep the cause, since Is has to find the
  // sentinel through it.
  auto wrapped = platform::errors::Errorf("xfs: {}", ErrNoOfflineBuilder);
  EXPECT_TRUE(platform::errors::Is(wrapped, ErrNoOfflineBuilder));

  // Either y or m counts, on a line of its own: the first text has the option in its middle line,
  // the second has no final newline. A leading space, a longer value such as "yes", or a longer
  // option name such as CONFIG_EROFS_FS_XATTR must not match.
  const std::pair<std::string, bool> configs[] = {
      {"CONFIG_EXT4_FS=y\nCONFIG_EROFS_FS=y\nCONFIG_XFS_FS=m\n", true},
      {"CONFIG_EROFS_FS=m", true},
      {"# CONFIG_EROFS_FS is not set\n", false},
      {"CONFIG_EROFS_FS=n\n", false},
      {" CONFIG_EROFS_FS=y\n", false},
      {"CONFIG_EROFS_FS=yes\n", false},
      {"CONFIG_EROFS_FS_XATTR=y\n", false},
  };
  // PartialMatch searches anywhere in the text, so the limits at line start and end have to come
  // from the pattern itself.
  for (const auto& [text, want] : configs)
    EXPECT_EQ(RE2::PartialMatch(text, ErofsKernelConfigPattern()), want) << text;

  // Compares the whole map, so an added entry fails as well as a missing one.
  EXPECT_EQ(SysPrepMetadataFiles(), (std::map<std::string, std::string>{
                                        {"tmp/installed-packages.json", "package_list.json"},
                                        {"tmp/kernel_config", "kernel_config"},
                                        {"tmp/system_info.json", "system_info.json"},
                                        {"tmp/offline-packages.json", "offline_package_list.json"},
                                    }));
}

}  // namespace
}  // namespace internal::docker
